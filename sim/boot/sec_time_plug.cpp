// Preloaded into a service program that maps "MTK67xx_SEC_TIME": plugs in a
// model of the secure timer before main runs. The counter counts 13 MHz
// from the phone's power-on (TEE_SIM_SEC_TIME_EPOCH_NS, CLOCK_MONOTONIC
// nanoseconds; default: this program's start), running
// TEE_SIM_SEC_TIME_SPEED times faster than the host's clock (default: the
// inverse of L4H_TIME_SCALE, so that it keeps pace with the scaled
// time-outs). Every program of one phone boot thus reads one timer, and a
// restarted phone starts it again at 0, as a powered-off SoC does.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <l4host/device_model.h>

namespace {

constexpr const char *kDevice = "MTK67xx_SEC_TIME";
constexpr uint32_t kCounterOffset = 0x218;
constexpr double kCountsPerNs = 13e6 / 1e9;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double env_double(const char *name, double fallback) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return fallback;
  char *end = nullptr;
  const double d = std::strtod(v, &end);
  return end != v && d > 0 ? d : fallback;
}

class Scaled_sec_timer final : public l4h::DeviceModel {
public:
  Scaled_sec_timer() {
    const double scale = env_double("L4H_TIME_SCALE", 1.0);
    _speed = env_double("TEE_SIM_SEC_TIME_SPEED", 1.0 / scale);
    const char *e = std::getenv("TEE_SIM_SEC_TIME_EPOCH_NS");
    _epoch = e != nullptr && *e != '\0' ? std::strtoull(e, nullptr, 10) : monotonic_ns();
  }
  uint32_t read32(uint32_t offset) override {
    if (offset != kCounterOffset)
      return 0;
    const uint64_t now = monotonic_ns();
    const uint64_t elapsed = now > _epoch ? now - _epoch : 0;
    // The counter is 32 bits wide and wraps, as the hardware's does.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(elapsed) * _speed * kCountsPerNs));
  }
  void write32(uint32_t, uint32_t) override {} // read-only

private:
  double _speed = 1.0;
  uint64_t _epoch = 0;
};

struct Plug {
  Plug() { l4h::io_set_model(kDevice, std::make_shared<Scaled_sec_timer>()); }
};

Plug g_plug;

} // namespace
