// Helpers shared by the runtime-environment calls: the caller's registers,
// one kernel call, and its result as a status code.
#pragma once

#include <l4host/l4re.h>

#include "port.h"

namespace l4h::api {

inline l4_msg_regs_t &mr() { return ctx().utcb.mr; }
inline ProgramCtx &prog() { return *ctx().prog; }

inline l4_msgtag_t call(l4_cap_idx_t obj, long proto, unsigned words, unsigned items = 0) {
  return l4_ipc_call(obj, nullptr, l4_msgtag(proto, words, items, 0), L4_IPC_NEVER);
}

// The reply label, or -2000 - IPC error.
inline long result(l4_msgtag_t t) {
  if (l4_msgtag_has_error(t))
    return -2000 - static_cast<long>(ctx().utcb.tcr.error & L4_IPC_ERROR_MASK);
  return l4_msgtag_label(t);
}

inline void put_item(unsigned at, l4_cap_idx_t cap, unsigned rights) {
  mr().mr[at] = L4_ITEM_MAP;
  mr().mr[at + 1] = l4_obj_fpage(cap, 0, rights).raw;
}

inline bool low_address(uint64_t v) { return (v >> 32) == 0; }

} // namespace l4h::api
