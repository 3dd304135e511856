// The kernel port: how the interface library reaches the kernel, either in
// this process (tests, the broker's own harness tasks) or through the broker.
// Also the per-program and per-thread runtime contexts.
#pragma once

#include <l4host/l4re.h>
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/kernel.h"

namespace l4h {

// One program's (task's) library-side state.
struct ProgramCtx {
  l4re_env_t env{};
  std::vector<l4re_env_cap_entry_t> caps;
  uint64_t task_id = 0;
  std::shared_ptr<Task> ktask; // in-process only

  // Capability-slot allocator.
  std::mutex alloc_m;
  std::vector<bool> used = std::vector<bool>(L4_CAP_ALLOC_COUNT, false);
  unsigned hint = 0;
  unsigned limit = L4_CAP_ALLOC_COUNT;
  unsigned count = 0;

  std::mutex threads_m;
  std::map<pthread_t, l4_cap_idx_t> threads;

  // Through the broker: the task's capability-validity table, mapped
  // read-only (CapTable); null in-process.
  const uint8_t *cap_table = nullptr;

  void set_env(const std::vector<Task::InitialCap> &initial);
};

class Port {
public:
  virtual ~Port() = default;
  virtual l4_msgtag_t ipc(const IpcArgs &a, l4_utcb_t *u, l4_umword_t *label) = 0;
  // A memory file's descriptor, owned by the port and kept for the
  // program's lifetime (physical RAM); -1 when unknown.
  virtual int mem_fd(uint32_t id) = 0;
  // A descriptor of the memory file that the caller closes once it has
  // mapped it (the mapping keeps the memory); -1 when unknown.
  virtual int open_mem(uint32_t id) = 0;
};

// Per-thread: the UTCB, the program it belongs to, and its kernel link.
struct ThreadCtx {
  l4_utcb_t utcb{};
  ProgramCtx *prog = nullptr;
  Port *port = nullptr;
  l4_cap_idx_t self = L4_INVALID_CAP;
  std::shared_ptr<Thread> kthread; // in-process
  int channel = -1;                // broker
  ~ThreadCtx();
};

// The calling thread's context; joins the program's task on first use.
ThreadCtx &ctx();
// Whether the calling thread has joined a task yet.
bool ctx_bound();

// In-process: bind the calling thread to a task (the harness and tests).
void bind_thread_local(const std::shared_ptr<Task> &task, bool main);
ProgramCtx *program_of(const std::shared_ptr<Task> &task);

// The port of a process whose programs are served by a broker, if any.
bool broker_mode();

// A memory file's descriptor kept across the mappings of one attachment, so
// that its blocks cost one descriptor fetch; closed when it goes.
struct HeldMemFile {
  uint32_t id = 0;
  int fd = -1;
  HeldMemFile() = default;
  HeldMemFile(const HeldMemFile &) = delete;
  HeldMemFile &operator=(const HeldMemFile &) = delete;
  ~HeldMemFile();
};

// Maps memory described by the kernel's mapping words into this process;
// with `held`, the descriptor stays there for the next mapping of the same
// memory file.
int apply_mapping(const uint32_t *words, bool read_only, HeldMemFile *held = nullptr);

// Address ranges this process reserved (mappings there may replace the
// inaccessible reservation; detaching restores it).
void note_reservation(uint64_t start, uint64_t size);
void drop_reservation(uint64_t start);
bool in_reservation(uint64_t start, uint64_t size);

} // namespace l4h
