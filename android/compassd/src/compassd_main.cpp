// compassd: turns the magnetometer's and accelerometer's raw readings into a
// calibrated field and an orientation and writes them back into the
// magnetometer driver.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "compass/rmq_lib.h"
#include "compass_device.h"
#include "compass_log.h"
#include "sampling_loop.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: compassd [--help]\n"
               "Samples %s and %s, calibrates the magnetometer (calibration file %s)\n"
               "and writes the orientation back to the magnetometer driver until it is ended.\n"
               "  --help  print this text and exit\n",
               compassd::kMsensorPath, compassd::kGsensorPath, kRmqCaliFile);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace compassd;
  // Arguments are settled before a device is opened, so asking for help works without the sensors.
  // An unknown argument ends with status 2.
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "compassd: unknown argument '%s'\n", argv[1]);
    usage(stderr);
    return 2;
  }

  COMPASS_LOGI("[kx4608e] service start!!!");
  // The devices are opened one after the other, and each later failure closes what was opened
  // before it returns.
  const int gsensor = ::open(kGsensorPath, O_RDWR | O_CLOEXEC);
  if (gsensor < 0) {
    COMPASS_LOGE("[kx4608e] Cannot open gsensor!!!\n");
    return -1;
  }
  const int msensor = ::open(kMsensorPath, O_RDWR | O_CLOEXEC);
  if (msensor < 0) {
    COMPASS_LOGE("[kx4608e] Cannot open msensor!!!\n");
    ::close(gsensor);
    return -1;
  }
  int32_t layout = 0;
  if (::ioctl(msensor, MSENSOR_IOCTL_READ_LAYOUT, &layout) < 0) {
    COMPASS_LOGE("[kx4608e] Cannot get msensor layout!!!\n");
    ::close(msensor);
    ::close(gsensor);
    return -1;
  }
  COMPASS_LOGI("[kx4608e] layout = %d\n", layout);

  // The order matters: initialisation loads the calibration and the fixed limits, then the rate
  // sizes the data sets. At 10 samples per second a set holds 20 samples, about two seconds.
  rmq_init();
  rmq_set_rate(10);
  char name[8], date[8];
  rmq_get_calibration_version(name, date);
  rmq_get_orientation_version(name, date);

  char chip[kTextSize] = {};
  // A failure here is logged but not fatal, unlike the layout request above, whose answer decides
  // the axis remap.
  if (::ioctl(msensor, MSENSOR_IOCTL_READ_CHIPINFO, chip) < 0)
    COMPASS_LOGE("[kx4608e] ioctl fail: MSENSOR_IOCTL_READ_CHIPINFO!!!\n");
  // The forced terminator bounds the scan below, and %127s leaves room for its own terminator in
  // 128 bytes.
  chip[kTextSize - 1] = '\0';
  char chip_name[kTextSize] = {};
  std::sscanf(chip, "%127s", chip_name);

  // Layouts 0 to 7 give type 3, which swaps x and y and negates z; the others give type 0, which
  // negates x and y as well.
  SamplingLoop loop(msensor, gsensor, layout_type(layout));
  loop.run();
}
