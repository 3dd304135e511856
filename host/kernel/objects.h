// Kernel objects of the host kernel: the common base, tasks with their
// capability spaces, threads with their IPC state, IPC gates and IRQs.
#pragma once

#include <l4host/kobj.h>
#include <l4host/l4re.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace l4h {

class Kernel;
class Thread;
class Task;
class CapTable;

enum class Kind { Task, Thread, Gate, Irq, Factory, Scheduler, Icu, MemAlloc, Dataspace, Rm, Sigma0, Vm, Other };
const char *kind_name(Kind k);

// Every invocation of a kernel object runs under the kernel lock and answers
// at once: the request is in the caller's registers, the reply goes there.
class Kobject : public std::enable_shared_from_this<Kobject> {
public:
  explicit Kobject(Kind k) : _kind(k) {}
  virtual ~Kobject() = default;
  Kobject(const Kobject &) = delete;
  Kobject &operator=(const Kobject &) = delete;

  Kind kind() const { return _kind; }
  bool deleted() const { return _deleted; }
  // Marks the object dead; subclasses drop their bindings. Kernel lock held.
  virtual void destroy(Kernel &k);
  // A request through a capability with `rights`; returns the reply tag.
  virtual l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights);

  std::string name;
  const uint64_t id = next_id();

protected:
  bool _deleted = false;

private:
  static uint64_t next_id();
  Kind _kind;
};

using KobjRef = std::shared_ptr<Kobject>;

// One capability slot: the object, the rights, and its place in the mapping
// tree (copies made from this slot carry it as parent).
struct Slot {
  KobjRef obj;
  unsigned rights = 0;
  uint64_t map_id = 0;
  uint64_t parent = 0;
};

class Task : public Kobject {
public:
  Task() : Kobject(Kind::Task) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  void destroy(Kernel &k) override;

  // Index -> slot. Only the kernel touches it, under the kernel lock.
  std::map<uint32_t, Slot> caps;
  // The initial capability table handed to the program (name -> selector).
  struct InitialCap {
    std::string name;
    l4_cap_idx_t cap;
    uint32_t flags;
  };
  std::vector<InitialCap> initial;
  uint32_t next_thread_index = L4_THREAD_CAP_FIRST_INDEX;
  std::vector<std::weak_ptr<Thread>> threads;
  // Made when a program first asks for it (Kernel::cap_table_fd).
  std::shared_ptr<CapTable> cap_table;
};

class Irq;
class CapTable;

class Thread : public Kobject {
public:
  Thread() : Kobject(Kind::Thread) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  void destroy(Kernel &k) override;

  std::weak_ptr<Task> task;
  l4_utcb_t *utcb = nullptr; // where messages to this thread land
  std::condition_variable cv;
  // Ends the thread's wait (kernel lock held). `signals` grows with each,
  // so that a wait spinning without the lock sees it too.
  void signal() {
    signals.fetch_add(1, std::memory_order_release);
    cv.notify_all();
  }
  std::atomic<uint32_t> signals{0};
  // The thread's last receive ended with a message: its next one spins
  // before it sleeps (one that timed out does not).
  bool spin_next = true;

  // ---- receiving side
  enum class Recv { None, Open, Closed };
  Recv recv = Recv::None;
  Kobject *partner = nullptr; // closed receive: the thread or IRQ accepted
  bool arrived = false;       // a message was delivered into utcb
  l4_msgtag_t arrived_tag{0};
  l4_umword_t arrived_label = 0;
  unsigned arrived_error = 0;
  std::deque<Thread *> senders; // FIFO of blocked senders
  Thread *reply_to = nullptr;   // caller owed a reply
  std::vector<Irq *> irqs;      // IRQs bound to this thread

  // ---- sending side (valid while queued in a receiver's senders)
  Thread *send_target = nullptr;
  l4_msgtag_t send_tag{0};
  l4_umword_t send_label = 0;
  bool send_is_call = false;
  bool send_done = false;
  unsigned send_error = 0;
  bool awaiting_reply = false; // a call's receive phase (from send_target)

  bool dead = false;
  // A thread served over a channel waits without blocking its proxy: the
  // receive stays pending and on_arrival (kernel lock held) sends the answer
  // from the delivering thread: arrived_tag/arrived_label, or arrived_error.
  bool async_pending = false;
  std::function<void(Thread &)> on_arrival;
  // A thread served over a channel may serve direct channels: the other
  // ends of new ones wait here until it next waits openly, then
  // hand_channel (kernel lock held) passes one to the program, ending that
  // wait; false when it could not be sent.
  struct NewChannel {
    int fd;
    uint32_t id;
    l4_umword_t label;
  };
  std::deque<NewChannel> new_channels;
  std::function<bool(Thread &, const NewChannel &)> hand_channel;
  // A pending wait with a finite time-out is on the kernel's timer until
  // this host time.
  bool timed = false;
  std::chrono::steady_clock::time_point timed_until{};

  // Observability: recorded scheduling parameters.
  unsigned prio = 0;
  uint64_t quantum = 0;
  uint64_t affinity = 0;
};

class Gate : public Kobject {
public:
  Gate() : Kobject(Kind::Gate) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  void destroy(Kernel &k) override;
  std::weak_ptr<Thread> bound;
  l4_umword_t label = 0;
};

class Irq : public Kobject {
public:
  Irq() : Kobject(Kind::Irq) {}
  l4_msgtag_t invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override;
  void destroy(Kernel &k) override;
  void unbind();

  Thread *bound = nullptr;
  l4_umword_t label = 0;
  bool pending = false;
  bool masked = false;
  bool hardware = false; // bound to an ICU line: delivery masks it
  int line = -1;
  uint64_t deliveries = 0;
  uint64_t triggers = 0;
};

} // namespace l4h
