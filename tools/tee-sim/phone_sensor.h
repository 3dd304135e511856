// The phone's fingerprint sensor: a kavro chip model in the tee-sim process,
// beside the normal world. The fingerprint application's SPI controller
// model reaches it over DIR/fp-sensor.sock (sim/devices/sensor_link); the
// normal world drives its scene and watches its interrupt line.
//
// The first boot of a data directory picks the variant (default h) and a
// random die seed, and keeps them with the chip's OTP image in DIR/sensor
// (mode 0600), so every later boot finds the same device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sensor_port.h"

namespace sim::kavro {
class KavroChipModel;
}
namespace sim::sensor_link {
class SensorLinkServer;
}

namespace teesim {

// The variant names --sensor takes: e f fn g h j k l.
bool is_sensor_variant(const std::string &name);
inline constexpr const char *kDefaultSensor = "h";

// The phone's scaled clock, as the sensor sees it: time since the sensor's
// power-on, running `speed` times the host's monotonic clock.
class PhoneClock {
public:
  using HostNs = std::function<uint64_t()>;
  explicit PhoneClock(double speed, HostNs host_ns = monotonic_ns);
  // The secure timer's speed: TEE_SIM_SEC_TIME_SPEED, else 1/L4H_TIME_SCALE.
  static double speed_from_environment();
  static uint64_t monotonic_ns();
  double speed() const { return _speed; }
  std::chrono::nanoseconds now() const;

private:
  double _speed;
  HostNs _host;
  uint64_t _origin;
};

class PhoneSensor : public SensorPort {
public:
  using Log = std::function<void(const std::string &)>;
  // The chip's time in the phone (phone time, ours): its finger-detect engine
  // looks every 10 ms, and a capture takes 3 ms.
  static constexpr std::chrono::milliseconds kDetectionPeriod{10}, kCaptureTime{3};
  // Loads DIR/sensor, or makes it with `requested` (empty: the default);
  // starts serving the socket and runs the chip on `clock` (default: the
  // environment's speed). A kept sensor wins over `requested` (and `note`
  // says so). Throws std::runtime_error for a damaged file.
  PhoneSensor(const std::filesystem::path &data_dir, const std::string &requested, Log log);
  PhoneSensor(const std::filesystem::path &data_dir, const std::string &requested, Log log, PhoneClock clock);
  ~PhoneSensor() override;
  PhoneSensor(const PhoneSensor &) = delete;
  PhoneSensor &operator=(const PhoneSensor &) = delete;

  const std::string &variant() const { return _variant; }
  uint32_t chip_type() const;
  uint64_t die_seed() const { return _die_seed; }
  std::filesystem::path socket() const;
  // "sensor h (chip type 14), die seed ..., kept in DIR/sensor".
  std::string describe() const;
  // Why `requested` was not used; empty when it was (or none was asked).
  const std::string &note() const { return _note; }
  sim::kavro::KavroChipModel &chip() { return *_chip; }

  SensorAnswer touch(uint64_t finger_seed, uint64_t impression_seed) override;
  SensorAnswer lift() override;
  SensorAnswer drift(int32_t counts) override;
  SensorAnswer wait_irq(uint32_t timeout_ms) override;
  // Brings the chip to the clock's time (a thread of the sensor does this
  // whenever the chip's next event is due; calling it as well is harmless).
  void tick();

  // The longest wait a frame may ask for.
  static constexpr uint32_t kMaxWaitMs = 60000;

private:
  std::filesystem::path _data_dir;
  std::string _variant;
  uint64_t _die_seed = 0;
  std::string _note;
  std::shared_ptr<sim::kavro::KavroChipModel> _chip;
  std::unique_ptr<sim::sensor_link::SensorLinkServer> _link;
  PhoneClock _clock;
  std::mutex _tick_m;
  std::condition_variable _tick_cv;
  bool _stop = false;
  bool _kick = false; // a capture was triggered: its completion is due sooner
  // Bounds of the clock thread's sleep (host time): never a busy loop, and a
  // clock read at least once a second whatever the chip says.
  static constexpr std::chrono::microseconds kMinTick{50}, kMaxTick{1000000};
  std::thread _ticker;
};

} // namespace teesim
