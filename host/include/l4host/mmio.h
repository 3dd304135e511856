/* Register accessors for drivers: the only way driver code touches a device.
 * On this host the address is looked up among the mapped device windows and
 * the access goes to the device model behind it. */
#ifndef L4HOST_MMIO_H
#define L4HOST_MMIO_H

#include "types.h"

L4_BEGIN_DECLS

l4_uint32_t mmio_read32(l4_addr_t addr);
void mmio_write32(l4_addr_t addr, l4_uint32_t value);

L4_END_DECLS

#define readl(addr) mmio_read32((l4_addr_t)(addr))
#define writel(value, addr) mmio_write32((l4_addr_t)(addr), (l4_uint32_t)(value))

#endif
