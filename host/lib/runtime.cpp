// Program and thread contexts, the in-process port, and the choice of port
// at program start.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "broker_client.h"
#include "port.h"

namespace l4h {
namespace {

class LocalPort final : public Port {
public:
  // The UTCB argument goes unused because bind_thread_local already gave the kernel this thread's
  // UTCB in create_thread.
  l4_msgtag_t ipc(const IpcArgs &a, l4_utcb_t *, l4_umword_t *label) override {
    return Kernel::instance().ipc(*ctx().kthread, a, label);
  }
  int mem_fd(uint32_t id) override { return Kernel::instance().mem_fd(id); }
  int open_mem(uint32_t id) override {
    auto f = Kernel::instance().mem_file(id);
    // A duplicate gives the caller a descriptor of its own to close, leaving the kernel's open.
    return f ? ::fcntl(f->fd(), F_DUPFD_CLOEXEC, 0) : -1;
  }
};

LocalPort &local_port() {
  static LocalPort *p = new LocalPort();
  return *p;
}

std::mutex g_programs_m;
// Built on first use and never destroyed, so it works from early constructors and from destructors
// that run at process exit. local_port and reservations follow the same pattern.
std::map<uint64_t, std::unique_ptr<ProgramCtx>> &programs() {
  static auto *m = new std::map<uint64_t, std::unique_ptr<ProgramCtx>>();
  return *m;
}

thread_local ThreadCtx t_ctx;

std::shared_ptr<Task> default_task() {
  static std::shared_ptr<Task> t = Kernel::instance().create_task("host");
  return t;
}

// Reservations this process made itself (mappings may replace them).
std::mutex g_resv_m;
std::map<uint64_t, uint64_t> &reservations() {
  static auto *m = new std::map<uint64_t, uint64_t>();
  return *m;
}

} // namespace

void ProgramCtx::set_env(const std::vector<Task::InitialCap> &initial) {
  caps.clear();
  for (auto &ic : initial) {
    l4re_env_cap_entry_t e{};
    e.cap = ic.cap;
    e.flags = ic.flags;
    // A name longer than the field is cut, and one that fills it has no terminating zero; shorter
    // names are zero-padded by the initialisation above.
    std::memcpy(e.name, ic.name.data(), std::min(ic.name.size(), sizeof e.name));
    caps.push_back(e);
  }
  l4re_env_cap_entry_t end{};
  end.cap = L4_INVALID_CAP;
  end.flags = L4RE_ENV_CAP_END;
  caps.push_back(end);
  env.parent = L4_BASE_PARENT_CAP;
  env.rm = L4_BASE_RM_CAP;
  env.mem_alloc = L4_BASE_MEM_ALLOC_CAP;
  env.log = L4_BASE_LOG_CAP;
  env.main_thread = L4_BASE_THREAD_CAP;
  env.factory = L4_BASE_FACTORY_CAP;
  env.scheduler = L4_BASE_SCHEDULER_CAP;
  env.icu = L4_BASE_ICU_CAP;
  env.task = L4_BASE_TASK_CAP;
  env.first_free_cap = l4_cap_from_index(L4_CAP_ALLOC_FIRST_INDEX);
  // Set last, because push_back may move the array. Later changes to caps would need this pointer
  // refreshed.
  env.caps = caps.data();
}

ThreadCtx::~ThreadCtx() {
  if (prog) {
    std::lock_guard g(prog->threads_m);
    // The key is the running thread, so the destructor must run on the thread that owns the
    // context, as it does for the thread-local t_ctx.
    prog->threads.erase(pthread_self());
  }
  if (kthread)
    Kernel::instance().exit_thread(*kthread);
  if (channel >= 0)
    broker::close_channel(*this);
}

// Creates the program's state on the first call for a task id, and later calls return the same
// object, which the map owns. Locks are taken in the order g_programs_m, then the kernel's m;
// other code holding both must keep to it.
ProgramCtx *program_of(const std::shared_ptr<Task> &task) {
  std::lock_guard g(g_programs_m);
  auto &p = programs()[task->id];
  if (!p) {
    p = std::make_unique<ProgramCtx>();
    p->task_id = task->id;
    p->ktask = task;
    std::lock_guard k(Kernel::instance().m);
    p->set_env(task->initial);
  }
  return p.get();
}

void bind_thread_local(const std::shared_ptr<Task> &task, bool main) {
  ThreadCtx &c = t_ctx;
  // On a repeated bind the old kernel thread ends first, because the new one uses the same UTCB.
  if (c.kthread) {
    Kernel::instance().exit_thread(*c.kthread);
    c.kthread.reset();
  }
  c.prog = program_of(task);
  c.port = &local_port();
  c.kthread = Kernel::instance().create_thread(*task, &c.utcb, main, &c.self);
  std::lock_guard g(c.prog->threads_m);
  c.prog->threads[pthread_self()] = c.self;
}

bool ctx_bound() { return t_ctx.prog != nullptr; }

ThreadCtx &ctx() {
  ThreadCtx &c = t_ctx;
  // A null prog marks a thread that has not joined; both branches bind it before the context is
  // used.
  if (!c.prog) {
    if (broker::active())
      broker::join(c, false);
    else
      bind_thread_local(default_task(), false);
  }
  return c;
}

bool broker_mode() { return broker::active(); }

void note_reservation(uint64_t start, uint64_t size) {
  std::lock_guard g(g_resv_m);
  reservations()[start] = size;
}

void drop_reservation(uint64_t start) {
  std::lock_guard g(g_resv_m);
  reservations().erase(start);
}

bool in_reservation(uint64_t start, uint64_t size) {
  std::lock_guard g(g_resv_m);
  // Steps back from the first reservation above start to the last one at or below it. With 0x4000
  // bytes reserved at 0x10000, a range at 0x12000 of size 0x1000 is inside, one of size 0x3000 is
  // not. A range across two adjacent reservations counts as outside.
  auto it = reservations().upper_bound(start);
  if (it == reservations().begin())
    return false;
  --it;
  return start >= it->first && start + size <= it->first + it->second;
}

HeldMemFile::~HeldMemFile() {
  if (fd >= 0)
    ::close(fd);
}

// The words are address, file id, low and high half of the offset, and size: w[2] = 0x1000 with
// w[3] = 1 means offset 0x100001000. Returns 0 or a negative L4 error.
int apply_mapping(const uint32_t *w, bool read_only, HeldMemFile *held) {
  uint64_t addr = w[0], off = w[2] | (static_cast<uint64_t>(w[3]) << 32), size = w[4];
  // The mapping keeps the memory; the descriptor goes at once (or with the
  // holder), so that a dataspace's memory is freed when its last attachment
  // goes.
  int fd = held && held->fd >= 0 && held->id == w[1] ? held->fd : ctx().port->open_mem(w[1]);
  if (fd < 0)
    return -L4_ENOENT;
  // True only for a newly opened descriptor, which then replaces the holder's previous one; a
  // reused descriptor is equal and stays.
  if (held && held->fd != fd) {
    if (held->fd >= 0)
      ::close(held->fd);
    held->id = w[1];
    held->fd = fd;
  }
  int prot = PROT_READ | (read_only ? 0 : PROT_WRITE);
  // MAP_FIXED silently replaces what is mapped there, so it is limited to ranges wholly inside a
  // reservation; elsewhere an occupied range fails with EEXIST.
  int flags = MAP_SHARED | (in_reservation(addr, size) ? MAP_FIXED : MAP_FIXED_NOREPLACE);
  void *p = mmap(reinterpret_cast<void *>(addr), size, prot, flags, fd, static_cast<off_t>(off));
  if (!held)
    ::close(fd);
  if (p == MAP_FAILED) {
    if (errno == EEXIST)
      return 0; // already mapped here (another task of this process)
    return -L4_ENOMEM;
  }
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint and may map
  // elsewhere, so such a mapping is undone.
  if (reinterpret_cast<uint64_t>(p) != addr) {
    munmap(p, size);
    return -L4_EADDRNOTAVAIL;
  }
  return 0;
}

namespace {
// Programs started by the launcher join the broker before any static
// constructor of their own runs, so those run in task context.
__attribute__((constructor(200))) void early_join() {
  // Without a broker configuration nothing is bound here, and each thread joins at its first ctx()
  // call.
  if (broker::configure_from_env())
    broker::join(t_ctx, true);
}
} // namespace

} // namespace l4h

// The pointer refers to thread-local storage: it differs per thread and is valid only until that
// thread ends. The first call may join the thread to a task.
extern "C" l4_utcb_t *l4_utcb(void) { return &l4h::ctx().utcb; }
