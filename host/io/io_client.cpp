// The io server stand-in: the device table, device lookup and register
// windows mapped inaccessible so that only the accessors reach them.
#include <l4host/device_model.h>
#include <l4host/hooks.h>
#include <l4host/io.h>
#include <l4host/l4re.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "io/windows.h"

namespace l4h {
namespace {

// Answers device queries from an in-memory table: a lookup by name yields a handle, the handle
// steps through the device's resources, and a memory resource can be requested as a register
// window. Functions that touch the table do so under this mutex, so by_handle and visible run with
// it held and take no lock themselves. l4io_request_iomem copies what it needs and maps the window
// after the lock is released. io_set_model calls windows_set_model with the lock still held, so
// the window code must not call back into this table while it holds its own lock.
std::mutex g_io_m;

std::vector<DeviceEntry> builtin_table() {
  using R = DeviceResource;
  // Physical addresses and interrupt lines are this host's choices.
  return {
      {"MTK6753_SPI1", {{R::Mem, 0x11010000, 0x11010FFF}, {R::Irq, 150, 150}}, nullptr},
      {"MTK67xx_SEC_TIME", {{R::Mem, 0x10008000, 0x10008FFF}}, nullptr},
      {"MTK6753_GIC", {{R::Mem, 0x10220000, 0x1022FFFF}}, nullptr},
      {"MTK6753_CRYPTO", {{R::Mem, 0x10210000, 0x10210FFF}, {R::Irq, 160, 160}}, nullptr},
      {"MTK6753_CP_POWER", {{R::Mem, 0x10001000, 0x10001FFF}}, nullptr},
      {"MTK6753_TRNG", {{R::Mem, 0x1020F000, 0x1020FFFF}}, nullptr},
      {"MTK6795_MMC0", {{R::Mem, 0x11230000, 0x11230FFF}, {R::Irq, 171, 171}}, nullptr},
      {"MTK6795_MMC1", {{R::Mem, 0x11240000, 0x11240FFF}, {R::Irq, 172, 172}}, nullptr},
      {"MTK6795_MMC2", {{R::Mem, 0x11250000, 0x11250FFF}, {R::Irq, 173, 173}}, nullptr},
      {"MTK6795_MMC3", {{R::Mem, 0x11260000, 0x11260FFF}, {R::Irq, 174, 174}}, nullptr},
      {"MTK6795_GPIO", {{R::Mem, 0x10005000, 0x10005FFF}}, nullptr},
  };
}

// Built on first use and never freed, so it stays usable while static objects are destroyed at
// exit.
std::vector<DeviceEntry> &table() {
  static auto *t = new std::vector<DeviceEntry>(builtin_table());
  return *t;
}

// A program started with L4H_IO_DEVICES sees only the devices listed there.
bool visible(const std::string &name) {
  // The environment is read once, at the first call. The list is wrapped in commas so that only a
  // whole name matches: with MMC10 listed, the search for ",MMC1," finds nothing. A null pointer
  // means the variable is unset and nothing is hidden.
  static const std::string *allowed = [] {
    const char *e = std::getenv("L4H_IO_DEVICES");
    return e ? new std::string(std::string(",") + e + ",") : nullptr;
  }();
  return !allowed || allowed->find("," + name + ",") != std::string::npos;
}

// Device handles are index + 1; resource handles count resources visited.
DeviceEntry *by_handle(l4io_device_handle_t h) {
  if (h <= 0 || static_cast<size_t>(h) > table().size())
    return nullptr;
  return &table()[static_cast<size_t>(h) - 1];
}

} // namespace

void io_add_device(DeviceEntry entry) {
  std::lock_guard g(g_io_m);
  // An entry of the same name is replaced in place and a new one goes to the end, so handles
  // already given out keep naming the same device.
  for (auto &e : table())
    if (e.name == entry.name) {
      e = std::move(entry);
      return;
    }
  table().push_back(std::move(entry));
}

bool io_set_model(const std::string &name, std::shared_ptr<DeviceModel> model) {
  std::lock_guard g(g_io_m);
  for (auto &e : table())
    if (e.name == name) {
      e.model = model;
      // Windows already mapped hold their own pointer to the model; changing the entry alone would
      // reach only later mappings.
      windows_set_model(name, model);
      return true;
    }
  return false;
}

std::vector<DeviceEntry> io_devices() {
  std::lock_guard g(g_io_m);
  return table();
}

} // namespace l4h

using namespace l4h;

extern "C" {

int l4io_lookup_device(const char *devname, l4io_device_handle_t *dev_handle, l4io_device_t *dev,
                       l4io_resource_handle_t *res_handle) {
  if (!devname)
    return -L4_EINVAL;
  std::lock_guard g(g_io_m);
  auto &t = table();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].name != devname || !visible(t[i].name))
      continue;
    if (dev_handle)
      *dev_handle = static_cast<l4io_device_handle_t>(i + 1);
    if (dev) {
      // Clearing first guarantees the terminating zero, which strncpy does not write when the name
      // fills the space it is given.
      std::memset(dev, 0, sizeof *dev);
      std::strncpy(dev->name, t[i].name.c_str(), sizeof dev->name - 1);
      dev->num_resources = static_cast<uint32_t>(t[i].resources.size());
    }
    if (res_handle)
      *res_handle = 0;
    return 0;
  }
  return -L4_ENODEV;
}

int l4io_lookup_resource(l4io_device_handle_t dev_handle, unsigned type, l4io_resource_handle_t *res_handle,
                         l4io_resource_t *res) {
  std::lock_guard g(g_io_m);
  DeviceEntry *d = by_handle(dev_handle);
  if (!d || !res_handle || *res_handle < 0)
    return -L4_ENOENT;
  // The handle is the index where the search resumes. For MTK6753_SPI1, asking for an interrupt
  // with handle 0 skips the memory entry, matches index 1 and leaves 2, so the same call again
  // returns -L4_ENOENT.
  for (size_t i = static_cast<size_t>(*res_handle); i < d->resources.size(); ++i) {
    const DeviceResource &r = d->resources[i];
    if (type == L4IO_RESOURCE_ANY || r.type == type) {
      *res_handle = static_cast<l4io_resource_handle_t>(i + 1);
      if (res) {
        res->type = r.type;
        res->start = r.start;
        res->end = r.end;
      }
      return 0;
    }
  }
  return -L4_ENOENT;
}

l4_addr_t l4io_request_resource_iomem(l4io_device_handle_t dev_handle, l4io_resource_handle_t *res_handle) {
  l4io_resource_t r;
  if (l4io_lookup_resource(dev_handle, L4IO_RESOURCE_MEM, res_handle, &r) != 0)
    return 0;
  l4_addr_t virt = 0;
  // Both ends of a resource are inclusive, hence the + 1: 0x11010000 to 0x11010FFF is 0x1000
  // bytes.
  if (l4io_request_iomem(r.start, r.end - r.start + 1, L4IO_MEM_NONCACHED, &virt) != 0)
    return 0;
  return virt;
}

int l4io_request_iomem(l4_addr_t phys, unsigned long size, int, l4_addr_t *virt) {
  if (!virt || size == 0)
    return -L4_EINVAL;
  std::shared_ptr<DeviceModel> model;
  std::string name;
  uint32_t window_base = 0;
  {
    std::lock_guard g(g_io_m);
    for (auto &d : table())
      for (auto &r : d.resources)
        if (r.type == DeviceResource::Mem && phys >= r.start && phys + size - 1 <= r.end) {
          // A device without a model gets a RegisterFile at its first mapping and keeps it in the
          // table, so later windows reach the same registers.
          if (!d.model)
            d.model = std::make_shared<RegisterFile>(r.end - r.start + 1);
          name = d.name;
          model = d.model;
          window_base = r.start;
        }
  }
  if (name.empty())
    return -L4_ENOENT;
  l4_addr_t v = 0;
  if (!windows_map(name, window_base, phys, size, model, &v))
    return -L4_ENOMEM;
  *virt = v;
  return 0;
}

int l4io_release_iomem(l4_addr_t virt, unsigned long size) { return windows_unmap(virt, size) ? 0 : -L4_ENOENT; }

} // extern "C"
