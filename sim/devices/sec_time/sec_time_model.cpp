// The secure timer model's counter in its three modes.
#include "sec_time_model.h"

namespace sim {

Sec_time_model::Sec_time_model() : _epoch(std::chrono::steady_clock::now()) {}

std::shared_ptr<Sec_time_model> Sec_time_model::install() {
  auto model = std::make_shared<Sec_time_model>();
  // A false result is taken to mean the device is not listed yet, so it is added with its register
  // window and the model in place.
  if (!l4h::io_set_model(kDeviceName, model)) {
    l4h::io_add_device(l4h::DeviceEntry{kDeviceName, {{l4h::DeviceResource::Mem, 0x10008000u, 0x10008FFFu}}, model});
  }
  return model;
}

uint32_t Sec_time_model::read32(uint32_t offset) {
  std::lock_guard<std::mutex> hold(_lock);
  // Other offsets read zero and do not count as counter reads.
  if (offset != kCounterOffset)
    return 0;
  ++_reads;
  switch (_mode) {
  case Mode::Real: {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - _epoch).count();
    // Multiplying first keeps the fraction of a second: 1000000 ns become 13000 counts, where
    // dividing first would give 0.
    _last = static_cast<uint32_t>(static_cast<uint64_t>(ns) * kHz / 1000000000u);
    break;
  }
  case Mode::Virtual:
    // The value is returned before it advances, so a start of 100 reads 100, 102, 104.
    _last = _virtual;
    _virtual += kVirtualStep;
    break;
  case Mode::Scripted:
    // With the queue empty _last stays, even if another mode produced it.
    if (!_script.empty()) {
      _last = _script.front();
      _script.pop_front();
    }
    break;
  }
  return _last;
}

void Sec_time_model::write32(uint32_t, uint32_t) {}

void Sec_time_model::set_mode(Mode mode) {
  std::lock_guard<std::mutex> hold(_lock);
  _mode = mode;
}

void Sec_time_model::set_virtual_start(uint32_t start) {
  std::lock_guard<std::mutex> hold(_lock);
  _virtual = start;
}

void Sec_time_model::script(std::initializer_list<uint32_t> values) {
  std::lock_guard<std::mutex> hold(_lock);
  // Replaces values still waiting, whereas script_push() adds to them.
  _script.assign(values.begin(), values.end());
}

void Sec_time_model::script_push(uint32_t value) {
  std::lock_guard<std::mutex> hold(_lock);
  _script.push_back(value);
}

uint64_t Sec_time_model::counter_reads() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _reads;
}

void Sec_time_model::reset_reads() {
  std::lock_guard<std::mutex> hold(_lock);
  _reads = 0;
}

} // namespace sim
