/*
 * Turns the sensor drivers' answers, text and register values, into numbers and prepares a raw
 * magnetometer sample for the library. Sines derived once from the chip's registers feed the
 * cross-axis correction, which then swaps and flips axes for the board. The functions keep no
 * state, so the caller holds the sines between samples.
 */
#include "compass_device.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace compassd {

bool parse_hex3(const char (&text)[kTextSize], uint32_t out[3]) {
  // The extra byte ends the scan even when the driver fills the whole answer without a terminator.
  char buf[kTextSize + 1];
  std::memcpy(buf, text, kTextSize);
  buf[kTextSize] = '\0';
  const char* p = buf;
  for (int i = 0; i < 3; ++i) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // The prefix is skipped only when a hex digit follows it; in "0xg" the 0 is taken as a number
    // and the next parse stops at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2])))
      p += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    uint64_t value = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
      const int c = std::tolower(static_cast<unsigned char>(*p));
      value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      // Testing after each digit keeps the 64-bit value below 36 bits, so a long run of digits
      // cannot wrap round into range.
      if (value > 0xffffffffull) return false;
    }
    out[i] = static_cast<uint32_t>(value);
  }
  return true;
}

namespace {

int nibble_count(int32_t v) {
  const int n = v & 0xf;
  // Two's complement in four bits: 0xf gives -1 and 0x8 gives -8.
  return n >= 8 ? n - 16 : n;
}

int byte_count(int32_t v) {
  const int n = v & 0xff;
  return n >= 128 ? n - 256 : n;
}

float half_degree_sine(int count) {
  return std::sin(static_cast<float>(count) * 0.5f * 0.0174533f);
}

}  // namespace

void tilt_sines(int32_t reg60, int32_t reg61, int32_t reg62, float t[4]) {
  t[0] = half_degree_sine(nibble_count(reg60));
  t[1] = half_degree_sine(nibble_count(reg60 >> 4));
  t[2] = half_degree_sine(byte_count(reg61));
  t[3] = half_degree_sine(byte_count(reg62));
}

void correct_and_remap(const int32_t raw[3], const float t[4], int type, float out[3]) {
  const float mx = static_cast<float>(raw[0]);
  const float my = static_cast<float>(raw[1]);
  const float mz = static_cast<float>(raw[2]);
  // The three sums use the uncorrected mx and my, so their order does not matter.
  const float x = mx + t[0] * my;
  const float y = my + t[1] * mx;
  const float z = mz + t[2] * mx + t[3] * my;
  if (type == 3) {
    out[0] = y;
    out[1] = x;
    out[2] = -z;
  } else {
    out[0] = -y;
    out[1] = -x;
    out[2] = -z;
  }
}

int32_t trunc_i32(float v) {
  // NaN is the one value unequal to itself. The bounds come before the cast because converting an
  // out-of-range float is undefined; 2147483520 is the largest float below 2^31.
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

}  // namespace compassd
