/* sigma0: maps simulated physical memory into the caller's address space. */
#ifndef L4HOST_SIGMA0_H
#define L4HOST_SIGMA0_H

#include "types.h"

L4_BEGIN_DECLS

enum {
  L4SIGMA0_OK = 0,
  L4SIGMA0_NOTALIGNED = -1,
  L4SIGMA0_IPCERROR = -2,
  L4SIGMA0_NOFPAGE = -3,
  L4SIGMA0_SMALLERFPAGE = -4
};

/* Maps [phys, phys + size) at virt (page granular: phys is rounded down and
 * size up to 4 KiB); virt should lie in a reserved area. */
int l4sigma0_map_mem(l4_cap_idx_t sigma0, l4_addr_t phys, l4_addr_t virt, l4_addr_t size);
int l4sigma0_map_iomem(l4_cap_idx_t sigma0, l4_addr_t phys, l4_addr_t virt, l4_addr_t size, int cached);
/* Makes the pages of [virt, virt + size) inaccessible again. */
int l4sigma0_unmap_mem(l4_cap_idx_t sigma0, l4_addr_t virt, l4_addr_t size);

L4_END_DECLS

#endif
