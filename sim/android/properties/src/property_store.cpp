/*
 * Keeps each property as a small file whose name is the key and whose whole content is the value.
 * Both get and set check the key before it becomes part of a path. A write goes to a temporary
 * file of its own and then takes the key's name by rename, so readers need no lock: they open
 * either the old file or the new one. The object holds only the directory path, and the state
 * shared between processes is the directory itself.
 */
#include "android_sim/property_store.h"

#include <android_sim/data_dir.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace android_sim {

namespace {

constexpr size_t kKeyMax = 31;
constexpr size_t kValueMax = 91;

bool write_all(int fd, std::string_view data) {
  // A short write goes round again with the remainder. Empty data writes nothing and succeeds, so
  // an empty value becomes an empty file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

} // namespace

PropertyStore::PropertyStore(const std::filesystem::path &data_dir) : _dir(data_dir / "properties") {}

PropertyStore PropertyStore::current() { return PropertyStore(android_sim_data_dir()); }

bool PropertyStore::valid_key(std::string_view key) {
  if (key.empty() || key.size() > kKeyMax)
    return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  // "." and ".." would name the directory itself or its parent.
  return key != "." && key != "..";
}

bool PropertyStore::valid_value(std::string_view value) {
  return value.size() <= kValueMax && value.find('\0') == std::string_view::npos;
}

std::optional<std::string> PropertyStore::get(std::string_view key) const {
  if (!valid_key(key))
    return std::nullopt;
  // O_NOFOLLOW makes the open fail when the key's name is a symbolic link.
  const int fd = ::open((_dir / std::string(key)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::nullopt;
  // One byte more than a value may have: a longer file fills all 92 bytes and fails valid_value,
  // instead of passing as a value cut to 91.
  char buf[kValueMax + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string value(buf, got);
  if (!valid_value(value)) // a file no set could have written
    return std::nullopt;
  return value;
}

bool PropertyStore::set(std::string_view key, std::string_view value) const {
  if (!valid_key(key) || !valid_value(value))
    return false;
  std::error_code ec;
  // The error is not looked at here, because without the directory the open below fails and set
  // returns false.
  std::filesystem::create_directories(_dir, ec);
  // '+' is no key character, so a temporary file never reads as a property.
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one, giving names
  // such as "k+1234.0". O_EXCL refuses a name that already exists.
  const std::filesystem::path tmp =
      _dir / (std::string(key) + "+" + std::to_string(::getpid()) + "." + std::to_string(counter++));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const bool written = write_all(fd, value);
  // close can report a write error that write did not, so its result counts too.
  const bool closed = ::close(fd) == 0;
  // The rename comes last and only after a complete write. On failure the old value stays and the
  // temporary file is removed.
  if (!written || !closed || ::rename(tmp.c_str(), (_dir / std::string(key)).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void PropertyStore::clear() const {
  std::error_code ec;
  std::filesystem::remove_all(_dir, ec);
  std::filesystem::create_directories(_dir, ec);
}

} // namespace android_sim
