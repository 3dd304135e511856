// The host's property store: one file per key in <data dir>/properties,
// each written to a temporary file and renamed into place, so every process
// of the phone sees whole values. Keys are [A-Za-z0-9._-], 1 to 31
// characters; values at most 91 bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace android_sim {

class PropertyStore {
public:
  // The store of the phone whose data directory is data_dir.
  explicit PropertyStore(const std::filesystem::path &data_dir);
  // The store of this process's phone (android_sim/data_dir.h).
  static PropertyStore current();

  static bool valid_key(std::string_view key);
  static bool valid_value(std::string_view value);

  // The stored value; nothing when unset, unreadable or not a valid value.
  std::optional<std::string> get(std::string_view key) const;
  // False when the key or value is not valid or the store cannot be written.
  bool set(std::string_view key, std::string_view value) const;
  // Forgets every property (a phone's boot).
  void clear() const;

  const std::filesystem::path &dir() const { return _dir; }

private:
  std::filesystem::path _dir;
};

} // namespace android_sim
