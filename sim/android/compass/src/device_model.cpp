/*
 * Answers sensor ioctls from one process-wide model guarded by a mutex. A magnetometer data read
 * drives the simulation: it takes the next generated sample, applies charger changes due at that
 * sample, and turns the field into raw counts that the reader's own corrections will undo.
 * Accelerometer reads and posture records reuse that stored sample, so each round has to begin
 * with the magnetometer. Optional output files log the generated truth and the reported postures,
 * and the process exits once the configured number of postures has arrived.
 */
#include "device_model.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "android_sim/data_dir.h"
#include "field_generator.h"
#include "sim_config.h"
#include "virtual_clock.h"

namespace compass_sim {

namespace {

constexpr unsigned long kReadLayout = 0x80048322;
constexpr unsigned long kReadChipInfo = 0x80048302;
constexpr unsigned long kGetOpenStatus = 0x80048320;
constexpr unsigned long kGetDelay = 0x8004831d;
constexpr unsigned long kReadSensorData = 0x80048303;
constexpr unsigned long kReadRegister = 0x80048306;
constexpr unsigned long kSetPosture = 0x40048309;
constexpr unsigned long kGsensorReadData = 0x80048503;
constexpr int kTextSize = 128;
constexpr double kMagScale = 0.036;
constexpr char kAcOnline[] = "/sys/devices/platform/battery/power_supply/ac/online";
constexpr char kUsbOnline[] = "/sys/devices/platform/battery/power_supply/usb/online";

std::string host_path(const char* phone_path) {
  return std::string(android_sim_data_dir()) + "/fs" + phone_path;
}

// The charger state as the daemon reads it: 0 when a file is missing.
int charger_state() {
  int bytes[2];
  const char* paths[2] = {kAcOnline, kUsbOnline};
  for (int i = 0; i < 2; ++i) {
    FILE* f = std::fopen(host_path(paths[i]).c_str(), "rb");
    if (!f) return 0;
    const int c = std::fgetc(f);
    std::fclose(f);
    bytes[i] = c;
  }
  // Bit 0 is ac and bit 1 is usb. The first character of each file decides, and an empty file
  // reads as off.
  return (bytes[0] == '1' ? 1 : 0) | (bytes[1] == '1' ? 2 : 0);
}

void set_online_file(const char* phone_path, const std::string& value) {
  const std::string path = host_path(phone_path);
  if (value == "missing") {
    ::unlink(path.c_str());
    return;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "compass-sim: cannot write %s\n", path.c_str());
    std::exit(3);
  }
  std::fprintf(f, "%s\n", value.c_str());
  std::fclose(f);
}

// "ac=1 usb=0": each named file is rewritten or removed.
void apply_charger(const std::string& settings) {
  size_t pos = 0;
  while (pos < settings.size()) {
    size_t end = settings.find(' ', pos);
    if (end == std::string::npos) end = settings.size();
    const std::string item = settings.substr(pos, end - pos);
    const size_t eq = item.find('=');
    // Items without '=' are dropped, which also covers the empty item between two spaces; other
    // keys have no effect.
    if (eq != std::string::npos) {
      const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (key == "ac") set_online_file(kAcOnline, value);
      if (key == "usb") set_online_file(kUsbOnline, value);
    }
    pos = end + 1;
  }
}

// Clears all 128 bytes before copying, so arg must have that much room however short the text is.
void put_text(void* arg, const std::string& text) {
  char* out = static_cast<char*>(arg);
  std::memset(out, 0, kTextSize);
  std::memcpy(out, text.data(), std::min<size_t>(text.size(), kTextSize));
}

template <typename T>
T* named(const char* name) {
  // Looks the symbol up at run time among the loaded global ones. The result is null when none is
  // found, and T has to match the real type, since nothing checks it.
  return reinterpret_cast<T*>(dlsym(RTLD_DEFAULT, name));
}

class Model {
 public:
  Model() {
    const char* path = std::getenv("COMPASS_SIM_CONFIG");
    if (path && !load_config(path, &config_)) std::exit(3);
    // The environment is applied after the file so that it wins, and before the outputs are
    // opened.
    if (const char* p = std::getenv("COMPASS_SIM_POSTURE")) config_.posture_file = p;
    if (const char* p = std::getenv("COMPASS_SIM_TRUTH")) config_.truth_file = p;
    generator_ = std::make_unique<FieldGenerator>(config_);
    posture_ = open_output(config_.posture_file);
    truth_ = open_output(config_.truth_file);
    if (posture_)
      std::fprintf(posture_,
                   "sample,time_us,azimuth,pitch,roll,mag_x,mag_y,mag_z,acc_x,acc_y,acc_z,accuracy,"
                   "odr,set_size,set_num,set_last_x,set_last_y,set_last_z,"
                   "s00,s01,s02,s10,s11,s12,s20,s21,s22,h0,h1,h2\n");
    if (truth_) {
      const double* s = generator_->soft_iron();
      const double* h = generator_->hard_iron();
      std::fprintf(truth_, "# soft_iron=%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", s[0], s[1],
                   s[2], s[3], s[4], s[5], s[6], s[7], s[8]);
      std::fprintf(truth_, "# hard_iron=%.9g,%.9g,%.9g\n", h[0], h[1], h[2]);
      std::fprintf(truth_, "# noise=%.9g\n", config_.noise);
      std::fprintf(truth_, "sample,heading,pitch,roll,lib_x,lib_y,lib_z,acc_x,acc_y,acc_z,charger\n");
    }
  }

  int ioctl(Device device, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted per request code from 1, across both devices and before any check, so a failing call
    // uses up its number too: a failures list holding 3 makes the third call return EIO and lets
    // the fourth go on.
    const int call = ++calls_[request];
    const auto fail = config_.failures.find(request);
    if (fail != config_.failures.end() &&
        std::find(fail->second.begin(), fail->second.end(), call) != fail->second.end()) {
      errno = EIO;
      return -1;
    }
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    // A request sent to the wrong device breaks out of the switch and ends as ENOTTY, like an
    // unknown one.
    const bool mag = device == Device::kMsensor;
    switch (request) {
      case kReadLayout:
        if (!mag) break;
        *static_cast<int32_t*>(arg) = config_.layout;
        return 0;
      case kReadChipInfo:
        if (!mag) break;
        put_text(arg, config_.chip_info);
        return 0;
      case kGetOpenStatus: {
        if (!mag) break;
        const auto pause = config_.pauses_ms.find(generated_);
        // insert reports true the first time a sample count is seen, so repeated polls between two
        // samples advance the clock once. With a pause of 200 at count 5, the first poll after
        // five samples adds 200000 us.
        if (pause != config_.pauses_ms.end() && paused_.insert(generated_).second)
          clock_advance_us(static_cast<int64_t>(pause->second) * 1000);
        // not_opened holds call numbers of this request, not sample numbers.
        const bool closed = std::find(config_.not_opened.begin(), config_.not_opened.end(), call) !=
                            config_.not_opened.end();
        *static_cast<int32_t*>(arg) = closed ? 0 : 1;
        return 0;
      }
      case kGetDelay:
        if (!mag) break;
        *static_cast<int32_t*>(arg) = scheduled_int(config_.periods);
        return 0;
      case kReadSensorData:
        if (!mag) break;
        read_magnetometer(arg);
        return 0;
      case kReadRegister: {
        if (!mag) break;
        // arg carries the register number in and the value out, so the lookup must come before the
        // store.
        const auto reg = config_.registers.find(*static_cast<int32_t*>(arg));
        *static_cast<int32_t*>(arg) = reg == config_.registers.end() ? 0 : reg->second;
        return 0;
      }
      case kSetPosture:
        if (!mag) break;
        record_posture(static_cast<const int32_t*>(arg));
        return 0;
      case kGsensorReadData:
        if (mag) break;
        read_accelerometer(arg);
        return 0;
      default:
        break;
    }
    errno = ENOTTY;
    return -1;
  }

 private:
  static FILE* open_output(const std::string& path) {
    if (path.empty()) return nullptr;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "compass-sim: cannot write %s\n", path.c_str());
      std::exit(3);
    }
    return f;
  }

  int32_t scheduled_int(const std::vector<Scheduled>& list) const {
    const std::string* v = scheduled_at(list, generated_);
    // Base 0 lets the configured text be decimal, 0x hex or 0-prefixed octal.
    return v ? static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 0)) : 0;
  }

  void tilts(double t[4]) const {
    auto reg = [this](int32_t a) {
      const auto it = config_.registers.find(a);
      return it == config_.registers.end() ? 0 : it->second;
    };
    // Register 0 decides whether there are tilts at all: for values other than 94 and 96 they are
    // zero, and raw_counts is left with the offset and the remap.
    const int chip = reg(0);
    if (chip != 94 && chip != 96) {
      for (int i = 0; i < 4; ++i) t[i] = 0.0;
      return;
    }
    // Sign extension of 4-bit and 8-bit fields: nibble 0xf gives -1 and 0x8 gives -8, byte 0xff
    // gives -1.
    auto nibble = [](int v) { return (v & 0xf) >= 8 ? (v & 0xf) - 16 : (v & 0xf); };
    auto byte = [](int v) { return (v & 0xff) >= 128 ? (v & 0xff) - 256 : (v & 0xff); };
    const int counts[4] = {nibble(reg(60)), nibble(reg(60) >> 4), byte(reg(61)), byte(reg(62))};
    // Each count is half a degree, so 2 becomes the sine of 1 degree, about 0.01745.
    for (int i = 0; i < 4; ++i) t[i] = std::sin(counts[i] * 0.5 * 0.0174533);
  }

  // The raw counts that the daemon's corrections (cross-axis tilts, board
  // remap, charger offset) turn into the generator's vector.
  void raw_counts(const double lib[3], int charger, int32_t out[3]) const {
    double l[3] = {lib[0] / kMagScale, lib[1] / kMagScale, lib[2] / kMagScale};
    // The corrections are undone last one first: offset, then remap, then tilts. The offset
    // follows the ac bit, so usb alone (state 2) leaves the values as they are.
    if (charger & 1) {
      l[0] -= 138.0;
      l[1] += 111.0;
    }
    // Both cases swap x and y; layouts outside 0 to 7 also negate them. z is negated either way.
    const bool type3 = config_.layout >= 0 && config_.layout <= 7;
    const double x = type3 ? l[1] : -l[1];
    const double y = type3 ? l[0] : -l[0];
    const double z = -l[2];
    double t[4];
    tilts(t);
    // Solves x = mx + t[0]*my and y = my + t[1]*mx for the pair, then takes their share out of z.
    // These two tilts come from nibbles, at most 4 degrees, so their product stays below 0.005 and
    // det cannot reach zero.
    const double det = 1.0 - t[0] * t[1];
    const double mx = (x - t[0] * y) / det;
    const double my = (y - t[1] * x) / det;
    const double mz = z - t[2] * mx - t[3] * my;
    out[0] = static_cast<int32_t>(std::lround(mx));
    out[1] = static_cast<int32_t>(std::lround(my));
    out[2] = static_cast<int32_t>(std::lround(mz));
  }

  void read_magnetometer(void* arg) {
    const int index = generated_++;
    // Charger files change before charger_state reads them, so the sample a change is scheduled
    // for already carries the new offset.
    for (const Scheduled& c : config_.chargers)
      if (c.from_sample == index) apply_charger(c.value);
    current_ = generator_->next();
    const int charger = charger_state();
    int32_t raw[3];
    raw_counts(current_.mag, charger, raw);
    char text[kTextSize];
    // Negative counts print as 32-bit two's complement, -1 as ffffffff; read_accelerometer masks
    // to 16 bits, where -1 is ffff.
    std::snprintf(text, sizeof text, "%x %x %x", static_cast<uint32_t>(raw[0]),
                  static_cast<uint32_t>(raw[1]), static_cast<uint32_t>(raw[2]));
    // A configured text replaces what the caller sees, while the truth file still records the
    // generated values.
    const auto replaced = config_.mag_texts.find(index);
    put_text(arg, replaced != config_.mag_texts.end() ? replaced->second : std::string(text));
    if (truth_)
      std::fprintf(truth_, "%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.3f,%.3f,%.3f,%d\n", index,
                   current_.heading, current_.pitch, current_.roll, current_.mag[0], current_.mag[1],
                   current_.mag[2], current_.acc[0], current_.acc[1], current_.acc[2], charger);
  }

  // Does not advance the generator: repeated reads return the sample of the last magnetometer
  // read, and replacements are keyed by that sample's index.
  void read_accelerometer(void* arg) {
    char text[kTextSize];
    uint32_t v[3];
    for (int i = 0; i < 3; ++i) v[i] = static_cast<uint32_t>(std::lround(current_.acc[i])) & 0xffffu;
    std::snprintf(text, sizeof text, "%x %x %x", v[0], v[1], v[2]);
    const auto replaced = config_.acc_texts.find(current_.index);
    put_text(arg, replaced != config_.acc_texts.end() ? replaced->second : std::string(text));
  }

  // p must point to at least ten values. Postures are counted even when no file is open, so the
  // run still ends.
  void record_posture(const int32_t* p) {
    if (posture_) {
      // These globals are looked up by name and may be absent; the row then shows -1, 0 or nan in
      // their columns.
      const int16_t* odr = named<int16_t>("rmq_algo_odr");
      const int16_t* size = named<int16_t>("dsc_data_size");
      const int16_t* num = named<int16_t>("dsc_data_num");
      const float* set = named<float>("dsc_data_mag");
      const float* s = named<float>("sfi_array");
      const float* h = named<float>("hdi_array");
      const int n = num ? *num : 0;
      // The set is three runs of 300 floats, x then y then z, so with n = 5 the latest point is at
      // 4, 304 and 604. An empty set logs nan.
      const float last[3] = {set && n > 0 ? set[n - 1] : NAN, set && n > 0 ? set[300 + n - 1] : NAN,
                             set && n > 0 ? set[600 + n - 1] : NAN};
      std::fprintf(posture_, "%d,%lld,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%.6f,%.6f,%.6f",
                   current_.index, static_cast<long long>(clock_now_us()), p[0], p[1], p[2], p[3],
                   p[4], p[5], p[6], p[7], p[8], p[9], odr ? *odr : -1, size ? *size : -1, n, last[0],
                   last[1], last[2]);
      for (int i = 0; i < 9; ++i) std::fprintf(posture_, ",%.6f", s ? s[i] : NAN);
      for (int i = 0; i < 3; ++i) std::fprintf(posture_, ",%.6f", h ? h[i] : NAN);
      std::fputc('\n', posture_);
    }
    if (++postures_ >= config_.postures) {
      // The configured run is over: end the program cleanly.
      if (posture_) std::fclose(posture_);
      if (truth_) std::fclose(truth_);
      posture_ = truth_ = nullptr;
      std::exit(0);
    }
  }

  std::mutex mutex_;
  Config config_;
  std::unique_ptr<FieldGenerator> generator_;
  FILE* posture_ = nullptr;
  FILE* truth_ = nullptr;
  std::map<unsigned long, int> calls_;
  std::set<int> paused_;
  int generated_ = 0;
  int postures_ = 0;
  Sample current_;
};

// The first request builds the model, which is when the environment is read and the output files
// are created.
Model& model() {
  static Model* m = new Model();  // lives until exit, used from the exit path too
  return *m;
}

}  // namespace

int device_ioctl(Device device, unsigned long request, void* arg) {
  return model().ioctl(device, request, arg);
}

bool device_for_path(const char* path, Device* out) {
  if (!path) return false;
  if (std::strcmp(path, "/dev/msensor") == 0) {
    *out = Device::kMsensor;
    return true;
  }
  if (std::strcmp(path, "/dev/gsensor") == 0) {
    *out = Device::kGsensor;
    return true;
  }
  return false;
}

}  // namespace compass_sim
