// Device messages over portals: tvm_call on the client side and the
// tvm_reply serving loop.
#include <cstring>
#include <new>

#include "cap_slots.h"
#include "d_msg_regs.h"
#include "vm_log.h"
#include "vmbridge/device.h"
#include "vmbridge/tasks.h"

namespace {

// Moves a d_msg through the UTCB in both directions. The client loads the message registers,
// offers one receive buffer per capability slot, calls the portal and unpacks the answer into the
// same d_msg. The server rebuilds a d_msg from the registers, lets the handler turn it into the
// reply in place, and sends that while waiting for the next request. In the registers the length
// is byte 1 and the data starts at byte 2; in a d_msg both come after the capabilities.
constexpr const char *kFile = "vesk_tvm";
constexpr uint8_t kOversizedReplyHeader = 0x0A;

using vmbridge::revoke_slots;

} // namespace

extern "C" int tvm_call(uint32_t portal, d_msg *msg, int timeout_flag) {
  if (msg == nullptr)
    return TVM_ERR_PARAM;
  if (l4_is_invalid_cap(portal)) {
    VM_LOGE(kFile, "[%s:%d/%s]sel_obj_pt is valid \n");
    return TVM_ERR_PT;
  }
  unsigned n = msg->data[0] & D_MSG_COUNT_MASK;
  // Four bytes per capability come before the length: with n = 2 the length is data[9] and the
  // bytes start at data[10].
  const unsigned len = msg->data[4 * n + 1];
  if (!d_msg_fits(n, len)) {
    VM_LOGE(kFile, "[%s:%d/%s]Sent data is too large  \n");
    return TVM_ERR_IPC;
  }
  uint32_t slots[D_MSG_MAX_CAPS];
  l4_utcb_t *utcb = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
  vmbridge::d_msg_load_request(msg, n, len, slots, mr);
  l4_buf_regs_t *br = l4_utcb_br_u(utcb);
  br->bdr = 0;
  for (unsigned i = 0; i < n; ++i) {
    br->br[2 * i] = static_cast<uint32_t>(L4_ITEM_MAP);
    br->br[2 * i + 1] = l4_obj_fpage(slots[i], 0, L4_CAP_FPAGE_RWSD).raw;
  }
  // The zero word ends the buffer list, so the answer can map at most n capabilities.
  br->br[2 * n] = 0;
  const l4_timeout_t to = timeout_flag != 0 ? l4_ipc_timeout_us(TVM_OP_DEV_TIMEOUT_US, TVM_OP_DEV_TIMEOUT_US)
                                            : L4_IPC_NEVER;
  // The word count rounds up: len 5 plus two header bytes is 7 bytes, and (2 + 5 + 3) / 4 gives 2
  // words.
  const l4_msgtag_t tag = l4_ipc_call(portal, utcb, l4_msgtag(0, (2 + len + 3) / 4, 0, 0), to);
  if (long err = l4_ipc_error(tag, utcb); err != 0) {
    const int code = vmbridge::ipc_err_code(err);
    VM_LOGE(kFile, "[%s:%d/%s] Sent message is error:error = %d \n", code);
    revoke_slots(slots, n);
    if (timeout_flag == 0)
      return TVM_ERR_PARAM;
    return err == L4_IPC_RETIMEOUT ? TVM_ERR_TIMEOUT : TVM_ERR_IPC;
  }
  const unsigned rn = mr->bytes[0] & D_MSG_COUNT_MASK;
  const unsigned rlen = mr->bytes[1];
  // A refusal or a reply shorter than its length byte is no reply.
  if (l4_msgtag_label(tag) != 0) {
    revoke_slots(slots, n);
    return TVM_ERR_IPC;
  }
  if (!d_msg_fits(rn, rlen) || rlen + 2 > 4 * l4_msgtag_words(tag)) {
    VM_LOGE(kFile, "[%s:%d/%s] output parameter too large \n");
    revoke_slots(slots, n);
    return TVM_ERR_PARAM;
  }
  vmbridge::d_msg_take_reply(mr, msg, slots, n, rn, rlen);
  return 0;
}

extern "C" void tvm_reply(tvm_reply_handler handler) {
  d_msg *msg = new (std::nothrow) d_msg{};
  if (msg == nullptr) {
    VM_LOGE(kFile, "[%s:%d/%s]Error :Ptm pointer = NULL\n");
    return;
  }
  l4_utcb_t *utcb = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
  l4_umword_t label = 0;
  l4_msgtag_t tag = l4_ipc_wait(utcb, &label, L4_IPC_NEVER);
  for (;;) {
    if (l4_ipc_error(tag, utcb) != 0) {
      VM_LOGE(kFile, "[%s:%d/%s]Reply loop: error: %x \n", static_cast<unsigned>(l4_ipc_error(tag, utcb)));
      tag = l4_ipc_wait(utcb, &label, L4_IPC_NEVER);
      continue;
    }
    // Rebuild the request; a message that breaks its own bounds is served
    // as an empty one.
    *msg = d_msg{};
    const unsigned n = mr->bytes[0] & D_MSG_COUNT_MASK;
    unsigned len = mr->bytes[1];
    if (!d_msg_fits(n, len) || len + 2 > 4 * l4_msgtag_words(tag))
      len = 0;
    msg->data[0] = static_cast<uint8_t>(mr->bytes[0] | D_MSG_REPLY_FLAG);
    msg->data[4 * n + 1] = static_cast<uint8_t>(len);
    std::memcpy(&msg->data[4 * n + 2], &mr->bytes[2], len);
    // The low two bits of a received label carry rights, so tvm_create_pt stores label << 2: 5 is
    // bound as 20, arrives as 20 to 23 and is handed on as 5.
    handler(label >> 2, msg);

    const unsigned rn = msg->data[0] & D_MSG_COUNT_MASK;
    const unsigned rlen = msg->data[4 * rn + 1];
    unsigned words = 0, items = 0;
    if (!d_msg_fits(rn, rlen)) {
      VM_LOGE(kFile, "[%s:%d/%s]  Reply data is too large  \n");
      mr->bytes[0] = kOversizedReplyHeader;
      mr->bytes[1] = 0;
      words = 1;
    } else {
      mr->bytes[0] = static_cast<uint8_t>(msg->data[0] | D_MSG_REPLY_FLAG);
      mr->bytes[1] = static_cast<uint8_t>(rlen);
      std::memcpy(&mr->bytes[2], &msg->data[4 * rn + 2], rlen);
      words = (2 + rlen + 3) / 4;
      for (unsigned i = 0; i < rn; ++i) {
        // Map items follow the data words in pairs: rlen 5 gives words = 2, so item 0 takes mr[2]
        // and mr[3].
        mr->mr[words + 2 * i] = static_cast<uint32_t>(l4_map_obj_control(0, 0));
        mr->mr[words + 2 * i + 1] = l4_obj_fpage(d_msg_get_cap(msg, i), 0, L4_CAP_FPAGE_RWSD).raw;
      }
      items = rn;
    }
    // With a zero send timeout the reply to a client that is not waiting is dropped, so it cannot
    // hold up the loop.
    tag = l4_ipc_reply_and_wait(utcb, l4_msgtag(0, words, items, 0), &label, L4_IPC_SEND_TIMEOUT_0);
  }
}
