// The device-model seam: a model stands behind a device's register window
// in the process that maps the device; drivers reach it only through
// mmio_read32/mmio_write32. Host-only (tests, models, the harness).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace l4h {

class DeviceModel {
public:
  virtual ~DeviceModel() = default;
  virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;

protected:
  // Raises a hardware interrupt line (delivered through the kernel's ICU).
  static void raise_irq(unsigned line);
  // DMA through simulated physical RAM; false outside the RAM.
  static bool dma_read(uint32_t phys, void *dst, size_t n);
  static bool dma_write(uint32_t phys, const void *src, size_t n);
};

// A model that is only a register file: reads return the last value written
// (initially the reset values given).
class RegisterFile : public DeviceModel {
public:
  explicit RegisterFile(uint32_t size) : _regs(size / 4, 0) {}
  uint32_t read32(uint32_t offset) override { return offset / 4 < _regs.size() ? _regs[offset / 4] : 0; }
  void write32(uint32_t offset, uint32_t value) override {
    if (offset / 4 < _regs.size())
      _regs[offset / 4] = value;
  }

private:
  std::vector<uint32_t> _regs;
};

struct DeviceResource {
  enum Type : uint32_t { Irq = 1, Mem = 2 } type;
  uint32_t start;
  uint32_t end; // inclusive
};

struct DeviceEntry {
  std::string name;
  std::vector<DeviceResource> resources;
  std::shared_ptr<DeviceModel> model; // null: a plain register file
};

// The io server's device table of this process. The built-in table names
// the system's devices; tests and models add or replace entries.
void io_add_device(DeviceEntry entry);
// Plugs a model behind an existing device (replacing any previous model).
bool io_set_model(const std::string &name, std::shared_ptr<DeviceModel> model);
std::vector<DeviceEntry> io_devices();

struct RegAccess {
  bool write;
  std::string device;
  uint32_t offset;
  uint32_t value;
};
// Register accesses through the accessors, in order (when tracing is on).
void io_set_trace(bool on);
std::vector<RegAccess> io_trace();

} // namespace l4h
