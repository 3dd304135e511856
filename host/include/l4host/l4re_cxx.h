// L4Re C++ interfaces: Env, the slot allocator, Mem_alloc, Dataspace, Rm.
#ifndef L4HOST_L4RE_CXX_H
#define L4HOST_L4RE_CXX_H

#include <cstring>

#include "cap.h"
#include "l4re.h"

namespace L4Re {

// Each wrapper class here inherits the constructors of L4::Kobject and forwards its inline calls
// to the C functions of l4re.h with its own selector as the first argument. The enums repeat the C
// constants, so flags pass through without translation and the two sets have to stay equal.
class Dataspace : public L4::Kobject {
public:
  using L4::Kobject::Kobject;
  enum Map_flags { Map_ro = 0, Map_rw = 1 };
  long size() const { return l4re_ds_size(_c); }
  long phys(l4_addr_t offset, l4_addr_t &phys_addr, l4_size_t &phys_size) const {
    return l4re_ds_phys(_c, offset, &phys_addr, &phys_size);
  }
  long clear(l4_addr_t offset, unsigned long size) const;
};

class Mem_alloc : public L4::Kobject {
public:
  using L4::Kobject::Kobject;
  enum Mem_alloc_flags { Continuous = L4RE_MA_CONTINUOUS, Pinned = L4RE_MA_PINNED, Super_pages = L4RE_MA_SUPER_PAGES };
  // The caller supplies the slot in mem, for example one from Util::cap_alloc, and the new
  // dataspace is mapped into it. The result is that of the C call, so a failure has to be checked
  // before mem is used.
  long alloc(unsigned long size, L4::Cap<Dataspace> const &mem, unsigned long flags = 0, unsigned long align = 0) const {
    (void)align;
    return l4re_ma_alloc_srv(_c, (long)size, mem.cap(), flags);
  }
  long free(L4::Cap<Dataspace> const &mem) const { return l4re_ma_free_srv(_c, mem.cap()); }
};

class Rm : public L4::Kobject {
public:
  using L4::Kobject::Kobject;
  enum Attach_flags {
    Read_only = L4RE_RM_READ_ONLY,
    Reserved = L4RE_RM_RESERVED,
    Search_addr = L4RE_RM_SEARCH_ADDR,
    In_area = L4RE_RM_IN_AREA,
    Eager_map = L4RE_RM_EAGER_MAP
  };
  enum Detach_flags { Detach_free = L4RE_RM_DETACH_FREE, Detach_keep = L4RE_RM_DETACH_KEEP };
  // These name the non-negative results of the C detach. L4RE_RM_DETACHED_TAIL (3) has no
  // enumerator here, so a switch over the result needs a default case.
  enum Detach_result {
    Detached_ds = L4RE_RM_DETACHED_WHOLE,
    Split_ds = L4RE_RM_DETACHED_SPLIT,
    Kept_ds = L4RE_RM_DETACHED_FRONT
  };

  long attach(l4_addr_t *start, unsigned long size, unsigned long flags, L4::Cap<Dataspace> const &mem,
              l4_addr_t offs = 0, unsigned char align = 12) const {
    // The C call takes a void **, so the address travels through a local that the call may change.
    // It is copied back whatever r is, so *start is only meaningful after r has been checked.
    void *p = reinterpret_cast<void *>(*start);
    int r = l4re_rm_attach_srv(_c, &p, size, flags, mem.cap(), offs, align);
    *start = reinterpret_cast<l4_addr_t>(p);
    return r;
  }
  // Typed-pointer form of attach. An l4_addr_t * argument cannot match T **, so integer addresses
  // still pick the overload above.
  template <typename T>
  long attach(T **start, unsigned long size, unsigned long flags, L4::Cap<Dataspace> const &mem, l4_addr_t offs = 0,
              unsigned char align = 12) const {
    void *p = *start;
    int r = l4re_rm_attach_srv(_c, &p, size, flags, mem.cap(), offs, align);
    *start = static_cast<T *>(p);
    return r;
  }
  // Removes the region(s) overlapping [addr, addr + size); 0 when the whole
  // region went, with its dataspace in *mem.
  int detach(l4_addr_t addr, unsigned long size, L4::Cap<Dataspace> *mem, L4::Cap<L4::Task> const &task,
             unsigned flags = 0) const;
  int detach(void *addr, L4::Cap<Dataspace> *mem) const {
    // A size of 1 selects just the region that contains addr, and the task is the caller's own.
    return detach(reinterpret_cast<l4_addr_t>(addr), 1, mem, L4::Cap<L4::Task>(L4_BASE_TASK_CAP));
  }
  long reserve_area(l4_addr_t *start, unsigned long size, unsigned flags = 0, unsigned char align = 0) const;
  long free_area(l4_addr_t addr) const;
};

class Env {
public:
  // The cast relies on _e being the only data member and on Env having no virtual functions, so
  // that an Env and its l4re_env_t share one address. A virtual function or a field before _e
  // would shift every accessor.
  static Env const *env() { return reinterpret_cast<Env const *>(l4re_env()); }
  L4::Cap<L4::Task> task() const { return L4::Cap<L4::Task>(_e.task); }
  L4::Cap<L4::Factory> factory() const { return L4::Cap<L4::Factory>(_e.factory); }
  L4::Cap<L4::Thread> main_thread() const { return L4::Cap<L4::Thread>(_e.main_thread); }
  L4::Cap<L4::Scheduler> scheduler() const { return L4::Cap<L4::Scheduler>(_e.scheduler); }
  L4::Cap<L4::Icu> icu() const { return L4::Cap<L4::Icu>(_e.icu); }
  L4::Cap<Mem_alloc> mem_alloc() const { return L4::Cap<Mem_alloc>(_e.mem_alloc); }
  L4::Cap<Rm> rm() const { return L4::Cap<Rm>(_e.rm); }
  L4::Cap<void> log() const { return L4::Cap<void>(_e.log); }
  L4::Cap<void> parent() const { return L4::Cap<void>(_e.parent); }
  l4_cap_idx_t first_free_cap() const { return _e.first_free_cap; }
  l4re_env_cap_entry_t const *initial_caps() const { return _e.caps; }
  // The initial-table entry for a name of up to 16 characters, or null.
  l4re_env_cap_entry_t const *get(char const *name, unsigned len) const {
    // A longer name cannot be in the table, and the check also keeps c->name[len] below within the
    // array.
    if (len > sizeof(_e.caps->name))
      return nullptr;
    // Comparing len characters alone would accept a prefix, so the next character must be 0: "log"
    // (len 3) does not match "log2", whose name[3] is '2'. At len 16 the name fills the field
    // without a terminator, and the short-circuit avoids reading name[16]. A null table yields no
    // match.
    for (l4re_env_cap_entry_t const *c = _e.caps; c && c->flags != L4RE_ENV_CAP_END; ++c)
      if (std::strncmp(c->name, name, len) == 0 && (len == sizeof(c->name) || c->name[len] == 0))
        return c;
    return nullptr;
  }
  // T is the caller's claim about the object; nothing here checks it against the table entry.
  template <typename T> L4::Cap<T> get_cap(char const *name) const {
    l4re_env_cap_entry_t const *c = get(name, (unsigned)std::strlen(name));
    return c ? L4::Cap<T>(c->cap) : L4::Cap<T>::invalid();
  }

private:
  l4re_env_t _e;
};

namespace Util {

// The program's capability-slot allocator: a bitmap over the slot range with
// a search hint. Exhausted: alloc gives the invalid selector.
class Cap_alloc {
public:
  template <typename T = void> L4::Cap<T> alloc() const { return L4::Cap<T>(l4re_util_cap_alloc()); }
  template <typename T> void free(L4::Cap<T> const &c) const { l4re_util_cap_free(c.cap()); }
  void free(l4_cap_idx_t c) const { l4re_util_cap_free(c); }
};
// The object holds no state: the slot bitmap sits behind the C functions, which is why const
// methods can allocate and free.
inline constexpr Cap_alloc cap_alloc{};

} // namespace Util
} // namespace L4Re

#endif
