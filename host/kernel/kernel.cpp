// Tasks, threads, capability spaces and the generic kernel-object protocols.
#include "kernel.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include <unistd.h>

#include "cap_table.h"
#include "clock.h"
#include "services.h"

namespace l4h {

const char *kind_name(Kind k) {
  switch (k) {
  case Kind::Task: return "task";
  case Kind::Thread: return "thread";
  case Kind::Gate: return "gate";
  case Kind::Irq: return "irq";
  case Kind::Factory: return "factory";
  case Kind::Scheduler: return "scheduler";
  case Kind::Icu: return "icu";
  case Kind::MemAlloc: return "mem_alloc";
  case Kind::Dataspace: return "dataspace";
  case Kind::Rm: return "rm";
  case Kind::Sigma0: return "sigma0";
  case Kind::Vm: return "vm";
  case Kind::Other: return "object";
  }
  return "?";
}

// Ids start at 1. The counter is atomic, so objects can be created without holding the kernel
// lock.
uint64_t Kobject::next_id() {
  static std::atomic<uint64_t> n{1};
  return n++;
}

namespace {
l4_msgtag_t reply(long label, unsigned words = 0) { return l4_msgtag(label, words, 0, 0); }

// Words of a name request: bytes from word 1, up to the received words.
std::string name_from(const l4_utcb_t &u, l4_msgtag_t tag) {
  // Word 0 is the opcode, so a tag of 3 words leaves 4 * (3 - 1) = 8 name bytes. With 0 or 1 words
  // the name is empty.
  unsigned bytes = l4_msgtag_words(tag) > 1 ? 4 * (l4_msgtag_words(tag) - 1) : 0;
  const char *p = reinterpret_cast<const char *>(&u.mr.mr[1]);
  // strnlen stops at the first NUL but never reads past the received bytes, so a name that fills
  // its words needs no terminator.
  return std::string(p, strnlen(p, bytes));
}
} // namespace

// Fallback for the subclasses: they pass on what they do not handle, so opcode 2 (set name) works
// on them too. Anything else ends in -L4_EBADPROTO.
l4_msgtag_t Kobject::invoke(Kernel &, Thread &, l4_utcb_t &u, l4_msgtag_t tag, unsigned) {
  if (l4_msgtag_label(tag) == L4_PROTO_KOBJECT && l4_msgtag_words(tag) >= 1 && u.mr.mr[0] == 2) {
    name = name_from(u, tag);
    return reply(0);
  }
  return reply(-L4_EBADPROTO);
}

// ---- task ---------------------------------------------------------------------
l4_msgtag_t Task::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4_PROTO_TASK || l4_msgtag_words(tag) < 2)
    return Kobject::invoke(k, caller, u, tag, rights);
  switch (u.mr.mr[0]) {
  case 0: { // unmap {fpage, map_mask}
    l4_fpage_t fp{u.mr.mr[1]};
    // A two-word request carries no mask. Zero then drops just this slot, leaving derived copies
    // and the object alone.
    uint32_t mask = l4_msgtag_words(tag) >= 3 ? u.mr.mr[2] : 0;
    if (l4_fpage_type(fp) == L4_FPAGE_OBJ) {
      // Comparing against the whole constant means that every one of its bits must be set before
      // the object is destroyed.
      bool del = (mask & L4_FP_DELETE_OBJ) == L4_FP_DELETE_OBJ;
      k.unmap(*this, l4_cap_index(fp.raw), (mask & L4_FP_ALL_SPACES) != 0, del);
    }
    return reply(0);
  }
  case 1: { // cap_valid {sel}
    Slot *s = k.lookup(*this, u.mr.mr[1]);
    // Yes/no answers travel in the label of the reply tag. A slot whose object was destroyed still
    // exists, so the deleted flag has to be tested as well.
    return reply(s && s->obj && !s->obj->deleted() ? 1 : 0);
  }
  case 2: { // cap_equal {a, b}
    if (l4_msgtag_words(tag) < 3)
      return reply(-L4_EINVAL);
    Slot *a = k.lookup(*this, u.mr.mr[1]);
    Slot *b = k.lookup(*this, u.mr.mr[2]);
    // Equality means the same object; the rights of the two slots are ignored. Two empty slots do
    // not count as equal.
    return reply(a && b && a->obj && a->obj == b->obj ? 1 : 0);
  }
  case 4: { // host-only: record a data-cache operation {op, start, end}
    if (l4_msgtag_words(tag) < 4)
      return reply(-L4_EINVAL);
    // The _locked variant takes no lock itself and relies on m being held around this call.
    k.record_cache_op_locked(static_cast<int>(u.mr.mr[1]), u.mr.mr[2], u.mr.mr[3], caller.id, name);
    return reply(0);
  }
  case 3: { // map {src_sel, rights, dst_sel}: from the caller's space into this one
    if (l4_msgtag_words(tag) < 4)
      return reply(-L4_EINVAL);
    auto ct = caller.task.lock();
    Slot *s = ct ? k.lookup(*ct, u.mr.mr[1]) : nullptr;
    if (!s || !s->obj)
      return reply(-L4_ENOENT);
    Slot copy = *s;
    // The mask can only narrow rights: source 0xF with mask 0x5 gives 0x5, while source 0x4 with
    // mask 0xF stays 0x4. The new slot becomes a child of the source slot, so revoking the source
    // removes it too.
    k.map_slot(*this, l4_cap_index(u.mr.mr[3]), copy, copy.rights & u.mr.mr[2]);
    return reply(0);
  }
  }
  return reply(-L4_ENOSYS);
}

void Task::destroy(Kernel &k) {
  Kobject::destroy(k);
  for (auto &w : threads)
    if (auto t = w.lock())
      t->dead = true;
}

l4_msgtag_t Thread::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) == L4_PROTO_KOBJECT && l4_msgtag_words(tag) >= 1 && u.mr.mr[0] == 3) {
    u.mr.mr[0] = prio; // the recorded scheduling parameters
    u.mr.mr[1] = static_cast<uint32_t>(quantum);
    u.mr.mr[2] = static_cast<uint32_t>(affinity);
    return reply(0, 3);
  }
  return Kobject::invoke(k, caller, u, tag, rights);
}

void Thread::destroy(Kernel &k) {
  Kobject::destroy(k);
  // Set before signal(), so that the woken thread finds the flag already up.
  dead = true;
  signal();
}

// ---- gate -----------------------------------------------------------------------
l4_msgtag_t Gate::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4_PROTO_KOBJECT || l4_msgtag_words(tag) < 1)
    return reply(-L4_EBADPROTO);
  auto task = caller.task.lock();
  switch (u.mr.mr[0]) {
  case 0: { // bind {label lo, label hi} + thread item
    // The opcode and two label words make three. The thread capability comes as a typed item
    // behind them and is not counted in the words.
    if (l4_msgtag_words(tag) < 3 || !task)
      return reply(-L4_EINVAL);
    Slot *t = k.item_slot(*task, u, tag, 0, nullptr);
    if (!t || !t->obj || t->obj->kind() != Kind::Thread || t->obj->deleted())
      return reply(-L4_EINVAL);
    // Direct channels are ended before the binding changes, so that none outlives the thread it
    // was set up for.
    k.end_direct_of(*this);
    bound = std::static_pointer_cast<Thread>(t->obj);
    // Two shifts by 16 instead of one by 32, which would be undefined where l4_umword_t has 32
    // bits; there the high part simply vanishes. With 64 bits, lo 0x10 and hi 0x2 give
    // 0x200000010.
    label = static_cast<l4_umword_t>(u.mr.mr[1]) | (static_cast<l4_umword_t>(u.mr.mr[2]) << 16 << 16);
    return reply(0);
  }
  case 1: // get_infos -> {label lo, label hi}
    u.mr.mr[0] = static_cast<uint32_t>(label);
    // Widened to 64 bits first, so the shift by 32 is defined for a 32-bit label too and yields 0.
    u.mr.mr[1] = static_cast<uint32_t>(static_cast<uint64_t>(label) >> 32);
    return reply(0, 2);
  }
  return Kobject::invoke(k, caller, u, tag, rights);
}

void Gate::destroy(Kernel &k) {
  Kobject::destroy(k);
  k.end_direct_of(*this);
  bound.reset();
}

// ---- irq --------------------------------------------------------------------------
l4_msgtag_t Irq::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4_PROTO_IRQ_SENDER || l4_msgtag_words(tag) < 1)
    return Kobject::invoke(k, caller, u, tag, rights);
  auto task = caller.task.lock();
  switch (u.mr.mr[0]) {
  case 0: { // attach {label lo, label hi} + thread item
    if (l4_msgtag_words(tag) < 3 || !task)
      return reply(-L4_EINVAL);
    Slot *t = k.item_slot(*task, u, tag, 0, nullptr);
    if (!t || !t->obj || t->obj->kind() != Kind::Thread || t->obj->deleted())
      return reply(-L4_EINVAL);
    // Leaving the old thread first keeps this Irq in at most one irqs list, and only once there
    // even when it is attached again to the same thread.
    unbind();
    // Both directions are raw pointers: bound names the thread and its irqs list names this Irq.
    // They must change together, which is why exit_thread and destroy both go through unbind().
    bound = static_cast<Thread *>(t->obj.get());
    bound->irqs.push_back(this);
    label = static_cast<l4_umword_t>(u.mr.mr[1]) | (static_cast<l4_umword_t>(u.mr.mr[2]) << 16 << 16);
    return reply(0);
  }
  case 1:
    unbind();
    return reply(0);
  case 2:
    k.irq_trigger(*this);
    return reply(0);
  case 3:
    k.irq_unmask(*this);
    return reply(0);
  }
  return reply(-L4_ENOSYS);
}

// Harmless on an Irq that is not bound, so callers need not check first.
void Irq::unbind() {
  if (bound) {
    auto &v = bound->irqs;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  bound = nullptr;
}

void Irq::destroy(Kernel &k) {
  Kobject::destroy(k);
  unbind();
}

// ---- kernel -------------------------------------------------------------------------
Kernel &Kernel::instance() {
  static Kernel *k = new Kernel(); // lives for the whole process
  return *k;
}

// These objects exist once per kernel, and create_task installs most of them into every new task.
Kernel::Kernel() {
  factory = std::make_shared<Factory>();
  scheduler = std::make_shared<SchedulerObj>();
  icu = std::make_shared<IcuObj>();
  mem_alloc = std::make_shared<MemAllocObj>();
  sigma0 = std::make_shared<Sigma0Obj>();
  log = std::make_shared<Kobject>(Kind::Other);
  factory->name = "factory";
  scheduler->name = "scheduler";
  icu->name = "icu";
  mem_alloc->name = "mem_alloc";
  sigma0->name = "sigma0";
  log->name = "log";
}

Kernel::~Kernel() {
  {
    std::lock_guard g(m);
    // Set under the mutex, so a timer thread that tests the flag with m held cannot miss the
    // change between its test and its wait.
    _timer_stop = true;
    for (auto &d : _direct)
      ::close(d.server_end);
  }
  _timer_cv.notify_all();
  // Joined after the lock is released; a timer thread that still needs m to finish would otherwise
  // block forever.
  if (_timer.joinable())
    _timer.join();
}

// Builds a task with its initial capabilities. The rm object is created per task, the others are
// shared. Only the task's own capability carries the delete right, so a task cannot destroy the
// shared objects through these slots.
std::shared_ptr<Task> Kernel::create_task(const std::string &name) {
  auto t = std::make_shared<Task>();
  t->name = name;
  auto rm = std::make_shared<RmObj>();
  rm->name = name + ".rm";
  std::lock_guard g(m);
  rm->task = t;
  install(*t, l4_cap_index(L4_BASE_TASK_CAP), t, L4_CAP_FPAGE_RWSD);
  install(*t, l4_cap_index(L4_BASE_FACTORY_CAP), factory, L4_CAP_FPAGE_RWS);
  install(*t, l4_cap_index(L4_BASE_ICU_CAP), icu, L4_CAP_FPAGE_RWS);
  install(*t, l4_cap_index(L4_BASE_SCHEDULER_CAP), scheduler, L4_CAP_FPAGE_RWS);
  install(*t, l4_cap_index(L4_BASE_MEM_ALLOC_CAP), mem_alloc, L4_CAP_FPAGE_RWS);
  install(*t, l4_cap_index(L4_BASE_RM_CAP), rm, L4_CAP_FPAGE_RWS);
  install(*t, l4_cap_index(L4_BASE_LOG_CAP), log, L4_CAP_FPAGE_RWS);
  _tasks.push_back(t);
  return t;
}

std::shared_ptr<Task> Kernel::find_task(uint64_t id) {
  std::lock_guard g(m);
  for (auto &t : _tasks)
    if (t->id == id)
      return t;
  return nullptr;
}

// The task must already be owned by a shared_ptr, because shared_from_this() is used. The task and
// the kernel lists keep weak references, and the capability slot holds a strong one.
std::shared_ptr<Thread> Kernel::create_thread(Task &task, l4_utcb_t *utcb, bool main, l4_cap_idx_t *cap_out) {
  auto th = std::make_shared<Thread>();
  th->utcb = utcb;
  std::lock_guard g(m);
  th->task = std::static_pointer_cast<Task>(task.shared_from_this());
  uint32_t index;
  // Only the first main thread gets the fixed slot. If that is taken, a further one receives a
  // running index like any other thread.
  if (main && !task.caps.count(l4_cap_index(L4_BASE_THREAD_CAP)))
    index = l4_cap_index(L4_BASE_THREAD_CAP);
  else
    index = task.next_thread_index++;
  // The number counts from the first thread index: an index two past L4_THREAD_CAP_FIRST_INDEX is
  // named "<task>.thread2".
  th->name = task.name + (main ? ".main" : ".thread" + std::to_string(index - L4_THREAD_CAP_FIRST_INDEX));
  install(task, index, th, L4_CAP_FPAGE_RWSD);
  task.threads.push_back(th);
  _threads.push_back(th);
  if (cap_out)
    *cap_out = l4_cap_from_index(index);
  return th;
}

// Detaches the thread from everything that refers to it by raw pointer: send queues, IRQs, reply
// and partner links. The mutex is held throughout, so no other holder of m sees a half-detached
// thread.
void Kernel::exit_thread(Thread &t) {
  std::lock_guard g(m);
  t.dead = true;
  t.async_pending = false;
  disarm_timeout(t);
  t.on_arrival = nullptr;
  t.hand_channel = nullptr;
  for (auto &ch : t.new_channels)
    ::close(ch.fd);
  t.new_channels.clear();
  // Its channel is about to close, and its direct channels end with it.
  end_direct_if(
      [&](const DirectChannel &d) {
        // Channels with an expired end are swept up here too, not just those of this thread.
        auto c = d.client.lock();
        auto s = d.server.lock();
        return !c || !s || c.get() == &t || s.get() == &t;
      },
      &t);
  // The receiver's queue holds raw pointers, so an entry left behind would dangle once this thread
  // is freed.
  if (t.send_target) {
    auto &q = t.send_target->senders;
    q.erase(std::remove(q.begin(), q.end(), &t), q.end());
    t.send_target = nullptr;
  }
  for (Thread *s : t.senders) {
    // Senders still queued on this thread can never be served. The error and the done flag are set
    // before signal(), so a woken sender sees a finished, failed send.
    s->send_error = L4_IPC_ENOT_EXISTENT;
    s->send_done = true;
    s->send_target = nullptr;
    s->signal();
  }
  t.senders.clear();
  // Iterates over a copy because unbind() erases from t.irqs.
  for (Irq *irq : std::vector<Irq *>(t.irqs))
    irq->unbind();
  for (auto &w : _threads) {
    auto o = w.lock();
    if (!o)
      continue;
    if (o->reply_to == &t)
      o->reply_to = nullptr;
    // A caller waiting for this thread's reply would wait forever, so it is given an arrival with
    // an error and an empty tag.
    if (o->awaiting_reply && o->partner == &t) {
      o->awaiting_reply = false;
      o->arrived = true;
      o->arrived_error = L4_IPC_RECANCELED;
      o->arrived_tag = l4_msgtag(0, 0, 0, 0);
      wake(*o);
    }
    if (o->recv == Thread::Recv::Closed && o->partner == &t)
      o->partner = nullptr; // keeps waiting: the partner will never send
  }
  std::erase_if(_threads, [&](auto &w) {
    auto o = w.lock();
    return !o || o.get() == &t;
  });
  t.signal();
}

namespace {
bool some_thread_receiving(const Task &t) {
  for (auto &w : t.threads)
    if (auto th = w.lock(); th && !th->dead && th->recv != Thread::Recv::None)
      return true;
  return false;
}
} // namespace

bool Kernel::task_receiving(Task &t) {
  std::lock_guard g(m);
  return some_thread_receiving(t);
}

// The mutex is released while waiting, so threads can enter their receive state. Returns false if
// the timeout passes and still no live thread is receiving; a timeout of 0 is a plain check.
bool Kernel::wait_task_receiving(Task &t, int timeout_ms) {
  std::unique_lock lk(m);
  return _receiving_changed.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                     [&] { return some_thread_receiving(t); });
}

// Takes no lock: the caller must hold m and must not keep the pointer once the slot may be
// unmapped or replaced. The slot found may refer to a deleted object.
Slot *Kernel::lookup(Task &t, l4_cap_idx_t sel) {
  if (l4_is_invalid_cap(sel))
    return nullptr;
  auto it = t.caps.find(l4_cap_index(sel));
  return it == t.caps.end() ? nullptr : &it->second;
}

// Caller holds m. Each installation gets a fresh map id: _maps leads from the id to its place, and
// _children from the parent's id to it. If slot 7 is copied from slot 3, _children gains 3 -> 7. A
// parent of 0 marks a root.
void Kernel::install(Task &t, uint32_t index, KobjRef obj, unsigned rights, uint64_t parent) {
  // Clears the previous occupant without revoking copies made from it or destroying its object.
  unmap(t, index, false, false);
  Slot s{std::move(obj), rights & 0xF, _next_map++, parent};
  _maps[s.map_id] = {&t, index};
  if (parent)
    _children.emplace(parent, s.map_id);
  t.caps[index] = std::move(s);
  // Must follow the insertion, since note_cap reads the slot back from caps.
  note_cap(t, index);
}

void Kernel::note_cap(Task &t, uint32_t index) {
  if (!t.cap_table)
    return;
  auto it = t.caps.find(index);
  t.cap_table->set(index, it != t.caps.end() && it->second.obj && !it->second.obj->deleted());
  end_direct_on(t, index);
}

void Kernel::end_direct_on(Task &t, uint32_t index) {
  if (!_direct.empty())
    end_direct_if([&](const DirectChannel &d) { return d.index == index && d.task.lock().get() == &t; });
}

int Kernel::cap_table_fd(Task &t) {
  std::lock_guard g(m);
  if (!t.cap_table) {
    try {
      // Stored before the loop below, because note_cap ignores a task without a table. If creation
      // fails the pointer stays null and a later call tries again.
      t.cap_table = std::make_shared<CapTable>();
    } catch (const std::exception &) {
      return -1;
    }
    for (auto &[index, slot] : t.caps)
      note_cap(t, index);
  }
  return t.cap_table->fd();
}

// Slots pointing to the object stay in place and keep it in memory; the flag is what makes it
// count as invalid. Overrides call this first and then release their own links.
void Kobject::destroy(Kernel &k) {
  _deleted = true;
  k.forget_object(*this);
}

void Kernel::forget_object(const Kobject &obj) {
  for (auto &t : _tasks) {
    if (!t->cap_table)
      continue;
    for (auto &[index, slot] : t->caps)
      if (slot.obj.get() == &obj) {
        t->cap_table->set(index, false);
        end_direct_on(*t, index);
      }
  }
}

void Kernel::map_slot(Task &dst, uint32_t index, const Slot &src, unsigned rights) {
  Slot copy = src; // src may be replaced by the install below
  install(dst, index, copy.obj, rights, copy.map_id);
}

// Caller holds m. Removes one slot and, when asked, the copies derived from it. With 3 -> 7 -> 9,
// revoking 3 unmaps 7, whose own recursive call unmaps 9.
void Kernel::unmap(Task &t, uint32_t index, bool all_spaces, bool delete_obj) {
  auto it = t.caps.find(index);
  if (it == t.caps.end())
    return;
  // Moved out before the erase, so the object stays alive until this function ends even if this
  // was its last reference.
  Slot s = std::move(it->second);
  t.caps.erase(it);
  note_cap(t, index);
  _maps.erase(s.map_id);
  if (all_spaces || delete_obj) {
    // Revoke every copy derived from this slot.
    auto range = _children.equal_range(s.map_id);
    // Collected first because the recursive calls modify _children.
    std::vector<uint64_t> kids;
    for (auto c = range.first; c != range.second; ++c)
      kids.push_back(c->second);
    _children.erase(s.map_id);
    for (uint64_t kid : kids) {
      // A copy that was already unmapped has no entry in _maps and is skipped.
      auto w = _maps.find(kid);
      // Copies are revoked without the delete flag, leaving destruction to the outermost call.
      if (w != _maps.end())
        unmap(*w->second.first, w->second.second, true, false);
    }
  }
  // Destroying the object needs the delete right on the unmapped slot.
  if (delete_obj && (s.rights & L4_CAP_FPAGE_D) && s.obj && !s.obj->deleted())
    s.obj->destroy(*this);
}

l4_cap_idx_t Kernel::add_named_cap(Task &t, const std::string &name, KobjRef obj, unsigned rights) {
  std::lock_guard g(m);
  // The slot follows from the number of named capabilities so far: the first gets
  // L4_NAMED_CAP_FIRST_INDEX, the third that plus 2. Entries must therefore not be removed from
  // initial, or indices would repeat.
  uint32_t index = L4_NAMED_CAP_FIRST_INDEX + static_cast<uint32_t>(t.initial.size());
  install(t, index, std::move(obj), rights);
  t.initial.push_back({name, l4_cap_from_index(index), 0});
  return l4_cap_from_index(index);
}

bool Kernel::cap_valid(Task &t, l4_cap_idx_t sel) {
  std::lock_guard g(m);
  Slot *s = lookup(t, sel);
  return s && s->obj && !s->obj->deleted();
}

std::string Kernel::dump_caps(Task &t) {
  std::lock_guard g(m);
  std::string out = "task " + t.name + ": " + std::to_string(t.caps.size()) + " slots\n";
  for (auto &[index, s] : t.caps) {
    char line[160];
    std::snprintf(line, sizeof line, "  0x%08x %-9s rights 0x%x%s %s\n", l4_cap_from_index(index),
                  s.obj ? kind_name(s.obj->kind()) : "-", s.rights, s.obj && s.obj->deleted() ? " (deleted)" : "",
                  s.obj ? s.obj->name.c_str() : "");
    out += line;
  }
  return out;
}

// Finds the sender's slot for typed item k. Items follow the untyped words, two words each, with
// the flexpage second: for 3 words and k = 0 it is mr[4].
Slot *Kernel::item_slot(Task &t, const l4_utcb_t &u, l4_msgtag_t tag, unsigned k, unsigned *rights) {
  unsigned words = l4_msgtag_words(tag);
  if (k >= l4_msgtag_items(tag) || words + 2 * k + 1 >= L4_UTCB_GENERIC_DATA_SIZE)
    return nullptr;
  uint32_t fp = u.mr.mr[words + 2 * k + 1];
  if ((fp & L4_FPAGE_TYPE_MASK) != L4_FPAGE_OBJ)
    return nullptr;
  Slot *s = lookup(t, fp);
  // The rights passed on are those both held by the slot and offered in the flexpage. Without a
  // slot the output is left untouched.
  if (s && rights)
    *rights = s->rights & (fp & L4_FPAGE_RIGHTS_MASK);
  return s;
}

// Installs obj into the k-th receive slot offered in the buffer registers, starting at bdr. A
// single-capability buffer takes one register, a map buffer two: with a map buffer at 0 and a
// single one at 2, k = 1 uses br[2]. A zero or unknown word ends the search and nothing is
// installed.
bool Kernel::give_cap(Task &t, l4_utcb_t &u, unsigned k, KobjRef obj, unsigned rights) {
  unsigned i = u.br.bdr, n = 0;
  while (i < L4_UTCB_GENERIC_BUFFERS_SIZE) {
    uint32_t w = u.br.br[i];
    if (w == 0)
      return false;
    uint32_t sel;
    // Tested before the plain map case, because the single-capability pattern contains the map bit
    // as well.
    if ((w & L4_RCV_ITEM_SINGLE_CAP) == L4_RCV_ITEM_SINGLE_CAP) {
      sel = w & L4_CAP_MASK;
      i += 1;
    } else if ((w & L4_ITEM_MAP) && i + 1 < L4_UTCB_GENERIC_BUFFERS_SIZE) {
      sel = u.br.br[i + 1] & L4_CAP_MASK;
      i += 2;
    } else {
      return false;
    }
    if (n++ == k) {
      install(t, l4_cap_index(sel), std::move(obj), rights);
      return true;
    }
  }
  return false;
}

std::shared_ptr<MemFile> Kernel::new_mem(uint64_t size, const char *name) {
  std::lock_guard g(_mem_m);
  // The table holds weak references, so it does not keep files alive. Dead entries are purged here
  // to stop it from growing.
  std::erase_if(_mem, [](const auto &e) { return e.second.expired(); });
  auto f = std::make_shared<MemFile>(_next_mem++, size, name);
  _mem[f->id()] = f;
  return f;
}

int Kernel::mem_fd(uint32_t id) {
  auto f = mem_file(id);
  return f ? f->fd() : -1;
}

std::shared_ptr<const MemFile> Kernel::mem_file(uint32_t id) {
  // The empty owner gives a usable pointer that neither counts references nor deletes anything.
  if (id == PhysRam::kMemId) // lives as long as the kernel: no owner to share
    return std::shared_ptr<const MemFile>(std::shared_ptr<void>(), &_phys.file());
  std::lock_guard g(_mem_m);
  auto it = _mem.find(id);
  // lock() returns null if the last owner is already gone, so callers see an expired id just like
  // an unknown one.
  return it == _mem.end() ? nullptr : it->second.lock();
}

// Only the lookup entry goes; anyone still holding the file keeps it.
void Kernel::drop_mem(uint32_t id) {
  std::lock_guard g(_mem_m);
  _mem.erase(id);
}

std::vector<TraceEntry> Kernel::trace() {
  // The result is copied under the lock, so the caller can read it while recording goes on.
  std::lock_guard g(m);
  return _trace;
}

void Kernel::record_cache_op(int op, l4_addr_t start, l4_addr_t end, uint64_t thread, const std::string &task) {
  std::lock_guard g(m);
  record_cache_op_locked(op, start, end, thread, task);
}

void Kernel::record_cache_op_locked(int op, l4_addr_t start, l4_addr_t end, uint64_t thread,
                                    const std::string &task) {
  // Bounds the memory used: once the list is full, the earliest entries stay and new ones are
  // dropped.
  if (_cache_ops.size() < 100000)
    _cache_ops.push_back({op, start, end, thread, task});
}

std::vector<CacheOp> Kernel::cache_ops() {
  std::lock_guard g(m);
  return _cache_ops;
}

} // namespace l4h
