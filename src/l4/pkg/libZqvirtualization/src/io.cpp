// Thin wrappers over the io client and interrupt libraries.
#include "vmbridge/io.h"

#include "vm_log.h"

namespace {
// Passes device lookup, memory mapping and interrupt requests on to the l4io and l4irq libraries,
// adding little beyond simpler results. A driver can look up a device, then use its handles to map
// registers or find the interrupt number to request.
constexpr const char *kFile = "vesk_tvm_dev_op";
}

extern "C" {

int tvm_io_lookup_device(const char *name, l4io_device_handle_t *dev, l4io_device_t *record,
                         l4io_resource_handle_t *res) {
  // Every lookup error is folded into -1, so the library's code is lost.
  return l4io_lookup_device(name, dev, record, res) == 0 ? 0 : -1;
}

l4_addr_t tvm_io_request_resource_iomem(l4io_device_handle_t dev, l4io_resource_handle_t *res) {
  return l4io_request_resource_iomem(dev, res);
}

int tvm_io_request_iomem_nocache(l4_addr_t phys, unsigned long size, l4_addr_t *virt) {
  return l4io_request_iomem(phys, size, L4IO_MEM_NONCACHED, virt);
}

int tvm_io_request_resource_irq(l4io_device_handle_t dev, l4io_resource_handle_t *res) {
  l4io_resource_t r{};
  if (l4io_lookup_resource(dev, L4IO_RESOURCE_IRQ, res, &r) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Could not get irq no\n");
    return -1;
  }
  // For an interrupt resource, start is the interrupt number.
  return static_cast<int>(r.start);
}

l4irq_t *tvm_irq_request(int irq, void (*handler)(void *), void *data, int priority, unsigned mode) {
  return l4irq_request(irq, handler, data, priority, mode);
}

} // extern "C"
