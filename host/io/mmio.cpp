// Register accessors: find the window holding an address and call the model.
#include <l4host/device_model.h>
#include <l4host/hooks.h>
#include <l4host/l4re.h>
#include <l4host/mmio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "io/windows.h"
#include "lib/port.h"

namespace l4h {
namespace {

// Turns a virtual address into a register of a device model: windows_map records a reserved range
// under its start address, and an accessor finds that range, computes the register offset and
// calls the model. One mutex guards the window map, the trace flag and the log. It is released
// before the model runs, so a model may itself use the accessors. The accessor's own shared
// pointer keeps the model alive if the window is unmapped meanwhile.
struct Window {
  l4_addr_t start;
  unsigned long size;
  std::string device;
  uint32_t offset_base; // register offset of `start` within the device window
  std::shared_ptr<DeviceModel> model;
};

std::mutex g_m;
bool g_trace = false;
std::map<l4_addr_t, Window> &windows() {
  static auto *m = new std::map<l4_addr_t, Window>();
  return *m;
}
std::vector<RegAccess> &trace_log() {
  static auto *v = new std::vector<RegAccess>();
  return *v;
}

Window *find(l4_addr_t addr) {
  // upper_bound gives the first window starting after addr, so only the one before it can hold the
  // address.
  auto it = windows().upper_bound(addr);
  if (it == windows().begin())
    return nullptr;
  --it;
  // addr is not below start here, so the subtraction cannot wrap; the address just past the end is
  // rejected.
  if (addr - it->second.start >= it->second.size)
    return nullptr;
  return &it->second;
}

[[noreturn]] void bad_access(const char *what, l4_addr_t addr) {
  std::fprintf(stderr, "l4host: %s at 0x%lx outside every device window\n", what, static_cast<unsigned long>(addr));
  std::abort();
}

// The register an access at addr reaches: its device's model, the offset
// within the device window and the device's name (for the trace).
struct Register {
  std::shared_ptr<DeviceModel> model;
  uint32_t off = 0;
  std::string dev;
};

// Called with g_m held; what names the access in the message of a stray one.
Register locate(l4_addr_t addr, const char *what) {
  Window *w = find(addr);
  if (!w)
    bad_access(what, addr);
  return Register{w->model, static_cast<uint32_t>(addr - w->start) + w->offset_base, w->device};
}

} // namespace

bool windows_map(const std::string &device, uint32_t window_base, uint32_t phys, uint32_t size,
                 std::shared_ptr<DeviceModel> model, l4_addr_t *virt) {
  uint32_t page_off = phys & 0xFFF;
  // Whole pages are reserved: phys 0x10008218 with size 8 gives page_off 0x218 and len 0x1000.
  unsigned long len = (page_off + size + 0xFFF) & ~0xFFFul;
  l4_addr_t start = 0;
  // An inaccessible reservation: a raw access traps instead of working.
  if (l4re_rm_reserve_area(&start, len, L4RE_RM_SEARCH_ADDR, 12) != 0)
    return false;
  std::lock_guard g(g_m);
  // offset_base is the distance of the first page from the device window's base. With base
  // 0x10220000 and phys 0x10223010 it is 0x3000, so an access at start + 0x10 reaches register
  // 0x3010.
  windows()[start] = Window{start, len, device, (phys & ~0xFFFu) - window_base, model};
  *virt = start + page_off;
  return true;
}

bool windows_unmap(l4_addr_t virt, unsigned long) {
  l4_addr_t start;
  {
    std::lock_guard g(g_m);
    Window *w = find(virt);
    if (!w)
      return false;
    // Copied out because the erase destroys the window. The entry goes before the range is freed,
    // so a new reservation at the same address cannot meet the old entry.
    start = w->start;
    windows().erase(start);
  }
  l4re_rm_free_area(start);
  return true;
}

void windows_set_model(const std::string &device, std::shared_ptr<DeviceModel> model) {
  std::lock_guard g(g_m);
  for (auto &[s, w] : windows())
    if (w.device == device)
      w.model = model;
}

void io_set_trace(bool on) {
  std::lock_guard g(g_m);
  g_trace = on;
}

std::vector<RegAccess> io_trace() {
  std::lock_guard g(g_m);
  return trace_log();
}

void DeviceModel::raise_irq(unsigned line) { l4h_irq_raise(line); }

bool DeviceModel::dma_read(uint32_t phys, void *dst, size_t n) {
  if (!PhysRam::contains(phys, n))
    return false;
  std::memcpy(dst, phys_to_host(phys), n);
  return true;
}

bool DeviceModel::dma_write(uint32_t phys, const void *src, size_t n) {
  if (!PhysRam::contains(phys, n))
    return false;
  std::memcpy(phys_to_host(phys), src, n);
  return true;
}

} // namespace l4h

extern "C" l4_uint32_t mmio_read32(l4_addr_t addr) {
  l4h::Register reg;
  {
    std::lock_guard g(l4h::g_m);
    reg = l4h::locate(addr, "register read");
  }
  uint32_t v = reg.model->read32(reg.off);
  // A read is logged after the model has answered, since its value is unknown before; a write is
  // logged before its call.
  std::lock_guard g(l4h::g_m);
  if (l4h::g_trace)
    l4h::trace_log().push_back({false, reg.dev, reg.off, v});
  return v;
}

extern "C" void mmio_write32(l4_addr_t addr, l4_uint32_t value) {
  l4h::Register reg;
  {
    std::lock_guard g(l4h::g_m);
    reg = l4h::locate(addr, "register write");
    if (l4h::g_trace)
      l4h::trace_log().push_back({true, reg.dev, reg.off, value});
  }
  reg.model->write32(reg.off, value);
}
