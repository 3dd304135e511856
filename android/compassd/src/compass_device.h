// The sensor driver requests of the compass daemon and the helpers that turn
// the drivers' answers into numbers.
#pragma once

#include <cstdint>

namespace compassd {

inline constexpr char kMsensorPath[] = "/dev/msensor";
inline constexpr char kGsensorPath[] = "/dev/gsensor";
inline constexpr char kAcOnlinePath[] = "/sys/devices/platform/battery/power_supply/ac/online";
inline constexpr char kUsbOnlinePath[] = "/sys/devices/platform/battery/power_supply/usb/online";

inline constexpr unsigned long MSENSOR_IOCTL_READ_LAYOUT = 0x80048322;
inline constexpr unsigned long MSENSOR_IOCTL_READ_CHIPINFO = 0x80048302;
inline constexpr unsigned long ECOMPASS_IOC_GET_OPEN_STATUS = 0x80048320;
inline constexpr unsigned long ECOMPASS_IOC_GET_DELAY = 0x8004831d;
inline constexpr unsigned long MSENSOR_IOCTL_READ_SENSORDATA = 0x80048303;
inline constexpr unsigned long MSENSOR_IOCTL_READ_REGISTER = 0x80048306;
inline constexpr unsigned long MSENSOR_IOCTL_SET_POSTURE = 0x40048309;
inline constexpr unsigned long GSENSOR_IOCTL_READ_SENSORDATA = 0x80048503;

inline constexpr int kTextSize = 128;  // text answers of the drivers
inline constexpr int kPostureWords = 10;

// Parses "%x %x %x": three hexadecimal numbers of at most 32 bits each, as
// unsigned 32-bit values. False when fewer than three such numbers lead the
// text. The text need not be terminated within kTextSize bytes.
bool parse_hex3(const char (&text)[kTextSize], uint32_t out[3]);

// A 16-bit two's-complement value of the accelerometer.
inline int32_t accel_value(uint32_t v) {
  return v < 0x8000u ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - 0x10000;
}

// Sines of the chip's cross-axis tilts from registers 60, 61 and 62: signed
// counts of half degrees (4-bit fields in register 60, bytes in 61 and 62).
void tilt_sines(int32_t reg60, int32_t reg61, int32_t reg62, float t[4]);

// Layout type of a board layout number: 3 for layouts 0-7, 0 for others.
inline int layout_type(int32_t layout) { return layout >= 0 && layout <= 7 ? 3 : 0; }

// Cross-axis correction and the board's axis remap of a raw magnetometer
// sample, in raw counts.
void correct_and_remap(const int32_t raw[3], const float tilt[4], int layout_type, float out[3]);

// Float to int32 by truncation, saturating (NaN gives 0).
int32_t trunc_i32(float v);

}  // namespace compassd
