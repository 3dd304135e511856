// Host dataspaces, the memory allocator, region managers and sigma0.
#include "services.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace l4h {
namespace {

// A negative label carries an error code; `words` tells the caller how many message registers hold
// the answer.
l4_msgtag_t reply(long label, unsigned words = 0) { return l4_msgtag(label, words, 0, 0); }
unsigned words_of(l4_msgtag_t t) { return l4_msgtag_words(t); }
// Registers are 32 bits wide, so the offset travels in two halves: 0x120003000 becomes 0x20003000
// in w[2] and 1 in w[3].
void mapping_words(uint32_t w[5], uint64_t addr, uint32_t mem_id, uint64_t off, uint64_t size) {
  w[0] = static_cast<uint32_t>(addr);
  w[1] = mem_id;
  w[2] = static_cast<uint32_t>(off);
  w[3] = static_cast<uint32_t>(off >> 32);
  w[4] = static_cast<uint32_t>(size);
}
void put_mapping(l4_utcb_t &u, uint64_t addr, uint32_t mem_id, uint64_t off, uint64_t size) {
  mapping_words(u.mr.mr, addr, mem_id, off, size);
}

} // namespace

// ---- dataspaces and the memory allocator -----------------------------------------------
std::shared_ptr<DataspaceObj> MemAllocObj::make_ds(Kernel &k, uint64_t size, unsigned flags) {
  // The 1 GiB limit is itself page-aligned, so the rounded size stays within it and fits the
  // 32-bit cast for the physical allocator.
  if (size == 0 || size > 0x40000000u)
    return nullptr;
  auto ds = std::make_shared<DataspaceObj>();
  ds->size = round_page(size);
  if (flags & L4RE_MA_CONTINUOUS) {
    auto p = k.phys().alloc(static_cast<uint32_t>(ds->size), kPage);
    if (!p)
      return nullptr;
    ds->contiguous = true;
    ds->phys = *p;
    ds->mem_id = PhysRam::kMemId;
    // The allocator returns a physical address, but the file starts at kPhysBase: address
    // 0x40003000 is file offset 0x3000.
    ds->mem_offset = *p - PhysRam::kPhysBase;
    // Fresh memory reads as zero, as an allocation from the kernel would.
    void *v = mmap(nullptr, ds->size, PROT_READ | PROT_WRITE, MAP_SHARED, k.phys().file().fd(),
                   static_cast<off_t>(ds->mem_offset));
    if (v != MAP_FAILED) {
      std::memset(v, 0, ds->size);
      munmap(v, ds->size);
    }
  } else {
    // Creating a memory file can throw; callers of make_ds expect null instead.
    try {
      ds->file = k.new_mem(ds->size, "l4h-dataspace");
    } catch (...) {
      return nullptr;
    }
    ds->mem_id = ds->file->id();
  }
  return ds;
}

void DataspaceObj::destroy(Kernel &k) {
  // A second destroy must not free the range again: it may belong to another dataspace by then.
  if (_deleted)
    return;
  Kobject::destroy(k);
  if (contiguous)
    k.phys().free(phys);
  else if (file)
    k.drop_mem(file->id());
}

l4_msgtag_t DataspaceObj::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4RE_PROTO_DATASPACE || words_of(tag) < 1)
    return Kobject::invoke(k, caller, u, tag, rights);
  switch (u.mr.mr[0]) {
  case L4RE_DS_OP_STATS:
    // The access reported depends on the capability used for the call, not on the dataspace: the
    // same object reads as writable through one slot and read-only through another.
    u.mr.mr[0] = static_cast<uint32_t>(size);
    u.mr.mr[1] = (rights & L4_CAP_FPAGE_W) ? L4RE_DS_MAP_FLAG_RW : L4RE_DS_MAP_FLAG_RO;
    return reply(0, 2);
  case L4RE_DS_OP_PHYS: {
    uint64_t off = words_of(tag) >= 2 ? u.mr.mr[1] : 0;
    // Only contiguous dataspaces have one physical address. The answer is the address at the
    // offset and the bytes left from there: offset 0x1000 of 0x3000 bytes leaves 0x2000.
    if (!contiguous || off >= size)
      return reply(-L4_EINVAL);
    u.mr.mr[0] = static_cast<uint32_t>(phys + off);
    u.mr.mr[1] = static_cast<uint32_t>(size - off);
    return reply(0, 2);
  }
  case L4RE_DS_OP_CLEAR: {
    uint64_t off = words_of(tag) >= 2 ? u.mr.mr[1] : 0;
    uint64_t len = words_of(tag) >= 3 ? u.mr.mr[2] : size;
    // Clearing from beyond the end succeeds without doing anything. Otherwise the length is cut at
    // the end, so the memset cannot reach a neighbouring dataspace in the shared RAM file: offset
    // 0x2000 and length 0x4000 in 0x3000 bytes clear 0x1000.
    if (off >= size)
      return reply(0);
    len = std::min<uint64_t>(len, size - off);
    int fd = k.mem_fd(mem_id);
    void *v = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(mem_offset + off));
    if (v == MAP_FAILED)
      return reply(-L4_ENOMEM);
    std::memset(v, 0, len);
    munmap(v, len);
    return reply(0);
  }
  }
  return reply(-L4_ENOSYS);
}

// Answers three protocols, told apart by the label: factory requests, the meta protocol and the
// allocator's own. New objects go to the caller through its first receive item.
l4_msgtag_t MemAllocObj::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  auto task = caller.task.lock();
  if (!task)
    return reply(-L4_EINVAL);
  long label = l4_msgtag_label(tag);
  if (label == L4_PROTO_FACTORY) {
    // The cast through int32_t keeps the sign, so a negative protocol number in the 32-bit
    // register still compares equal once widened to long.
    long proto = words_of(tag) >= 1 ? static_cast<int32_t>(u.mr.mr[0]) : 0;
    KobjRef obj;
    // Dataspace creation is left to the kernel's factory, with the words and items of the request
    // unchanged.
    if (proto == L4RE_PROTO_DATASPACE)
      return k.factory->invoke(k, caller, u, l4_msgtag(L4_PROTO_FACTORY, words_of(tag), l4_msgtag_items(tag), 0),
                               rights);
    if (proto == L4RE_PROTO_RM)
      obj = std::make_shared<RmObj>(); // a region map of no task
    else if (proto == L4RE_PROTO_NAMESPACE)
      obj = std::make_shared<Kobject>(Kind::Other);
    else
      return reply(-L4_ENOSYS);
    obj->name = proto == L4RE_PROTO_RM ? "rm" : "namespace";
    // If the capability cannot be placed, `obj` holds the only reference and the new object goes
    // away on return.
    if (!k.give_cap(*task, u, 0, obj, L4_CAP_FPAGE_RWSD))
      return reply(-L4_EINVAL);
    return reply(0);
  }
  if (label == L4_PROTO_META) {
    // Meta protocol: 0 number of interfaces, 1 interface by index, 2 supports.
    uint32_t op = words_of(tag) >= 1 ? u.mr.mr[0] : 0xFFFFFFFF;
    // A request without words has op 0xFFFFFFFF, which matches no case and ends in -L4_ENOSYS.
    if (op == 0) {
      u.mr.mr[0] = 1;
      return reply(0, 1);
    }
    if (op == 1) {
      if (words_of(tag) < 2 || u.mr.mr[1] != 0)
        return reply(-L4_ERANGE);
      u.mr.mr[0] = L4RE_PROTO_MEM_ALLOC;
      return reply(0, 1);
    }
    // The label itself is the answer: 1 for supported, 0 for not.
    if (op == 2)
      return reply(words_of(tag) >= 2 && static_cast<int32_t>(u.mr.mr[1]) == L4RE_PROTO_MEM_ALLOC ? 1 : 0);
    return reply(-L4_ENOSYS);
  }
  if (label != L4RE_PROTO_MEM_ALLOC || words_of(tag) < 1)
    return Kobject::invoke(k, caller, u, tag, rights);
  switch (u.mr.mr[0]) {
  case L4RE_MA_OP_ALLOC: {
    if (words_of(tag) < 3)
      return reply(-L4_EINVAL);
    auto ds = make_ds(k, u.mr.mr[1], u.mr.mr[2]);
    if (!ds)
      return reply(-L4_ENOMEM);
    ds->name = "ds@" + task->name;
    // Dropping the reference alone would not return physical pages to their allocator; destroy
    // does.
    if (!k.give_cap(*task, u, 0, ds, L4_CAP_FPAGE_RWSD)) {
      ds->destroy(k);
      return reply(-L4_EINVAL);
    }
    return reply(0);
  }
  case L4RE_MA_OP_FREE: {
    Slot *s = k.item_slot(*task, u, tag, 0, nullptr);
    if (!s || !s->obj || s->obj->kind() != Kind::Dataspace)
      return reply(-L4_EINVAL);
    // This ends the dataspace for every holder, not just the caller. Slots may still refer to the
    // object, which is why RM_ATTACH checks deleted().
    s->obj->destroy(k);
    return reply(0);
  }
  }
  return reply(-L4_ENOSYS);
}

// ---- region manager ---------------------------------------------------------------------
bool RmObj::resolve(uint64_t addr, uint32_t *mem_id, uint64_t *offset, uint64_t *run) const {
  // upper_bound finds the first region that starts above `addr`, so the one before it is the only
  // candidate. With regions at 0x10000 and 0x20000, address 0x10800 steps back to the first.
  auto it = regions.upper_bound(addr);
  if (it == regions.begin())
    return false;
  --it;
  const Region &r = it->second;
  if (addr >= r.start + r.size)
    return false;
  // Pages are keyed by their offset in the region, not by address. A page that no grant has filled
  // yet resolves to nothing.
  if (r.paged) {
    auto p = r.pages.find((addr - r.start) & ~(kPage - 1));
    if (p == r.pages.end())
      return false;
    *mem_id = p->second.first;
    *offset = p->second.second + (addr & (kPage - 1));
    if (run)
      *run = kPage - (addr & (kPage - 1)); // pages of a paged region are apart
    return true;
  }
  *mem_id = r.mem_id;
  *offset = r.mem_offset + (addr - r.start);
  // The region's memory is one piece, so the run reaches to its end.
  if (run)
    *run = r.start + r.size - addr;
  return true;
}

// Called with the place where a granted page should land; on success the pages resolve to the
// sender's memory from then on.
bool RmObj::receive_grant(uint64_t spot, uint64_t window, const MemGrant &g, uint32_t w[5], uint64_t region_at) {
  spot &= ~(kPage - 1);
  auto it = regions.upper_bound(spot);
  if (it == regions.begin() || g.mem_id == 0) // 0: the sender's page is not shareable memory
    return false;
  --it;
  Region &r = it->second;
  // Only regions of served dataspaces take grants, and `region_at` must lie in the same region as
  // the spot, so that a request for one region cannot fill another.
  if (!r.paged || spot >= r.start + r.size || region_at < r.start || region_at >= r.start + r.size)
    return false;
  // The size is the smallest of grant, window and rest of the region, in whole pages. A grant of
  // 0x5800 counts as 0x5000; with a window of 0x4000 and 0x3000 left in the region, three pages
  // are entered. An entry already there is replaced.
  const uint64_t granted = std::max<uint64_t>(g.size & ~(kPage - 1), kPage);
  const uint64_t room = std::min<uint64_t>(round_page(r.start + r.size) - spot, std::max<uint64_t>(window, kPage));
  const uint64_t size = std::min<uint64_t>(granted, room);
  const uint64_t from = g.offset & ~(kPage - 1);
  for (uint64_t at = 0; at < size; at += kPage)
    r.pages[spot - r.start + at] = {g.mem_id, from + at};
  mapping_words(w, spot, g.mem_id, from, size);
  return true;
}

// The regions changed are those of this object, while the dataspace item is looked up in the
// caller's capability space.
l4_msgtag_t RmObj::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4RE_PROTO_RM || words_of(tag) < 1)
    return Kobject::invoke(k, caller, u, tag, rights);
  auto ctask = caller.task.lock();
  if (!ctask)
    return reply(-L4_EINVAL);
  switch (u.mr.mr[0]) {
  case RM_ATTACH: { // {start, size, flags, offset, align} + ds item
    if (words_of(tag) < 6)
      return reply(-L4_EINVAL);
    uint64_t start = u.mr.mr[1], size = u.mr.mr[2], offset = u.mr.mr[4];
    uint32_t flags = u.mr.mr[3], align = u.mr.mr[5];
    unsigned ds_rights = 0;
    Slot *s = k.item_slot(*ctask, u, tag, 0, &ds_rights);
    if (!s || !s->obj || s->obj->deleted())
      return reply(-L4_ENOENT);
    // A gate stands for a dataspace served by a program. The kernel knows neither its size nor its
    // memory, so the checks against `dsp` are left out for it.
    bool served = s->obj->kind() == Kind::Gate;
    if (!served && s->obj->kind() != Kind::Dataspace)
      return reply(-L4_EINVAL);
    DataspaceObj *dsp = served ? nullptr : static_cast<DataspaceObj *>(s->obj.get());
    // Size 0 means the rest of the dataspace: 0x5000 bytes from offset 0x2000 give 0x3000. It
    // stays 0 for a served one and is refused below.
    if (dsp && size == 0)
      size = dsp->size > offset ? dsp->size - offset : 0;
    size = round_page(size);
    // The offset is compared first so that the subtraction after it cannot wrap.
    if (offset % kPage || size == 0 || (dsp && (offset >= dsp->size || size > dsp->size - offset)))
      return reply(-L4_EINVAL);
    bool arena = false;
    if (flags & L4RE_RM_SEARCH_ADDR) {
      // `align` is a power-of-two exponent: 16 asks for 64 KiB. Values outside 12 to 31 fall back
      // to a page.
      auto a = attach_arena().alloc(size, align >= 12 && align < 32 ? (1ull << align) : kPage);
      if (!a)
        return reply(-L4_ENOMEM);
      start = *a;
      arena = true;
    } else {
      start &= ~(kPage - 1);
      bool in_area = false;
      for (auto &[as, asz] : areas)
        if (start >= as && start + size <= as + asz)
          in_area = true;
      // Inside a reserved area the range is not claimed: the reservation already covers it, and a
      // claim in the arena would fail. `arena` then stays false, so detaching leaves the
      // reservation intact.
      if (!in_area) {
        if (!attach_arena().claim(start, size))
          return reply(-L4_EADDRNOTAVAIL);
        arena = true;
      }
    }
    // Two half-open ranges overlap when each starts before the other ends. A range just taken from
    // the arena is given back before failing, or it would stay in use with no region to free it.
    for (auto &[rs, r] : regions)
      if (start < rs + r.size && rs < start + size) {
        if (arena)
          attach_arena().free(start);
        return reply(-L4_EADDRNOTAVAIL);
      }
    Region r;
    r.start = start;
    r.size = size;
    r.ds_sel = u.mr.mr[words_of(tag) + 1] & L4_CAP_MASK;
    r.ds = s->obj;
    r.from_arena = arena;
    // No mapping words yet: label 1 returns only the start, and the region's pages are entered by
    // receive_grant.
    if (served) {
      r.paged = true;
      regions[start] = r;
      u.mr.mr[0] = static_cast<uint32_t>(start);
      return reply(1, 1);
    }
    r.mem_id = dsp->mem_id;
    r.mem_offset = dsp->mem_offset + offset;
    regions[start] = r;
    put_mapping(u, start, r.mem_id, r.mem_offset, size);
    return reply(0, 5);
  }
  case RM_DETACH: { // {addr, size, flags} -> {result, start, size, ds_sel}
    if (words_of(tag) < 3)
      return reply(-L4_EINVAL);
    // Size 0 counts as one byte, so a bare address finds the region around it. Only the lowest
    // overlapping region is detached, and as a whole, even when the request covers a part of it.
    uint64_t addr = u.mr.mr[1], size = std::max<uint64_t>(u.mr.mr[2], 1);
    for (auto it = regions.begin(); it != regions.end(); ++it) {
      Region &r = it->second;
      if (addr < r.start + r.size && r.start < addr + size) {
        u.mr.mr[0] = L4RE_RM_DETACHED_WHOLE;
        u.mr.mr[1] = static_cast<uint32_t>(r.start);
        u.mr.mr[2] = static_cast<uint32_t>(r.size);
        u.mr.mr[3] = r.ds_sel;
        // Everything needed from `r` is read before the erase, which leaves the reference
        // dangling.
        if (r.from_arena)
          attach_arena().free(r.start);
        regions.erase(it);
        return reply(0, 4);
      }
    }
    return reply(-L4_ENOENT);
  }
  case RM_RESERVE: { // {start, size, flags, align} -> {start}
    if (words_of(tag) < 5)
      return reply(-L4_EINVAL);
    uint64_t start = u.mr.mr[1], size = round_page(u.mr.mr[2]);
    uint32_t flags = u.mr.mr[3], align = u.mr.mr[4];
    if (size == 0)
      return reply(-L4_EINVAL);
    if (flags & L4RE_RM_SEARCH_ADDR) {
      auto a = attach_arena().alloc(size, align >= 12 && align < 32 ? (1ull << align) : kPage);
      if (!a)
        return reply(-L4_ENOMEM);
      start = *a;
    } else {
      start &= ~(kPage - 1);
      // Addresses are answered in 32-bit registers, so the area must end at or below 4 GiB.
      if (start + size > 0x100000000ull)
        return reply(-L4_ERANGE);
      for (auto &[as, asz] : areas)
        if (start < as + asz && as < start + size)
          return reply(-L4_EADDRNOTAVAIL);
      // A range wholly inside the arena is claimed there, which also fails if another task holds
      // part of it. Other ranges are recorded only in this object's `areas`.
      if (attach_arena().contains(start, size) && !attach_arena().claim(start, size))
        return reply(-L4_EADDRNOTAVAIL);
    }
    areas[start] = size;
    u.mr.mr[0] = static_cast<uint32_t>(start);
    u.mr.mr[1] = static_cast<uint32_t>(size);
    return reply(0, 2);
  }
  case RM_FREE_AREA: {
    if (words_of(tag) < 2)
      return reply(-L4_EINVAL);
    // Only the exact start of an area matches; an address in its middle is answered with
    // -L4_ENOENT.
    auto it = areas.find(u.mr.mr[1]);
    if (it == areas.end())
      return reply(-L4_ENOENT);
    // The same test as in RM_RESERVE tells whether the arena holds the range.
    if (attach_arena().contains(it->first, it->second))
      attach_arena().free(it->first);
    u.mr.mr[0] = static_cast<uint32_t>(it->first);
    u.mr.mr[1] = static_cast<uint32_t>(it->second);
    areas.erase(it);
    return reply(0, 2);
  }
  }
  return reply(-L4_ENOSYS);
}

// ---- sigma0 ------------------------------------------------------------------------------
l4_msgtag_t Sigma0Obj::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4_PROTO_SIGMA0 || words_of(tag) < 4)
    return Kobject::invoke(k, caller, u, tag, rights);
  uint64_t phys = u.mr.mr[1] & ~(kPage - 1);
  uint64_t virt = u.mr.mr[2] & ~(kPage - 1);
  // Rounding the address down adds the bytes skipped in the first page to the size: 0x1000 bytes
  // from 0x40001800 become 0x1800 and round up to two pages from 0x40001000.
  uint64_t size = round_page(u.mr.mr[3] + (u.mr.mr[1] & (kPage - 1)));
  if (u.mr.mr[0] == SIGMA0_MAP) {
    if (!PhysRam::contains(phys, size) || size == 0)
      return reply(-L4_ERANGE);
    auto task = caller.task.lock();
    Slot *rs = task ? k.lookup(*task, L4_BASE_RM_CAP) : nullptr;
    // The mapping is also entered in the caller's region map, so that resolve can find the memory
    // behind it. `from_arena` stays false, as the address was chosen by the caller and not taken
    // from the arena. Without a region map the caller still gets its mapping words.
    if (rs && rs->obj && rs->obj->kind() == Kind::Rm) {
      Region r;
      r.start = virt;
      r.size = size;
      r.mem_id = PhysRam::kMemId;
      r.mem_offset = phys - PhysRam::kPhysBase;
      static_cast<RmObj &>(*rs->obj).regions[virt] = r;
    }
    put_mapping(u, virt, PhysRam::kMemId, phys - PhysRam::kPhysBase, size);
    return reply(0, 5);
  }
  // Removes the region that starts exactly at the page of `virt`; the answer is success even if
  // there was none.
  if (u.mr.mr[0] == SIGMA0_UNMAP) {
    auto task = caller.task.lock();
    Slot *rs = task ? k.lookup(*task, L4_BASE_RM_CAP) : nullptr;
    if (rs && rs->obj && rs->obj->kind() == Kind::Rm)
      static_cast<RmObj &>(*rs->obj).regions.erase(virt);
    return reply(0);
  }
  return reply(-L4_ENOSYS);
}

} // namespace l4h
