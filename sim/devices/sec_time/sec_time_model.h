// Model of the SoC's secure timer ("MTK67xx_SEC_TIME"): a free-running
// 32-bit counter at +0x218 counting 13 MHz, in three modes for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <l4host/device_model.h>

namespace sim {

class Sec_time_model : public l4h::DeviceModel {
public:
  static constexpr uint32_t kCounterOffset = 0x218;
  static constexpr uint32_t kWindowSize = 0x1000;
  static constexpr uint64_t kHz = 13000000;
  static constexpr uint32_t kVirtualStep = 2; // 6500 reads = 13000 counts = 1 ms

  enum class Mode {
    Real,     // from the host's monotonic clock
    Virtual,  // advances kVirtualStep per read
    Scripted  // a queue of values, then holds the last one
  };

  static constexpr const char *kDeviceName = "MTK67xx_SEC_TIME";

  Sec_time_model();
  // Creates a model and plugs it behind the device in this process.
  static std::shared_ptr<Sec_time_model> install();

  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override; // the counter is read-only

  void set_mode(Mode mode);
  // Virtual mode: the next read returns start.
  void set_virtual_start(uint32_t start);
  // Scripted mode: reads return these values in order.
  void script(std::initializer_list<uint32_t> values);
  void script_push(uint32_t value);

  uint64_t counter_reads() const;
  void reset_reads();

private:
  mutable std::mutex _lock;
  Mode _mode = Mode::Real;
  std::chrono::steady_clock::time_point _epoch;
  uint32_t _virtual = 0;
  std::deque<uint32_t> _script;
  uint32_t _last = 0;
  uint64_t _reads = 0;
};

} // namespace sim
