// tvm_get and the sub task's cache of capabilities supplied by its parent.
#include "vmbridge/cap_lookup.h"

#include <cstring>

#include "cap_slots.h"
#include "ring_list.h"
#include "vm_log.h"
#include "zqcommon/env_cap.h"

namespace {

// Turns a name into a capability selector in widening steps. tvm_get answers three fixed names
// itself, then tries the initial table, then calls sub_pd_get_cap, which searches the shared
// Cap_table before _get_cap asks the parent by IPC. A capability obtained from the parent is added
// to the table, so a later lookup can be met without another call. Users of the table must hold
// its lock around both search and append.
constexpr const char *kFile = "vesk_tvm";
constexpr unsigned kReqHeaderBytes = 8;

} // namespace

Cap_table &Cap_table::instance() {
  static Cap_table table;
  return table;
}

int Cap_table::find_cap_index(const char *name, uint32_t *cap) const {
  if (_head == nullptr)
    return 1;
  // The nodes form a ring, so the walk ends on coming back to _head, not at a null pointer.
  const Node *n = _head;
  do {
    if (std::strcmp(n->name, name) == 0) {
      *cap = n->cap;
      return 0;
    }
    n = n->next;
  } while (n != _head);
  return 1;
}

void Cap_table::add(const char *name, uint32_t cap) {
  // The braces zero the whole node, so a copy of at most 127 characters still ends in a NUL.
  Node *n = new Node{};
  std::strncpy(n->name, name, sizeof n->name - 1);
  n->cap = cap;
  vmbridge::ring_append(_head, n);
}

void Cap_table::lock() {
  // A zero result means the swap failed because the lock is held. The lock is not recursive: a
  // thread taking it twice waits for ever.
  while (l4_atomic_cmpxchg(&_lock, 0, 1) == 0)
    l4_usleep(1);
}

void Cap_table::unlock() { (void)l4_atomic_xchg(&_lock, 0); }

int _get_cap(const char *name, L4::Cap<void> *slot) {
  if (name == nullptr || slot == nullptr)
    return 1;
  l4_utcb_t *utcb = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
  const uint32_t n = static_cast<uint32_t>(std::strlen(name)) + 1;
  mr->mr[0] = n;
  mr->mr[1] = n;
  unsigned words = 2;
  if (kReqHeaderBytes + n <= L4_UTCB_MSG_BYTES) {
    std::memcpy(&mr->bytes[kReqHeaderBytes], name, n);
    // Rounds up to whole words: a four-letter name has n = 5, so (8 + 5 + 3) / 4 = 4 words are
    // sent.
    words = (kReqHeaderBytes + n + 3) / 4;
  }
  l4_buf_regs_t *br = l4_utcb_br_u(utcb);
  br->bdr = 0;
  br->br[0] = (slot->cap() & L4_CAP_MASK) | L4_RCV_ITEM_SINGLE_CAP;
  br->br[1] = 0;
  const l4_msgtag_t tag =
      l4_ipc_call(l4re_env()->mem_alloc, utcb, l4_msgtag(TVM_CAP_REQ_PROTO, words, 0, 0), L4_IPC_NEVER);
  if (l4_ipc_error(tag, utcb) != 0 || l4_msgtag_label(tag) != 0 || l4_msgtag_words(tag) < 1)
    return 1;
  return mr->mr[0] == 0 ? 0 : 1;
}

extern "C" int sub_pd_get_cap(const char *name, uint32_t *cap) {
  if (name == nullptr || cap == nullptr)
    return 1;
  Cap_table &table = Cap_table::instance();
  // Held across the call to the parent as well, so two threads asking for the same name cannot
  // both fetch and add it.
  table.lock();
  if (table.find_cap_index(name, cap) == 0) {
    table.unlock();
    return 0;
  }
  L4::Cap<void> slot(l4re_util_cap_alloc());
  if (_get_cap(name, &slot) != 0 || tvm_lookup(slot.cap(), 0) != 0) {
    vmbridge::revoke_slot(slot.cap());
    *cap = L4_INVALID_CAP;
    table.unlock();
    return 1;
  }
  *cap = slot.cap();
  table.add(name, slot.cap());
  table.unlock();
  return 0;
}

extern "C" int tvm_get(uint32_t *cap, const char *name, int) {
  if (cap == nullptr || name == nullptr)
    return TVM_ERR_PARAM;
  const l4re_env_t *env = l4re_env();
  if (std::strcmp(name, "Current_PD") == 0) {
    *cap = L4_BASE_TASK_CAP;
    return 0;
  }
  if (std::strcmp(name, "Main_EC") == 0) {
    *cap = env->main_thread;
    return 0;
  }
  if (std::strcmp(name, "Scheduler") == 0) {
    *cap = env->scheduler;
    return 0;
  }
  if (zq_env_find_valid_cap(name, cap) == 0)
    return 0;
  VM_LOGE(kFile, "[%s:%d/%s]ENV Could not get %s capability! \n", name);
  *cap = L4_INVALID_CAP;
  if (sub_pd_get_cap(name, cap) == 0)
    return 0;
  VM_LOGE(kFile, "[%s:%d/%s]pd Could not get %s capability! \n", name);
  *cap = L4_INVALID_CAP;
  return TVM_ERR_BAD_SEL;
}
