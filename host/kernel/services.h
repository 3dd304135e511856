// Kernel-native service objects: factory, scheduler, ICU, memory allocator,
// host dataspaces, per-task region managers and sigma0.
#pragma once

#include "kernel.h"

namespace l4h {

class Factory : public Kobject {
public:
  Factory() : Kobject(Kind::Factory) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
};

class SchedulerObj : public Kobject {
public:
  SchedulerObj() : Kobject(Kind::Scheduler) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  unsigned hotplug_binds = 0;
};

class IcuObj : public Kobject {
public:
  IcuObj() : Kobject(Kind::Icu) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
};

// A dataspace backed by a memory file (or by physical RAM when contiguous).
class DataspaceObj : public Kobject {
public:
  DataspaceObj() : Kobject(Kind::Dataspace) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  void destroy(Kernel &k) override;
  std::shared_ptr<MemFile> file; // null when backed by physical RAM
  uint32_t mem_id = 0;
  uint64_t mem_offset = 0;
  uint64_t size = 0;
  bool contiguous = false;
  uint32_t phys = 0;
};

class MemAllocObj : public Kobject {
public:
  MemAllocObj() : Kobject(Kind::MemAlloc) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  // Creates a dataspace (flags: L4RE_MA_*); null when out of memory.
  static std::shared_ptr<DataspaceObj> make_ds(Kernel &k, uint64_t size, unsigned flags);
};

// One region of a task's address space.
struct Region {
  uint64_t start = 0, size = 0;
  uint32_t mem_id = 0;
  uint64_t mem_offset = 0;
  l4_cap_idx_t ds_sel = L4_INVALID_CAP;
  std::weak_ptr<Kobject> ds;
  bool from_arena = false;
  // A dataspace served by a program: pages mapped one by one.
  bool paged = false;
  std::map<uint64_t, std::pair<uint32_t, uint64_t>> pages; // offset -> memory
};

// Memory behind a memory item: the sender's page resolved to a memory file
// and offset. `size` bytes from there are the sender's, in that one memory
// file (a multi-page flexpage is granted as far as the sender's memory runs
// on).
struct MemGrant {
  uint32_t mem_id;
  uint64_t offset;
  uint64_t size;
};

class RmObj : public Kobject {
public:
  RmObj() : Kobject(Kind::Rm) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  std::weak_ptr<Task> task;
  std::map<uint64_t, Region> regions; // by start
  std::map<uint64_t, uint64_t> areas; // reserved areas: start -> size
  // The memory behind an address of this task, if any.
  bool resolve(uint64_t addr, uint32_t *mem_id, uint64_t *offset, uint64_t *run = nullptr) const;
  // Memory granted into a receive window at `spot` (a page of a region
  // attached from a served dataspace, the one that holds `region_at`): as
  // much of the grant as the window and the region hold from the spot on,
  // a page at least, becomes the region's. Fills the mapping words {addr,
  // mem_id, offset lo, offset hi, size}; false when the spot is in no such
  // region, or in another one.
  bool receive_grant(uint64_t spot, uint64_t window, const MemGrant &g, uint32_t w[5], uint64_t region_at);
};

class Sigma0Obj : public Kobject {
public:
  Sigma0Obj() : Kobject(Kind::Sigma0) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
};

// Request opcodes of the region manager (label L4RE_PROTO_RM) and sigma0
// (label L4_PROTO_SIGMA0). Replies that map memory carry the mapping words
// {addr, mem_id, offset lo, offset hi, size}.
// An attach of a served dataspace answers label 1 {start}: the client then
// asks the server for the pages (dataspace protocol, map) with a memory
// receive window in its buffer registers; the kernel enters what each
// answer grants into the region as it delivers it (RmObj::receive_grant).
enum RmOp : uint32_t { RM_ATTACH = 0, RM_DETACH = 1, RM_RESERVE = 2, RM_FREE_AREA = 3 };
enum Sigma0Op : uint32_t { SIGMA0_MAP = 0, SIGMA0_UNMAP = 1 };

} // namespace l4h
