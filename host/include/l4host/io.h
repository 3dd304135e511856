/* io-server client (device lookup, register windows) and the interrupt
 * library that runs a handler thread per interrupt line. */
#ifndef L4HOST_IO_H
#define L4HOST_IO_H

#include "types.h"

L4_BEGIN_DECLS

typedef long l4io_device_handle_t;
typedef long l4io_resource_handle_t;

enum {
  L4IO_RESOURCE_INVALID = 0,
  L4IO_RESOURCE_IRQ = 1, /* start is the interrupt number */
  L4IO_RESOURCE_MEM = 2,
  L4IO_RESOURCE_PORT = 3,
  L4IO_RESOURCE_ANY = 0xFF
};

enum { L4IO_MEM_NONCACHED = 0, L4IO_MEM_CACHED = 1 };

typedef struct l4io_device_t {
  char name[64];
  l4_uint32_t type;
  l4_uint32_t num_resources;
} l4io_device_t;

typedef struct l4io_resource_t {
  l4_uint32_t type;
  l4_addr_t start;
  l4_addr_t end; /* inclusive */
} l4io_resource_t;

/* 0, or -19 when no device has that name. Any result pointer may be null.
 * The resource handle starts the iteration over the device's resources. */
int l4io_lookup_device(const char *devname, l4io_device_handle_t *dev_handle, l4io_device_t *dev,
                       l4io_resource_handle_t *res_handle);
/* The next resource of the given type (L4IO_RESOURCE_ANY for any): 0 or -2. */
int l4io_lookup_resource(l4io_device_handle_t dev_handle, unsigned type, l4io_resource_handle_t *res_handle,
                         l4io_resource_t *res);
/* Maps the device's next memory resource; its virtual address, 0 on failure. */
l4_addr_t l4io_request_resource_iomem(l4io_device_handle_t dev_handle, l4io_resource_handle_t *res_handle);
/* Maps a physical register range; 0 or a negative error. */
int l4io_request_iomem(l4_addr_t phys, unsigned long size, int flags, l4_addr_t *virt);
int l4io_release_iomem(l4_addr_t virt, unsigned long size);

/* ---- interrupt library ------------------------------------------------------ */
typedef struct l4irq_t l4irq_t;
enum { L4_IRQ_F_NONE = 0, L4_IRQ_F_LEVEL_HIGH = 3, L4_IRQ_F_EDGE_RISING = 1 };

/* Starts a thread (priority prio) that waits for interrupt irqnum and runs
 * isr_handler(isr_data) for each one; null on failure. */
l4irq_t *l4irq_request(int irqnum, void (*isr_handler)(void *), void *isr_data, int irq_thread_prio,
                       unsigned mode);
long l4irq_release(l4irq_t *irq);

L4_END_DECLS

#endif
