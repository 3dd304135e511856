// The host kernel engine: tasks, capability spaces, IPC rendezvous, IRQ
// delivery and the trace. One instance per process (Kernel::instance()); in
// program processes it sits unused, the broker's instance serves them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory.h"
#include "objects.h"

namespace l4h {

namespace ring {
class Shared;
}

enum class IpcOp { Call, Send, Receive, Wait, ReplyWait, Reply, SendWait };

struct IpcArgs {
  IpcOp op = IpcOp::Call;
  l4_cap_idx_t dest = L4_INVALID_CAP;
  l4_msgtag_t tag{0};
  l4_timeout_t timeout = L4_IPC_NEVER;
  // Invoke the object itself (bind a gate, name a thread) instead of sending
  // through it.
  bool kernel = false;
};

struct TraceEntry {
  uint64_t time_us;
  std::string task;
  uint64_t thread;
  IpcOp op;
  l4_cap_idx_t dest;
  l4_msgtag_t tag;
  uint32_t w0;
  unsigned error;
  l4_umword_t label;
};

struct CacheOp {
  int op;
  l4_addr_t start, end;
  uint64_t thread;
  std::string task;
};

class Kernel {
public:
  static Kernel &instance();
  Kernel();
  ~Kernel();

  // The kernel lock: held by every engine operation.
  std::mutex m;

  // ---- tasks and threads
  std::shared_ptr<Task> create_task(const std::string &name);
  // A new thread of `task`; its selector lands in `cap_out` (the main thread
  // takes the fixed main-thread slot). Messages arrive in `utcb`.
  std::shared_ptr<Thread> create_thread(Task &task, l4_utcb_t *utcb, bool main, l4_cap_idx_t *cap_out);
  // Ends a thread: senders and callers waiting on it fail, its IRQs unbind.
  void exit_thread(Thread &t);
  std::shared_ptr<Task> find_task(uint64_t id);
  // Whether some thread of the task sits in a receive now (a send with
  // time-out 0 to it would be delivered).
  bool task_receiving(Task &t);
  // Waits until task_receiving(t) holds; false when `timeout_ms` ran out
  // first.
  bool wait_task_receiving(Task &t, int timeout_ms);

  // ---- capability spaces (kernel lock held)
  Slot *lookup(Task &t, l4_cap_idx_t sel);
  void install(Task &t, uint32_t index, KobjRef obj, unsigned rights, uint64_t parent = 0);
  void map_slot(Task &dst, uint32_t index, const Slot &src, unsigned rights);
  void unmap(Task &t, uint32_t index, bool all_spaces, bool delete_obj);
  // Unlocked conveniences for the harness and tests.
  l4_cap_idx_t add_named_cap(Task &t, const std::string &name, KobjRef obj, unsigned rights);
  std::string dump_caps(Task &t);
  bool cap_valid(Task &t, l4_cap_idx_t sel);
  // The descriptor of the task's validity table (CapTable), made and filled
  // on first use; owned by the task. -1 when it cannot be made.
  int cap_table_fd(Task &t);
  // Kernel lock held: an object was destroyed; every table that shows a
  // slot of it valid learns it is not.
  void forget_object(const Kobject &obj);

  // ---- IPC
  // With `pending`, a receive does not block: it stays pending
  // (*pending = true) and completes through on_arrival, when the message
  // arrives or, for a finite time-out, when the kernel's timer expires it.
  l4_msgtag_t ipc(Thread &self, const IpcArgs &a, l4_umword_t *label, bool *pending = nullptr);

  // ---- direct channels (kernel lock held)
  // A call through a gate whose server thread is served over a channel may
  // travel over a socket between the calling and the serving thread: the
  // kernel registers the pair and stays the authority. The caller uses the
  // channel only while its slot's generation (CapTable) is the one returned
  // here; rebinding or destroying the gate, ending either thread or
  // changing the slot grows it and shuts the channel. `server_end` is a
  // descriptor of the server's end that the kernel keeps (and closes) on
  // success. Returns the channel's id (0: not direct).
  struct DirectOpen {
    Thread *server = nullptr;
    l4_umword_t label = 0;
    uint32_t generation = 0;
  };
  static constexpr unsigned kDirectPerThread = 8;
  // `ring`: the channel's shared memory (null when it has none).
  uint32_t open_direct(Thread &client, l4_cap_idx_t sel, int server_end, std::shared_ptr<ring::Shared> ring,
                       DirectOpen *out);
  // Hands the server its queued channels' ends while it waits openly.
  void hand_channels(Thread &server);
  // The server took a message from a direct channel: its pending open wait
  // ends without a message. False when the wait had already completed.
  bool take_pending_wait(Thread &t);
  // A server's reply to a direct caller that carries items: resolved as the
  // kernel transfers them (the caller gave no receive items), the caller's
  // view of it in `out`. Error code, 0 on success.
  unsigned transfer_direct(Thread &server, uint32_t id, l4_msgtag_t tag, l4_utcb_t &out, l4_msgtag_t *out_tag);
  // Ends the channels of a gate (rebound or destroyed), or one channel; the
  // caller closed its end of one of its own.
  void end_direct_of(const Kobject &gate);
  void end_direct(uint32_t id);
  void close_direct(Thread &client, uint32_t id);
  // Unlocked: how many direct channels stand (tests).
  size_t direct_channels();

  // ---- IRQs (kernel lock held)
  void irq_trigger(Irq &irq);
  void irq_unmask(Irq &irq);
  // Unlocked: a device or the harness raises hardware line n.
  void raise_line(unsigned n);
  std::map<unsigned, std::weak_ptr<Irq>> icu_lines;

  // ---- helpers for kernel objects (kernel lock held)
  // The slot named by the k-th send item of the caller's request.
  Slot *item_slot(Task &t, const l4_utcb_t &u, l4_msgtag_t tag, unsigned k, unsigned *rights);
  // Puts a capability into the caller's k-th receive item.
  bool give_cap(Task &t, l4_utcb_t &u, unsigned k, KobjRef obj, unsigned rights);

  // ---- memory
  PhysRam &phys() { return _phys; }
  std::shared_ptr<MemFile> new_mem(uint64_t size, const char *name);
  // A memory file's descriptor (owned by the kernel), or -1.
  int mem_fd(uint32_t id);
  // The memory file itself, kept open for as long as the caller holds it
  // (null when unknown or already gone).
  std::shared_ptr<const MemFile> mem_file(uint32_t id);
  void drop_mem(uint32_t id);

  // ---- platform hooks
  // Creates the object behind factory protocol L4_PROTO_VM (world switch).
  std::function<KobjRef()> vm_factory;
  KobjRef factory, scheduler, icu, mem_alloc, sigma0, log;
  unsigned cpu_count = 4;

  // ---- observability
  // Kernel operations a program waited for (IPCs and descriptor fetches),
  // counted since start-up: a figure that does not depend on the machine's
  // speed, for budgets.
  uint64_t operations() const { return _operations.load(std::memory_order_relaxed); }
  void count_operation() { _operations.fetch_add(1, std::memory_order_relaxed); }
  // Receive phases in which a thread served over a channel held its proxy
  // thread blocked (a wait that could not stay pending).
  uint64_t blocked_receives() const { return _blocked_receives.load(std::memory_order_relaxed); }
  // Times the timer thread woke to look at the time-outs.
  uint64_t timer_wakes() const { return _timer_wakes.load(std::memory_order_relaxed); }
  // While tracing, every IPC goes through the engine (no direct channels).
  void set_trace(bool on) {
    std::lock_guard g(m);
    _trace_on = on;
    if (on)
      end_direct_if([](const DirectChannel &) { return true; });
  }
  std::vector<TraceEntry> trace();
  void record_cache_op(int op, l4_addr_t start, l4_addr_t end, uint64_t thread, const std::string &task);
  void record_cache_op_locked(int op, l4_addr_t start, l4_addr_t end, uint64_t thread, const std::string &task);
  std::vector<CacheOp> cache_ops();

private:
  unsigned transfer(Thread &snd, Thread &rcv, l4_msgtag_t tag, l4_umword_t label);
  // The memory behind the sender's memory fpage `fp` (sent to `snd_base`),
  // entered into the receiver's region inside its receive window [window,
  // window_end). With no mapping in `w` yet (size 0) it goes to the
  // window's start and its mapping words to `w`; otherwise it must be sent
  // to where that mapping ends, go on from its memory and lie in its
  // region, and lengthens it.
  bool record_grant(Task &from, Task &to, uint32_t fp, uint64_t snd_base, uint64_t window, uint64_t window_end,
                    uint32_t w[5]);
  void deliver(Thread &snd, Thread &rcv);
  bool accepts(const Thread &rcv, const Kobject *from) const;
  void deliver_irq(Irq &irq, Thread &t);
  // Wakes a thread whose message (or error) has arrived.
  void wake(Thread &t);
  unsigned do_send(std::unique_lock<std::mutex> &lk, Thread &self, const IpcArgs &a, bool call, bool async);
  unsigned do_receive(std::unique_lock<std::mutex> &lk, Thread &self, Kobject *from, bool open,
                      l4_timeout_s to, bool async);
  unsigned do_reply(Thread &self, l4_msgtag_t tag);
  l4_msgtag_t fail(Thread &self, unsigned err);
  void trace_ipc(Thread &self, const IpcArgs &a, unsigned err, l4_umword_t label);
  // Brings the task's validity table (if any) up to date for one index.
  void note_cap(Task &t, uint32_t index);
  // The slot changed: the direct channels opened through it end.
  void end_direct_on(Task &t, uint32_t index);
  // Finite time-outs of pending waits (kernel lock held): the timer thread
  // fails the wait with a receive time-out unless it completed first.
  void arm_timeout(Thread &t, uint64_t us);
  void disarm_timeout(Thread &t);
  void expire(Thread &t);
  void timer_loop();
  // The receive phase of a call or a receive whose message has not come
  // yet: pending on the thread's channel, or blocking.
  unsigned wait_received(std::unique_lock<std::mutex> &lk, Thread &self, l4_timeout_s to, bool async);
  // A thread of the kernel's own process whose last wait ended with a
  // message waits for the next one without the lock first: spinning for at
  // most the spin budget (and its time-out) before it sleeps on its
  // condition, as a program's thread does on its channel.
  void spin_unlocked(std::unique_lock<std::mutex> &lk, Thread &self, l4_timeout_s to);

  struct DirectChannel {
    uint32_t id;
    std::weak_ptr<Thread> client, server;
    std::weak_ptr<Task> task; // the client's, with the slot it called
    uint32_t index;
    uint32_t generation;
    const Kobject *gate;
    int server_end; // the kernel's descriptor of the server's end
    std::shared_ptr<ring::Shared> ring; // direction 0: caller to server
  };
  // Ends the channels `pred` names; `gone`: the thread that ended, whose
  // served channels' callers are answered in its place.
  void end_direct_if(const std::function<bool(const DirectChannel &)> &pred, const Thread *gone = nullptr);
  std::vector<DirectChannel> _direct;
  uint32_t _next_direct = 1;

  std::vector<std::shared_ptr<Task>> _tasks;
  std::vector<std::weak_ptr<Thread>> _threads;
  std::map<uint64_t, std::pair<Task *, uint32_t>> _maps; // map id -> slot
  std::multimap<uint64_t, uint64_t> _children;           // parent -> child map id
  uint64_t _next_map = 1;
  PhysRam _phys;
  std::mutex _mem_m; // guards _mem (taken without the kernel lock too)
  // Owned by their dataspaces: a memory file closes when the last
  // capability and attachment of its dataspace are gone.
  std::map<uint32_t, std::weak_ptr<MemFile>> _mem;
  uint32_t _next_mem = 2;
  bool _trace_on = false;
  std::atomic<uint64_t> _operations{0};
  std::atomic<uint64_t> _blocked_receives{0};
  std::atomic<uint64_t> _timer_wakes{0};
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Thread>> _timeouts;
  std::condition_variable _timer_cv;
  // When the timer thread looks at the time-outs next (kernel lock held):
  // a wait that ends in time takes its time-out off without waking it, and
  // arming one wakes it only when it would look too late. A time-out taken
  // off meanwhile costs one look when its time comes.
  std::chrono::steady_clock::time_point _timer_wake = std::chrono::steady_clock::time_point::max();
  std::thread _timer;
  bool _timer_stop = false;
  // Notified whenever a thread starts to wait for a message.
  std::condition_variable _receiving_changed;
  std::vector<TraceEntry> _trace;
  std::vector<CacheOp> _cache_ops;
};

// Time-out helpers.
inline bool timeout_never(l4_timeout_s t) { return t.us == L4_TIMEOUT_US_NEVER; }

} // namespace l4h
