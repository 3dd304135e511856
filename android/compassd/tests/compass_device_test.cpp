// The daemon's readings of its drivers' answers: sensor texts, tilt sines,
// accelerometer values, layouts and the axis correction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "compass_device.h"

namespace {

using namespace compassd;

TEST(CompassDevice, SensorTexts) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t v[3];
  };
  const Case cases[] = {
      {"1 2 3", true, {1, 2, 3}},
      {"ffffffff 80000000 7fffffff", true, {0xffffffff, 0x80000000, 0x7fffffff}},
      {"  a\tB  0xc trailing", true, {10, 11, 12}},
      {"4e2 fffffb1e 0", true, {0x4e2, 0xfffffb1e, 0}},
      {"1 2", false, {}},
      {"", false, {}},
      {"zz 1 2", false, {}},
      {"1 -2 3", false, {}},
      {"100000000 1 2", false, {}},         // beyond 32 bits
      {"1 2 123456789abcdef", false, {}},
  };
  for (const Case& c : cases) {
    char text[kTextSize] = {};
    // The copy leaves out the terminator; the zero-filled buffer supplies it.
    std::memcpy(text, c.text.data(), c.text.size());
    uint32_t v[3] = {7, 7, 7};
    EXPECT_EQ(parse_hex3(text, v), c.ok) << c.text;
    if (c.ok) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.v[i]) << c.text;
    }
  }
  // A text that fills the whole buffer without a terminator.
  char full[kTextSize];
  // The parser has to stop at the end of the buffer by itself, first inside one endless number and
  // then, after two good numbers, inside the third.
  std::memset(full, '1', sizeof full);
  uint32_t v[3];
  EXPECT_FALSE(parse_hex3(full, v));
  std::memcpy(full, "1 2 ", 4);
  std::memset(full + 4, 'f', sizeof full - 4);
  EXPECT_FALSE(parse_hex3(full, v));
}

TEST(CompassDevice, AccelerometerValues) {
  const struct {
    // The low 16 bits are read as two's complement: 0x7fff is the largest value and 0x8000 wraps
    // to -32768.
    uint32_t raw;
    int32_t value;
  } cases[] = {{0, 0}, {0x7fff, 32767}, {0x8000, -32768}, {0xffff, -1}, {0x264f, 9807}};
  for (const auto& c : cases) EXPECT_EQ(accel_value(c.raw), c.value) << c.raw;
}

TEST(CompassDevice, TiltSinesFromRegisters) {
  const auto half_deg = [](int n) { return std::sin(static_cast<float>(n) * 0.5f * 0.0174533f); };
  struct Case {
    int32_t r60, r61, r62;
    int counts[4];
  };
  // Register 60 packs two signed nibbles, the low one first: 0x9f gives f = -1 and 9 = -7.
  // Registers 61 and 62 hold a signed byte each, so 0x80 is -128. A count is half a degree.
  const Case cases[] = {
      {0x9f, 0, 0, {-1, -7, 0, 0}},
      {0x00, 0x7f, 0x80, {0, 0, 127, -128}},
      {0x78, 0xff, 0x01, {-8, 7, -1, 1}},
  };
  for (const Case& c : cases) {
    float t[4];
    tilt_sines(c.r60, c.r61, c.r62, t);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(t[i], half_deg(c.counts[i])) << c.r60 << " " << i;
  }
}

TEST(CompassDevice, LayoutRemapAndCrossAxis) {
  for (int layout : {0, 7}) EXPECT_EQ(layout_type(layout), 3);
  for (int layout : {8, 9, -1, 100}) EXPECT_EQ(layout_type(layout), 0);
  const int32_t raw[3] = {100, -200, 300};
  const float none[4] = {0, 0, 0, 0};
  float out[3];
  // Layout type 3 swaps x and y and negates z; type 0 also negates the swapped pair.
  correct_and_remap(raw, none, 3, out);
  EXPECT_EQ(out[0], -200.0f);
  EXPECT_EQ(out[1], 100.0f);
  EXPECT_EQ(out[2], -300.0f);
  correct_and_remap(raw, none, 0, out);
  EXPECT_EQ(out[0], 200.0f);
  EXPECT_EQ(out[1], -100.0f);
  EXPECT_EQ(out[2], -300.0f);
  const float t[4] = {0.1f, -0.2f, 0.05f, 0.01f};
  // The correction works on the raw axes before the swap: x = 100 - 20 = 80 lands in out[1], y =
  // -200 - 20 = -220 in out[0], and z = 300 + 5 - 2 = 303 comes out negated.
  correct_and_remap(raw, t, 3, out);
  EXPECT_FLOAT_EQ(out[1], 100.0f + 0.1f * -200.0f);           // x = mx + t0 my
  EXPECT_FLOAT_EQ(out[0], -200.0f + -0.2f * 100.0f);          // y = my + t1 mx
  EXPECT_FLOAT_EQ(out[2], -(300.0f + 0.05f * 100.0f + 0.01f * -200.0f));
}

// The fraction is dropped towards zero, NaN becomes 0, and values beyond the int32 range stop at
// its ends instead of overflowing.
TEST(CompassDevice, Truncation) {
  EXPECT_EQ(trunc_i32(-1.9f), -1);
  EXPECT_EQ(trunc_i32(71999.99f), 71999);
  EXPECT_EQ(trunc_i32(NAN), 0);
  EXPECT_EQ(trunc_i32(1e30f), 2147483647);
  EXPECT_EQ(trunc_i32(-1e30f), -2147483647 - 1);
}

}  // namespace
