// Tests: bytes as lower-case hex and back, the form the real tools that check
// the system's output (openssl, python3) read and print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standins::testing {

// Lower-case hex of n bytes.
inline std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// The bytes of a hex text (pairs of digits; a last odd digit is ignored).
inline std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

} // namespace standins::testing
