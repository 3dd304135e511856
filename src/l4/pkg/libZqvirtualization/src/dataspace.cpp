// Dataspaces of the virtualization library: attach, allocate, release.
#include "vmbridge/dataspace.h"

#include "cap_slots.h"
#include "vm_log.h"
#include "vmbridge/device.h"

namespace {

// Gives callers memory in three ways: attaching a dataspace they already hold, allocating and
// attaching a new one, or serving their own memory to others through a gate. tvm_create_ds picks
// the way from its flags, and tvm_ds_ctrl undoes it. Addresses travel as 32-bit words, so an
// attachment above that range is taken back.
constexpr const char *kFile = "vesk_tvm";
constexpr unsigned char kPageAlign = 12;

const L4Re::Env *env() { return L4Re::Env::env(); }

bool fits_u32(l4_addr_t a) { return (static_cast<uint64_t>(a) >> 32) == 0; }

// Attaches the whole dataspace; 0 and the address, or the negative error.
long attach_whole(uint32_t cap, long size, l4_addr_t *start) {
  *start = 0;
  long r = env()->rm()->attach(start, static_cast<unsigned long>(size), L4Re::Rm::Search_addr,
                               L4::Cap<L4Re::Dataspace>(cap), 0, kPageAlign);
  if (r >= 0 && !fits_u32(*start)) {
    // The address must fit the caller's 32-bit word.
    L4::Cap<L4Re::Dataspace> ds;
    // Detach_keep leaves the dataspace itself alone, so what happens to its capability stays the
    // caller's decision.
    env()->rm()->detach(*start, 1, &ds, env()->task(), L4Re::Rm::Detach_keep);
    r = -L4_EADDRNOTAVAIL;
  }
  return r;
}

int attach(uint32_t *cap, uint32_t *addr, uint32_t *size) {
  if (tvm_lookup(*cap, 0) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  INVALID DATASPACE CAP \n");
    return -3;
  }
  const long ds_size = l4re_ds_size(*cap);
  l4_addr_t start = 0;
  // An empty dataspace has nothing to attach and becomes -L4_EINVAL; a negative size is already an
  // error code and is passed on.
  const long r = ds_size <= 0 ? (ds_size < 0 ? ds_size : -L4_EINVAL) : attach_whole(*cap, ds_size, &start);
  if (r < 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  Attaching data space: %s \n", l4sys_errtostr(r));
    // The slot still holds the dataspace: revoke before returning it, or the
    // next allocation would hand out a live slot.
    vmbridge::revoke_slot(*cap);
    return -7;
  }
  *addr = static_cast<uint32_t>(start);
  *size = static_cast<uint32_t>(ds_size);
  return 0;
}

// Outputs are written only on success, so after a failure the caller's capability and address are
// unchanged.
int allocate(uint32_t *cap, uint32_t *addr, uint32_t size) {
  const char *fn = "create_dataspace";
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  int result = 0;
  l4_addr_t start = 0;
  if (long err = l4re_ma_alloc_srv(env()->mem_alloc().cap(), size, slot, 0); err < 0) {
    VM_LOGE_FN(kFile, fn, "[%s:%d/%s]  Alloc memory fail !  \n");
    result = -7;
  } else {
    if (l4_is_invalid_cap(slot))
      VM_LOGE_FN(kFile, fn, "[%s:%d/%s]  INVALID DATASPACE CAP \n");
    if (long r = attach_whole(slot, size, &start); r < 0) {
      VM_LOGE_FN(kFile, fn, "[%s:%d/%s]  Attaching data space fail:error(%d) \n", static_cast<int>(r));
      // The memory goes back to the allocator while the slot still names it; the revoke below then
      // empties the slot.
      l4re_ma_free_srv(env()->mem_alloc().cap(), slot);
      result = -7;
    }
  }
  if (result != 0) {
    vmbridge::revoke_slot(slot);
    VM_LOGE_FN(kFile, fn, "[%s:%d/%s]Create ds fail  \n");
    return result;
  }
  *addr = static_cast<uint32_t>(start);
  *cap = slot;
  return 0;
}

// Here addr and size are inputs describing the caller's own memory. Nothing is attached, and the
// gate takes the place of a dataspace capability.
int serve_own(uint32_t *cap, uint32_t *addr, uint32_t *size) {
  uint32_t gate = L4_INVALID_CAP;
  if (create_memds(*addr, *size, 0, &gate) == 0 && l4_is_valid_cap(gate)) {
    *cap = gate;
    return 0;
  }
  VM_LOGE_FN(kFile, "create_memds_with_addr", "[%s:%d/%s]create_memds error\n\n");
  VM_LOGE(kFile, "[%s:%d/%s]Create ds fail  \n");
  return -7;
}

// Detaches the region containing addr; 0 and its dataspace, or < 0.
int detach_region(uint32_t addr, l4_cap_idx_t *ds) {
  L4::Cap<L4Re::Dataspace> out;
  const int r = env()->rm()->detach(addr, 1, &out, env()->task(), L4Re::Rm::Detach_keep);
  *ds = out.cap();
  // Non-negative detach results are folded into 0, because the callers treat everything else as
  // failure.
  return r < 0 ? r : 0;
}

} // namespace

extern "C" int tvm_create_ds(uint32_t *cap, uint32_t, uint32_t *addr, uint32_t *size, uint8_t flags) {
  if (cap == nullptr || addr == nullptr || size == nullptr)
    return TVM_ERR_PARAM;
  // Without TVM_DS_NEW the capability is an input and size an output; with it, size is an input
  // and the capability an output.
  if ((flags & TVM_DS_NEW) == 0)
    return attach(cap, addr, size);
  if ((flags & TVM_DS_OWN_MEMORY) != 0)
    return serve_own(cap, addr, size);
  return allocate(cap, addr, *size);
}

extern "C" int tvm_ds_ctrl(uint32_t cap, uint32_t addr, int mode) {
  if (addr == 0)
    return TVM_ERR_PARAM;
  l4_cap_idx_t ds = L4_INVALID_CAP;
  if (mode != 0) {
    uint32_t gate = cap;
    // The capability is first tried as a gate made by create_memds. Any failure there, such as a
    // gate not in the list, leads on to the path for allocated memory.
    if (destory_memds(&gate) == 0) {
      vmbridge::revoke_slot(cap);
      return 0;
    }
    if (detach_region(addr, &ds) != 0) {
      VM_LOGE_FN(kFile, "_destroy_dataspace", "[%s:%d/%s]  Detach error \n");
      VM_LOGE(kFile, "[%s:%d/%s]destory dataspace fail  \n");
      return -3;
    }
    // The capability freed is the one the region map reported for addr, not the cap argument.
    if (l4re_ma_free_srv(env()->mem_alloc().cap(), ds) < 0) {
      VM_LOGE_FN(kFile, "_destroy_dataspace", "[%s:%d/%s]  Mem free is error \n");
      VM_LOGE(kFile, "[%s:%d/%s]destory dataspace fail  \n");
      return -3;
    }
    vmbridge::revoke_slot(ds);
    return 0;
  }
  // Mode 0 drops a reference only: the region is detached and the slot revoked, but the memory is
  // not handed back to the allocator.
  if (detach_region(addr, &ds) != 0) {
    VM_LOGE_FN(kFile, "_destroy_reference_dataspace", "[%s:%d/%s]  Detach is error \n");
    VM_LOGE(kFile, "[%s:%d/%s]destory reference dataspace fail  \n");
    return -3;
  }
  vmbridge::revoke_slot(ds);
  return 0;
}
