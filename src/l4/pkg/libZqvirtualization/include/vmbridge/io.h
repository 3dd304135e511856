/* Device register windows and interrupts through the platform's io server. */
#ifndef VMBRIDGE_IO_H
#define VMBRIDGE_IO_H

#include <l4host/l4.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -1 on any failure. The record pointer may be null. */
int tvm_io_lookup_device(const char *name, l4io_device_handle_t *dev, l4io_device_t *record,
                         l4io_resource_handle_t *res);
/* Virtual address of the device's next memory resource, 0 on failure. */
l4_addr_t tvm_io_request_resource_iomem(l4io_device_handle_t dev, l4io_resource_handle_t *res);
int tvm_io_request_iomem_nocache(l4_addr_t phys, unsigned long size, l4_addr_t *virt);
/* The device's next interrupt number, or -1. */
int tvm_io_request_resource_irq(l4io_device_handle_t dev, l4io_resource_handle_t *res);
l4irq_t *tvm_irq_request(int irq, void (*handler)(void *), void *data, int priority, unsigned mode);

#ifdef __cplusplus
}
#endif

#endif
