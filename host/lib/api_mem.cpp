// Memory allocator, dataspaces and the region manager.
#include <l4host/hooks.h>
#include <l4host/l4re_cxx.h>
#include <l4host/sigma0.h>
#include <sys/mman.h>

#include <cstring>

#include "api_util.h"
#include "kernel/services.h"

using namespace l4h::api;

extern "C" {

// Allocates, frees and queries dataspaces and manages where they appear in the address space.
// Attach, detach and reserve work in two halves: a request to the region manager in the caller's
// message registers, then host mappings that bring this process in line with the reply. When the
// host half of an attach or a reservation fails, the region manager is told to undo its own half.
// Registers hold 32 bits, so attach and reserve check that addresses and sizes fit. Variants
// without a server argument take the capability from the environment.
long l4re_ma_alloc_srv(l4_cap_idx_t srv, long size, l4_cap_idx_t mem, unsigned long flags) {
  if (size <= 0 || size > 0x7FFFFFFFL)
    return -L4_EINVAL;
  mr().mr[0] = L4RE_MA_OP_ALLOC;
  mr().mr[1] = static_cast<uint32_t>(size);
  mr().mr[2] = static_cast<uint32_t>(flags);
  l4_buf_regs_t &br = l4h::ctx().utcb.br;
  br.bdr = 0;
  br.br[0] = mem | L4_RCV_ITEM_SINGLE_CAP;
  br.br[1] = 0;
  return result(call(srv, L4RE_PROTO_MEM_ALLOC, 3));
}

long l4re_ma_free_srv(l4_cap_idx_t srv, l4_cap_idx_t mem) {
  mr().mr[0] = L4RE_MA_OP_FREE;
  put_item(1, mem, L4_CAP_FPAGE_RWSD);
  return result(call(srv, L4RE_PROTO_MEM_ALLOC, 1, 1));
}

long l4re_ma_alloc(long size, l4_cap_idx_t mem, unsigned long flags) {
  return l4re_ma_alloc_srv(l4re_env()->mem_alloc, size, mem, flags);
}

long l4re_ma_free(l4_cap_idx_t mem) { return l4re_ma_free_srv(l4re_env()->mem_alloc, mem); }

long l4re_ds_size(l4_cap_idx_t ds) {
  mr().mr[0] = L4RE_DS_OP_STATS;
  long r = result(call(ds, L4RE_PROTO_DATASPACE, 1));
  if (r < 0)
    return r;
  // The reply label is only the status; the size itself comes back in register 0.
  return static_cast<long>(mr().mr[0]);
}

int l4re_ds_phys(l4_cap_idx_t ds, l4_addr_t offset, l4_addr_t *phys_addr, l4_size_t *phys_size) {
  mr().mr[0] = L4RE_DS_OP_PHYS;
  mr().mr[1] = static_cast<uint32_t>(offset);
  long r = result(call(ds, L4RE_PROTO_DATASPACE, 2));
  if (r < 0)
    return static_cast<int>(r);
  // Both outputs are optional, and neither is written on failure.
  if (phys_addr)
    *phys_addr = mr().mr[0];
  if (phys_size)
    *phys_size = mr().mr[1];
  return 0;
}

static int rm_detach(l4_cap_idx_t rm, l4_addr_t addr, unsigned long size, l4_cap_idx_t *mem);

// The smallest power-of-two window, a page at least, that covers `len`
// (the kernel ends it at the region's end).
static unsigned window_order(unsigned long len) {
  // A length of 0x5000 gives order 15: 0x4000 is too small and 0x8000 covers it. The search stops
  // at order 31.
  unsigned order = 12;
  while (order < 31 && (1ul << order) < len)
    ++order;
  return order;
}

// Pages in a dataspace served by a program: map requests (the dataspace
// protocol) from the first page not yet mapped, each with a memory receive
// window over the rest of the region; the kernel enters as much of each
// answer as the server granted (a flexpage of many pages is one request)
// and hands back the mapping words. The blocks of one memory file cost one
// descriptor fetch.
static int attach_served(l4_cap_idx_t rm, void **start, uint32_t base, unsigned long size, unsigned long flags,
                         l4_cap_idx_t mem, l4_addr_t offs) {
  // Rounded up to whole pages, as the loop advances by page-sized mappings: 0x1001 becomes 0x2000.
  unsigned long len = (size + 0xFFF) & ~0xFFFul;
  const unsigned rights = (flags & L4RE_RM_READ_ONLY) ? L4_FPAGE_RO : L4_FPAGE_RW;
  l4h::HeldMemFile held;
  for (unsigned long off = 0; off < len;) {
    mr().mr[0] = L4RE_DS_OP_MAP;
    mr().mr[1] = static_cast<uint32_t>(offs + off);
    mr().mr[2] = static_cast<uint32_t>(base + off);
    mr().mr[3] = (flags & L4RE_RM_READ_ONLY) ? L4RE_DS_MAP_FLAG_RO : L4RE_DS_MAP_FLAG_RW;
    l4_utcb_t &u = l4h::ctx().utcb;
    u.br.bdr = 0;
    u.br.br[0] = L4_ITEM_MAP;
    u.br.br[1] = l4_fpage(base + off, window_order(len - off), rights).raw;
    u.br.br[2] = 0;
    l4_msgtag_t t = call(mem, L4RE_PROTO_DATASPACE, 4);
    // Clears the receive window. Left set, it would stay on offer in the thread's later calls and
    // keep them off the direct channels, which refuse calls with receive items.
    u.br.br[0] = 0;
    long r = result(t);
    // A server that reports success but sends no item has granted nothing, so this counts as a
    // fault.
    if (r == 0 && l4_msgtag_items(t) == 0)
      r = -L4_EFAULT;
    uint32_t w[5] = {};
    if (r == 0) {
      std::memcpy(w, u.mapped, sizeof w);
      // w[0] is the mapped address and w[4] the length. A zero length would keep the loop on the
      // same offset forever, and a partial page or another address would break the sequence of
      // pages.
      if (w[4] == 0 || (w[4] & 0xFFF) != 0 || w[0] != base + off)
        r = -L4_EFAULT;
    }
    if (r == 0)
      r = l4h::apply_mapping(w, (flags & L4RE_RM_READ_ONLY) != 0, &held);
    if (r != 0) {
      // Takes the whole attach back, including the pages entered in earlier rounds. A positive r
      // is no valid answer here and becomes -L4_EFAULT.
      rm_detach(rm, base, 1, nullptr);
      return static_cast<int>(r < 0 ? r : -L4_EFAULT);
    }
    off += w[4];
  }
  *start = reinterpret_cast<void *>(static_cast<uintptr_t>(base));
  return 0;
}

int l4re_rm_attach_srv(l4_cap_idx_t rm, void **start, unsigned long size, unsigned long flags, l4_cap_idx_t mem,
                       l4_addr_t offs, unsigned char align) {
  if (!start)
    return -L4_EINVAL;
  // *start is both the wanted address on entry and the chosen one on return; it is written only on
  // success.
  uint64_t want = reinterpret_cast<uint64_t>(*start);
  if (!low_address(want) || !low_address(size) || !low_address(offs))
    return -L4_ERANGE;
  // Size 0 means the rest of the dataspace: with 0x5000 bytes and offset 0x1000, 0x4000 are
  // attached. An offset at or past the end is refused, which also keeps the subtraction from
  // wrapping.
  if (size == 0) {
    long ds_size = l4re_ds_size(mem);
    if (ds_size < 0)
      return static_cast<int>(ds_size);
    if (static_cast<unsigned long>(ds_size) <= offs)
      return -L4_EINVAL;
    size = static_cast<unsigned long>(ds_size) - offs;
  }
  mr().mr[0] = l4h::RM_ATTACH;
  mr().mr[1] = static_cast<uint32_t>(want);
  mr().mr[2] = static_cast<uint32_t>(size);
  mr().mr[3] = static_cast<uint32_t>(flags);
  mr().mr[4] = static_cast<uint32_t>(offs);
  mr().mr[5] = align;
  put_item(6, mem, L4_CAP_FPAGE_RWS);
  long r = result(call(rm, L4RE_PROTO_RM, 6, 1));
  if (r < 0)
    return static_cast<int>(r);
  if (r == 1) // served by a program: page it in
    return attach_served(rm, start, mr().mr[0], size, flags, mem, offs);
  uint32_t w[5];
  // Copied out because the failure path below overwrites the registers and still needs the address
  // in w[0].
  std::memcpy(w, mr().mr, sizeof w);
  int m = l4h::apply_mapping(w, (flags & L4RE_RM_READ_ONLY) != 0);
  if (m < 0) {
    // The region manager already holds the region, so it must be detached or the range would stay
    // taken with nothing mapped.
    mr().mr[0] = l4h::RM_DETACH;
    mr().mr[1] = w[0];
    mr().mr[2] = 1;
    mr().mr[3] = 0;
    call(rm, L4RE_PROTO_RM, 4);
    return m;
  }
  *start = reinterpret_cast<void *>(static_cast<uintptr_t>(w[0]));
  return 0;
}

int l4re_rm_attach(void **start, unsigned long size, unsigned long flags, l4_cap_idx_t mem, l4_addr_t offs,
                   unsigned char align) {
  return l4re_rm_attach_srv(l4re_env()->rm, start, size, flags, mem, offs, align);
}

static int rm_detach(l4_cap_idx_t rm, l4_addr_t addr, unsigned long size, l4_cap_idx_t *mem) {
  mr().mr[0] = l4h::RM_DETACH;
  mr().mr[1] = static_cast<uint32_t>(addr);
  mr().mr[2] = static_cast<uint32_t>(size);
  mr().mr[3] = 0;
  long r = result(call(rm, L4RE_PROTO_RM, 4));
  if (r < 0)
    return static_cast<int>(r);
  // The reply gives the range to clear, which can be larger than the size asked for; callers here
  // often pass just 1.
  uint64_t start = mr().mr[1], len = mr().mr[2];
  if (mem)
    *mem = mr().mr[3];
  int res = static_cast<int>(mr().mr[0]);
  // Keep the range inaccessible rather than unmapped when it lies in one of
  // this process's reservations.
  void *p = reinterpret_cast<void *>(start);
  // A plain munmap would leave a hole inside the reservation that any later mmap in the process
  // could take. MAP_FIXED swaps the pages in one step.
  if (l4h::in_reservation(start, len))
    mmap(p, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  else
    munmap(p, len);
  return res;
}

int l4re_rm_detach_srv(l4_cap_idx_t rm, l4_addr_t addr, l4_cap_idx_t *mem, l4_cap_idx_t) {
  return rm_detach(rm, addr, 1, mem);
}

int l4re_rm_detach(void *addr) { return rm_detach(l4re_env()->rm, reinterpret_cast<l4_addr_t>(addr), 1, nullptr); }

int l4re_rm_reserve_area(l4_addr_t *start, unsigned long size, unsigned flags, unsigned char align) {
  if (!start || !low_address(*start) || !low_address(size))
    return -L4_ERANGE;
  mr().mr[0] = l4h::RM_RESERVE;
  mr().mr[1] = static_cast<uint32_t>(*start);
  mr().mr[2] = static_cast<uint32_t>(size);
  mr().mr[3] = flags;
  mr().mr[4] = align;
  long r = result(call(l4re_env()->rm, L4RE_PROTO_RM, 5));
  if (r < 0)
    return static_cast<int>(r);
  uint64_t s = mr().mr[0], len = mr().mr[1];
  // MAP_FIXED_NOREPLACE fails instead of overwriting an existing mapping. Kernels that do not know
  // the flag take the address as a hint and may map elsewhere, hence the comparison with s.
  void *p = mmap(reinterpret_cast<void *>(s), len, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != s) {
    if (p != MAP_FAILED)
      munmap(p, len);
    // The host range is taken, so the area goes back to the region manager before the error is
    // returned.
    mr().mr[0] = l4h::RM_FREE_AREA;
    mr().mr[1] = static_cast<uint32_t>(s);
    call(l4re_env()->rm, L4RE_PROTO_RM, 2);
    return -L4_EADDRNOTAVAIL;
  }
  // Noted only once both halves succeeded; rm_detach relies on it to choose between PROT_NONE and
  // unmapping.
  l4h::note_reservation(s, len);
  *start = s;
  return 0;
}

int l4re_rm_free_area(l4_addr_t addr) {
  mr().mr[0] = l4h::RM_FREE_AREA;
  mr().mr[1] = static_cast<uint32_t>(addr);
  long r = result(call(l4re_env()->rm, L4RE_PROTO_RM, 2));
  if (r < 0)
    return static_cast<int>(r);
  uint64_t s = mr().mr[0], len = mr().mr[1];
  // Dropped before the unmap, so that a detach running meanwhile does not treat the freed range as
  // still reserved.
  l4h::drop_reservation(s);
  munmap(reinterpret_cast<void *>(s), len);
  return 0;
}

} // extern "C"

namespace L4Re {

long Dataspace::clear(l4_addr_t offset, unsigned long size) const {
  mr().mr[0] = L4RE_DS_OP_CLEAR;
  mr().mr[1] = static_cast<uint32_t>(offset);
  mr().mr[2] = static_cast<uint32_t>(size);
  return result(call(_c, L4RE_PROTO_DATASPACE, 3));
}

int Rm::detach(l4_addr_t addr, unsigned long size, L4::Cap<Dataspace> *mem, L4::Cap<L4::Task> const &,
               unsigned) const {
  l4_cap_idx_t ds = L4_INVALID_CAP;
  int r = rm_detach(_c, addr, size, &ds);
  // On failure the caller's capability keeps its value.
  if (mem && r >= 0)
    *mem = L4::Cap<Dataspace>(ds);
  return r;
}

long Rm::reserve_area(l4_addr_t *start, unsigned long size, unsigned flags, unsigned char align) const {
  return l4re_rm_reserve_area(start, size, flags, align);
}

long Rm::free_area(l4_addr_t addr) const { return l4re_rm_free_area(addr); }

} // namespace L4Re
