// Normal-world time from the gate's "TZ_reetime" service.
#include <l4host/l4.h>

#include "zqcommon/env_cap.h"
#include "zqcommon/log.h"
#include "zqtime/time_client.h"

namespace {
// Fetches the time with a single empty request to the "TZ_reetime" capability, looked up anew on
// each call. GetSystemTime is the same operation under a second name.
constexpr const char *kFile = "lib_tvm_time";
#define REE_LOGE(fmt, ...) log_error(fmt, kFile, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
} // namespace

extern "C" int GetREETime(TEE_Time *time) {
  uint32_t cap = L4_INVALID_CAP;
  if (zq_env_find_cap("TZ_reetime", &cap) != 0 || l4_is_invalid_cap(cap)) {
    REE_LOGE("[%s:%d/%s]can't get TZ_reetime capability! \n");
    return -1;
  }
  l4_utcb_t *utcb = l4_utcb();
  const l4_msgtag_t tag = l4_ipc_call(cap, utcb, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
  // Fewer than two reply words would leave stale registers in the result.
  if (l4_ipc_error(tag, utcb) != 0 || l4_msgtag_label(tag) < 0 || l4_msgtag_words(tag) < 2) {
    REE_LOGE("[%s:%d/%s]ipc call failed! \n");
    return -1;
  }
  // A null pointer is accepted: the call is still made, and its result tells whether the service
  // answered.
  if (time != nullptr) {
    const l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
    time->seconds = mr->mr[0];
    // Word 1 is divided as a signed number and truncated, so 250999 becomes 250.
    time->millis = static_cast<uint32_t>(static_cast<int32_t>(mr->mr[1]) / 1000);
  }
  return 0;
}

extern "C" int GetSystemTime(TEE_Time *time) { return GetREETime(time); }
