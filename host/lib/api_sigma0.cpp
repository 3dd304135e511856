// sigma0: mapping simulated physical memory into the caller.
#include <l4host/hooks.h>
#include <l4host/l4re_cxx.h>
#include <l4host/sigma0.h>
#include <sys/mman.h>

#include <cstring>

#include "api_util.h"
#include "kernel/services.h"

using namespace l4h::api;

extern "C" {

// Maps simulated physical memory into the caller by asking sigma0 and then applying the returned
// mapping words to this process. Memory and device memory take the same path. Unmapping tells
// sigma0 first and then changes the host range.
static int sigma0_map(l4_cap_idx_t sigma0, l4_addr_t phys, l4_addr_t virt, l4_addr_t size) {
  // Values must fit 32-bit registers, or the casts below would silently name another address.
  if (!low_address(phys) || !low_address(virt) || !low_address(size) || size == 0)
    return L4SIGMA0_NOFPAGE;
  mr().mr[0] = l4h::SIGMA0_MAP;
  mr().mr[1] = static_cast<uint32_t>(phys);
  mr().mr[2] = static_cast<uint32_t>(virt);
  mr().mr[3] = static_cast<uint32_t>(size);
  l4_msgtag_t t = call(sigma0, L4_PROTO_SIGMA0, 4);
  if (l4_msgtag_has_error(t))
    return L4SIGMA0_IPCERROR;
  // A refusal by sigma0 is kept apart from a failed IPC, which has its own code above.
  if (l4_msgtag_label(t) < 0)
    return L4SIGMA0_NOFPAGE;
  uint32_t w[5];
  std::memcpy(w, mr().mr, sizeof w);
  return l4h::apply_mapping(w, false) == 0 ? L4SIGMA0_OK : L4SIGMA0_NOFPAGE;
}

int l4sigma0_map_mem(l4_cap_idx_t sigma0, l4_addr_t phys, l4_addr_t virt, l4_addr_t size) {
  return sigma0_map(sigma0, phys, virt, size);
}

int l4sigma0_map_iomem(l4_cap_idx_t sigma0, l4_addr_t phys, l4_addr_t virt, l4_addr_t size, int) {
  return sigma0_map(sigma0, phys, virt, size);
}

int l4sigma0_unmap_mem(l4_cap_idx_t sigma0, l4_addr_t virt, l4_addr_t size) {
  mr().mr[0] = l4h::SIGMA0_UNMAP;
  mr().mr[1] = 0;
  mr().mr[2] = static_cast<uint32_t>(virt);
  mr().mr[3] = static_cast<uint32_t>(size);
  call(sigma0, L4_PROTO_SIGMA0, 4);
  // The range becomes inaccessible instead of a hole, so later accesses fault and no other mapping
  // moves in. The reply from sigma0 is not consulted.
  mmap(reinterpret_cast<void *>(virt & ~0xFFFul), (size + 0xFFF) & ~0xFFFul, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  return 0;
}

} // extern "C"
