/*
 * Turns raw magnetometer and accelerometer readings into posture words at the pace the
 * magnetometer driver asks for. run() waits out the period and calls sample(), which chains its
 * steps with &&: status, magnetometer, accelerometer, report. A failure therefore ends the sample
 * before a posture is posted. The status step goes first because it may change the period and the
 * library's rate, under which the report step then works. Between samples the object keeps the
 * period, the rate, the tilt sines and whether a nonzero accuracy has been seen.
 */
#include "sampling_loop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "compass/rmq_lib.h"
#include "compass_device.h"
#include "compass_log.h"

namespace compassd {

namespace {

constexpr int64_t kRestartGapUs = 200000;  // a longer pause restarts collection
constexpr int kMinRate = 5;
constexpr float kAccelScale = 0.001f;
constexpr float kMagScale = 0.036f;
constexpr float kAcOffsetX = 138.0f;
constexpr float kAcOffsetY = -111.0f;

bool read_int(int fd, unsigned long request, int32_t* value) {
  return ::ioctl(fd, request, value) >= 0;
}

bool read_register(int fd, int32_t address, int32_t* value) {
  *value = address;
  // One word serves both ways: it carries the register address into the driver and holds the
  // register's value afterwards.
  return ::ioctl(fd, MSENSOR_IOCTL_READ_REGISTER, value) >= 0;
}

// The first byte of an online file; -1 when the file cannot be opened, 0 when
// no byte can be read.
int first_byte(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  return n == 1 ? c : 0;
}

// Reads a sensor's "%x %x %x" text; false (with the request's failure
// line) when the request fails or the text has fewer than three numbers.
bool read_text3(int fd, unsigned long request, const char* name, uint32_t v[3]) {
  char text[kTextSize] = {};
  if (::ioctl(fd, request, text) < 0 || !parse_hex3(text, v)) {
    COMPASS_LOGE("[kx4608e] ioctl fail: %s!!!\n", name);
    return false;
  }
  return true;
}

}  // namespace

int64_t now_us() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void SamplingLoop::run() {
  int64_t last = 0;
  for (;;) {
    const int64_t now = now_us();
    const int64_t passed = now - last;
    if (passed < static_cast<int64_t>(period_ms_) * 1000) {
      ::usleep(100);
      continue;
    }
    // last starts at 0, so the first pass sees a gap far above 200 ms and sets the library's rate
    // before the first sample.
    if (passed > kRestartGapUs) rmq_set_rate(rate_);
    last = now;
    sample(now);
  }
}

bool SamplingLoop::sample(int64_t now) {
  float mag[3], acc[3];
  return step_status() && step_magnetometer(mag) && step_accelerometer(acc) &&
         step_report(acc, mag, now);
}

bool SamplingLoop::step_status() {
  int32_t open_status = 0;
  if (!read_int(msensor_, ECOMPASS_IOC_GET_OPEN_STATUS, &open_status)) {
    COMPASS_LOGE("[kx4608e] ioctl fail: ECOMPASS_IOC_GET_OPEN_STATUS!!!\n");
    return false;
  }
  if (open_status != 1) {
    COMPASS_LOGI("[kx4608e] Orientation sensor is not opened!!!\n");
    return false;
  }
  int32_t period = 0;
  if (!read_int(msensor_, ECOMPASS_IOC_GET_DELAY, &period)) {
    COMPASS_LOGE("[kx4608e] ioctl fail: ECOMPASS_IOC_GET_DELAY!!!\n");
    return false;
  }
  // A period of 0 or less has no rate; the last good period stays.
  if (period > 0) {
    period_ms_ = period;
    // Whole samples per second: 200 ms gives 5 and is taken, while 201 ms gives 4 and leaves the
    // library at its former rate although the loop now waits 201 ms. The library is called just on
    // a change, because setting the rate restarts its collection.
    const int rate = 1000 / period;
    if (rate != rate_ && rate >= kMinRate) {
      rate_ = rate;
      rmq_set_rate(rate_);
    }
  }
  return true;
}

bool SamplingLoop::read_tilt_sines() {
  int32_t chip = 0, r60 = 0, r61 = 0, r62 = 0;
  if (!read_register(msensor_, 0, &chip)) return false;
  // Until then the sines stay zero, so the sample goes on without a cross-axis correction.
  if (chip != 94 && chip != 96) return true;  // not this chip yet: tried again next sample
  if (!read_register(msensor_, 60, &r60) || !read_register(msensor_, 61, &r61) ||
      !read_register(msensor_, 62, &r62))
    return false;
  tilt_sines(r60, r61, r62, tilt_);
  tilt_read_ = true;
  return true;
}

int SamplingLoop::charger_state() {
  const int ac = first_byte(kAcOnlinePath);
  if (ac < 0) {
    COMPASS_LOGI("[kx4608e]NOT READE AC_ONLINE_PATH\n");
    return 0;
  }
  const int usb = first_byte(kUsbOnlinePath);
  if (usb < 0) {
    COMPASS_LOGI("[kx4608e] NOT READE USB_ONLINE_PATH \n");
    return 0;
  }
  COMPASS_LOGI("[kx4608e] charger: AC = %d, USB = %d!!!\n", ac, usb);
  // The files hold text, so the byte is compared with the digit '1', not the number 1. AC is bit 0
  // and USB bit 1: both online give 3.
  const int state = (ac == '1' ? 1 : 0) | (usb == '1' ? 2 : 0);
  COMPASS_LOGI("[kx4608e] charger: ret = %d \n", state);
  return state;
}

bool SamplingLoop::step_magnetometer(float mag[3]) {
  uint32_t v[3];
  if (!read_text3(msensor_, MSENSOR_IOCTL_READ_SENSORDATA, "MSENSOR_IOCTL_READ_SENSORDATA", v)) return false;
  if (!tilt_read_ && !read_tilt_sines()) {
    COMPASS_LOGE("[kx4608e] ioctl fail: MSENSOR_IOCTL_READ_REGISTER!!!\n");
    return false;
  }
  const int32_t raw[3] = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                          static_cast<int32_t>(v[2])};
  correct_and_remap(raw, tilt_, layout_type_, mag);
  const int charger = charger_state();
  // The offset goes on after the remap, in remapped axes and raw counts; step_report later scales
  // the 138 by 0.036 to about 4.97.
  if (charger & 1) {
    mag[0] += kAcOffsetX;
    mag[1] += kAcOffsetY;
    COMPASS_LOGI("[kx4608e] AC_CHARGE\n");
  }
  if (charger & 2) COMPASS_LOGI("[kx4608e] USB_CHARGE\n");
  return true;
}

bool SamplingLoop::step_accelerometer(float acc[3]) {
  uint32_t v[3];
  if (!read_text3(gsensor_, GSENSOR_IOCTL_READ_SENSORDATA, "GSENSOR_IOCTL_READ_SENSORDATA", v)) return false;
  for (int i = 0; i < 3; ++i) acc[i] = static_cast<float>(accel_value(v[i]));
  return true;
}

bool SamplingLoop::step_report(const float acc_raw[3], const float mag_raw[3], int64_t now) {
  float acc[3], mag[3];
  // This device has no gyroscope: its scaled rate is always zero.
  const float gyr[3] = {0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 3; ++i) {
    acc[i] = acc_raw[i] * kAccelScale;
    mag[i] = mag_raw[i] * kMagScale;
  }
  rmq_step(acc, mag, gyr, now);
  float cal[3], ori[3];
  rmq_get_mag(cal);
  const int16_t accuracy = rmq_get_ori(ori);
  // Once set, the flag stays. Before the first nonzero accuracy the driver is sent 1; from then on
  // a 0 goes through as 0.
  if (accuracy != 0) reported_nonzero_ = true;

  int32_t posture[kPostureWords];
  for (int i = 0; i < 3; ++i) {
    // Angles go out in 1/200 degree, so 90 becomes 18000, and the field returns to counts by
    // undoing kMagScale. The acceleration is cut to whole scaled units: 9807 counts become 9.807,
    // then 9.
    posture[i] = trunc_i32(ori[i] * 200.0f);
    posture[3 + i] = trunc_i32(cal[i] / kMagScale);
    posture[6 + i] = trunc_i32(acc[i]);
  }
  posture[9] = reported_nonzero_ ? accuracy : 1;
  if (::ioctl(msensor_, MSENSOR_IOCTL_SET_POSTURE, posture) < 0) {
    COMPASS_LOGE("[kx4608e] ioctl fail: MSENSOR_IOCTL_SET_POSTURE!!!\n");
    return false;
  }
  return true;
}

}  // namespace compassd
