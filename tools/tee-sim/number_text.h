// A command-line number: decimal, or hex with 0x; no sign, nothing after it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace teesim {

// False for anything but a number up to `max`.
inline bool parse_u64(const std::string &s, uint64_t max, uint64_t &out) {
  if (s.empty() || s[0] == '-')
    return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max)
    return false;
  out = v;
  return true;
}

} // namespace teesim
