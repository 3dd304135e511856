// Bytes as lower-case hex digits, for the client's and the boot's output.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace teesim {

inline std::string hex_text(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

} // namespace teesim
