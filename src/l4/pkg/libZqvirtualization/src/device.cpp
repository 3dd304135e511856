// Client side of the device model: open, exchange messages, close, register.
#include "vmbridge/device.h"

#include <cstring>

#include <l4host/l4.h>

#include "cap_slots.h"
#include "d_msg_regs.h"
#include "vm_log.h"

using vmbridge::free_slot;
using vmbridge::ipc_err_code;
using vmbridge::revoke_slot;
using vmbridge::revoke_slots;

namespace {

// Talks to device services over synchronous IPC. Opening yields a session capability, messages are
// exchanged on that session, and closing deletes it; registration trades a notification object for
// a capability from the device. Receive slots are allocated before a call and named in the buffer
// registers, and the failure paths revoke them. Requests and replies share the thread's message
// registers, so a reply must be read before the next kernel call.
constexpr const char *kFile = "vesk_tvm";

// Announces one receive slot per expected capability, in order, so the i-th capability received
// lands in slots[i]. The zero after the last entry ends the list.
void set_single_cap_items(l4_utcb_t *utcb, const uint32_t *slots, unsigned n) {
  l4_buf_regs_t *br = l4_utcb_br_u(utcb);
  br->bdr = 0;
  for (unsigned i = 0; i < n; ++i)
    br->br[i] = (slots[i] & L4_CAP_MASK) | L4_RCV_ITEM_SINGLE_CAP;
  br->br[n] = 0;
}

// One-word request {op} on a device capability; result: 0, or the failing
// IPC code (-2000 - error) / reply label, and the reply's word 0.
struct DevReply {
  long failure; // 0, -2000 - error, or the non-zero label
  uint32_t word0;
};

DevReply dev_call(uint32_t dev, uint32_t op, const uint32_t *slots, unsigned nslots) {
  l4_utcb_t *utcb = l4_utcb();
  l4_utcb_mr_u(utcb)->mr[0] = op;
  set_single_cap_items(utcb, slots, nslots);
  // The tag announces one word and no items: only the opcode is sent, and capabilities flow only
  // back to the caller.
  const l4_msgtag_t tag = l4_ipc_call(dev, utcb, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
  DevReply r{0, 0};
  if (long err = l4_ipc_error(tag, utcb); err != 0) {
    r.failure = ipc_err_code(err);
    return r;
  }
  r.failure = l4_msgtag_label(tag);
  // A reply without words leaves the request in the registers; do not read
  // the caller's own word back as the device's answer.
  r.word0 = l4_msgtag_words(tag) >= 1 ? l4_utcb_mr_u(utcb)->mr[0] : 0xFFFFFFFFu;
  return r;
}

} // namespace

extern "C" {

// Asks the kernel whether the slot holds a valid capability; label 1 means it does. The lowest
// selector bit is masked off for the query, and the second argument is ignored.
int tvm_lookup(uint32_t cap, uint32_t) {
  if (l4_is_invalid_cap(cap))
    return TVM_ERR_BAD_SEL;
  const l4_msgtag_t t = l4_task_cap_valid(L4_BASE_TASK_CAP, cap & ~1u);
  return l4_msgtag_label(t) == 1 ? 0 : TVM_ERR_BAD_SEL;
}

// Returns slots without emptying them, so the capabilities must already be gone.
void release_src(unsigned char count, unsigned long *caps) {
  if (caps == nullptr)
    return;
  for (unsigned i = 0; i < count; ++i)
    free_slot(static_cast<uint32_t>(caps[i]));
}

int tvm_open_dev(uint32_t dev, uint32_t *session, int) {
  if (session == nullptr)
    return TVM_ERR_PARAM;
  if (int r = tvm_lookup(dev, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]sel_obj_dev is bad parameter error = %d\n", r);
    return TVM_ERR_BAD_DEV;
  }
  // The slot is not checked here; an allocation failure shows up in the lookup after the call.
  const uint32_t slot = l4re_util_cap_alloc();
  const DevReply r = dev_call(dev, TVM_DEV_OPEN, &slot, 1);
  bool failed = true;
  if (r.failure != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Communication fail error = %d\n", static_cast<int>(r.failure));
  } else if ((r.word0 & 0xFF) != 0) {
    // Only the low byte of the reply word is the result.
    VM_LOGE(kFile, "[%s:%d/%s] Open device fail result = %d\n", static_cast<int>(r.word0 & 0xFF));
  } else if (tvm_lookup(slot, 0) != 0) {
    // The device said yes but handed no session gate over (or no slot was
    // free): the session would be unusable, so the open has failed.
    VM_LOGE(kFile, "[%s:%d/%s] Open device fail result = %d\n", TVM_ERR_BAD_SEL);
  } else {
    failed = false;
  }
  if (failed) {
    // Revoking rather than just freeing also drops a capability that may have arrived before the
    // failure was noticed.
    revoke_slot(slot);
    return TVM_ERR_OPEN;
  }
  *session = slot;
  return 0;
}

// Sends msg and overwrites it with the reply. The capability words passed in are not transmitted:
// they are replaced by fresh receive slots, and on success msg names the slots covered by the
// reply's count.
int tvm_op_dev(uint32_t session, d_msg *msg, int timeout_flag) {
  if (msg == nullptr) {
    VM_LOGE(kFile, "[%s:%d/%s] dev_msg = NULL  \n");
    return TVM_ERR_PARAM;
  }
  const uint8_t header = msg->data[0];
  unsigned n = header & D_MSG_COUNT_MASK;
  const unsigned len = msg->data[4 * n + 1];
  if (!d_msg_fits(n, len)) {
    VM_LOGE(kFile, "[%s:%d/%s] input parameter too large \n");
    return TVM_ERR_PARAM;
  }
  if (int r = tvm_lookup(session, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  sel_obj_dev_op is not  already  error = %d \n", r);
    return TVM_ERR_BAD_SESSION;
  }
  uint32_t slots[D_MSG_MAX_CAPS];
  l4_utcb_t *utcb = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
  // From here on msg holds the new slot numbers, so after a later failure its capability words
  // name revoked slots.
  vmbridge::d_msg_load_request(msg, n, len, slots, mr);
  set_single_cap_items(utcb, slots, n);
  // Header and length take two bytes, and the sum is rounded up to whole words: a payload of 5
  // gives (2 + 5 + 3) / 4 = 2.
  const unsigned words = (2 + len + 3) / 4;
  // Only the wait for the reply is bounded, which is why L4_IPC_RETIMEOUT is the one error
  // reported as a timeout.
  const l4_timeout_t to =
      timeout_flag != 0 ? l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, TVM_OP_DEV_TIMEOUT_US) : L4_IPC_NEVER;
  const l4_msgtag_t tag = l4_ipc_call(session, utcb, l4_msgtag(0, words, 0, 0), to);

  if (long err = l4_ipc_error(tag, utcb); err != 0) {
    const int code = ipc_err_code(err);
    int result = TVM_ERR_IPC;
    if (timeout_flag == 0) {
      VM_LOGE(kFile, "[%s:%d/%s] Sent message is error:error = %d \n", code);
    } else if (err == L4_IPC_RETIMEOUT) {
      VM_LOGE(kFile, "[%s:%d/%s] Sent message is timeout :error = %d \n", code);
      result = TVM_ERR_TIMEOUT;
    } else {
      VM_LOGE(kFile, "[%s:%d/%s] Sent message is error :error = %d \n", code);
    }
    revoke_slots(slots, n);
    return result;
  }
  // A refusing service answers with a label and no words; the registers then
  // still hold the request, which must not be taken for the reply.
  if (long label = l4_msgtag_label(tag); label != 0) {
    VM_LOGE(kFile, "[%s:%d/%s] Sent message is error :error = %d \n", static_cast<int>(label));
    revoke_slots(slots, n);
    return TVM_ERR_IPC;
  }
  const unsigned rn = mr->bytes[0] & D_MSG_COUNT_MASK;
  const unsigned rlen = mr->bytes[1];
  const unsigned rwords = l4_msgtag_words(tag);
  // The claimed length must be covered by the words received, or stale register contents would
  // pass as payload: a length of 7 needs 9 bytes, so two words are too few.
  if (!d_msg_fits(rn, rlen) || rlen + 2 > 4 * rwords) {
    VM_LOGE(kFile, "[%s:%d/%s] output parameter too large \n");
    revoke_slots(slots, n);
    return TVM_ERR_PARAM;
  }
  vmbridge::d_msg_take_reply(mr, msg, slots, n, rn, rlen);
  return 0;
}

// Once both capabilities pass the lookup, closing succeeds: a failed call or a refusing device is
// only logged, and the session is deleted regardless.
int tvm_close_dev(uint32_t dev, uint32_t session, int) {
  if (int r = tvm_lookup(dev, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  sel_obj_dev is bad parameter  = %d \n", r);
    return TVM_ERR_BAD_DEV;
  }
  if (int r = tvm_lookup(session, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  sel_obj_dev_op is bad parameter error = %d \n", r);
    return TVM_ERR_BAD_SESSION;
  }
  const DevReply r = dev_call(dev, TVM_DEV_CLOSE, nullptr, 0);
  if (r.failure != 0)
    VM_LOGE(kFile, "[%s:%d/%s] Warning :connect to device  fail error code = %d\n", static_cast<int>(r.failure));
  else if ((r.word0 & 0xFF) != 0)
    VM_LOGE(kFile, "[%s:%d/%s]Warning: Device free source fail \n");
  vmbridge::delete_slot(session);
  return 0;
}

// Registers obj in two calls. The device first supplies two capabilities; obj is then sent to the
// first, and the second is returned through out. Both slots are allocated up front, so each early
// exit has to revoke them.
int tvm_reg_dev(uint32_t dev, uint32_t obj, uint32_t *out) {
  uint32_t ab[2] = {l4re_util_cap_alloc(), l4re_util_cap_alloc()};
  int result = TVM_ERR_REG;
  if (out == nullptr) {
    revoke_slots(ab, 2);
    return TVM_ERR_PARAM;
  }
  if (int r = tvm_lookup(dev, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s] device  parameter error = %d \n", r);
    revoke_slots(ab, 2);
    return TVM_ERR_BAD_DEV;
  }
  if (int r = tvm_lookup(obj, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  sel_obj_sg is not  already  error = %d \n", r);
    revoke_slots(ab, 2);
    return TVM_ERR_NOTIFY_OBJ;
  }
  const DevReply reg = dev_call(dev, TVM_DEV_REGISTER, ab, 2);
  if (reg.failure != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Communicate with device fail error code = %d\n", static_cast<int>(reg.failure));
    goto out;
  }
  if (reg.word0 != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Register  device fail \n");
    goto out;
  }
  if (int r = tvm_lookup(ab[0], 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s] Get_Irq is not  already  error = %d \n", r);
    goto out;
  }
  {
    // The block keeps these locals out of scope at the label, since a goto may not jump past their
    // initialisation into their scope.
    l4_utcb_t *utcb = l4_utcb();
    l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
    mr->mr[0] = 0;
    // One untyped word is followed by a two-word map item, matching the 1 and 1 in the tag; the
    // item maps obj to the receiver.
    mr->mr[1] = static_cast<uint32_t>(l4_map_obj_control(0, 0));
    mr->mr[2] = l4_obj_fpage(obj, 0, L4_CAP_FPAGE_RWSD).raw;
    const l4_msgtag_t tag = l4_ipc_call(ab[0], utcb, l4_msgtag(0, 1, 1, 0), L4_IPC_NEVER);
    long failure = 0;
    if (long err = l4_ipc_error(tag, utcb); err != 0)
      failure = ipc_err_code(err);
    else
      failure = l4_msgtag_label(tag);
    if (failure != 0) {
      VM_LOGE(kFile, "[%s:%d/%s]Communicate with device fail error code = %d\n", static_cast<int>(failure));
      goto out;
    }
    // A reply without words becomes 0xFFFFFFFF and so counts as a refusal instead of reading back
    // the 0 just sent.
    const uint32_t word0 = l4_msgtag_words(tag) >= 1 ? mr->mr[0] : 0xFFFFFFFFu;
    if (word0 != 0) {
      VM_LOGE(kFile, "[%s:%d/%s]Sent irq cap error ! result = %d  \n", static_cast<int>(word0));
      goto out;
    }
  }
  *out = ab[1];
  // The first capability served only to hand obj over; the second now belongs to the caller.
  revoke_slot(ab[0]);
  return 0;
out:
  revoke_slots(ab, 2);
  return result;
}

// The session is only checked for validity; it is neither sent nor released, so its slot stays
// with the caller. A failed call is an error, while a refusal by the device is just logged.
int tvm_unreg_dev(uint32_t dev, uint32_t session) {
  if (int r = tvm_lookup(dev, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  sel_obj_dev is bad parameter error= %d \n", r);
    return TVM_ERR_BAD_DEV;
  }
  if (int r = tvm_lookup(session, 0); r != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  sel_obj_dev_op is bad parameter error = %d \n", r);
    return TVM_ERR_BAD_SESSION;
  }
  const DevReply r = dev_call(dev, TVM_DEV_UNREGISTER, nullptr, 0);
  if (r.failure != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Connect to device  fail error code = %d\n", static_cast<int>(r.failure));
    return TVM_ERR_REG;
  }
  if (r.word0 != 0)
    VM_LOGE(kFile, "[%s:%d/%s]  Device free source fail\n");
  return 0;
}

} // extern "C"
