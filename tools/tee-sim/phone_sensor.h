// The phone's fingerprint sensor: a kavro chip model in the tee-sim process,
// beside the normal world. The fingerprint application's SPI controller
// model reaches it over DIR/fp-sensor.sock (sim/devices/sensor_link); the
// normal world drives its scene and watches its interrupt line.
//
// The first boot of a data directory picks the variant (default h) and a
// random die seed, and keeps them with the chip's OTP image in DIR/sensor
// (mode 0600), so every later boot finds the same device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

class PhoneSensor : public SensorPort {
public:
  using Log = std::function<void(const std::string &)>;
  // Loads DIR/sensor, or makes it with `requested` (empty: the default);
  // starts serving the socket. A kept sensor wins over `requested` (and
  // `note` says so). Throws std::runtime_error for a damaged file.
  PhoneSensor(const std::filesystem::path &data_dir, const std::string &requested, Log log);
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

  // The longest wait a frame may ask for.
  static constexpr uint32_t kMaxWaitMs = 60000;

private:
  std::filesystem::path _data_dir;
  std::string _variant;
  uint64_t _die_seed = 0;
  std::string _note;
  std::shared_ptr<sim::kavro::KavroChipModel> _chip;
  std::unique_ptr<sim::sensor_link::SensorLinkServer> _link;
};

} // namespace teesim
