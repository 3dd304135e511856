// send_msg_2_reeagent: one notice word and a value to the normal-world agent.
#include "zqmsg/agent_msg.h"

#include <l4host/l4.h>

#include "zqcommon/env_cap.h"
#include "zqcommon/log.h"

namespace {

constexpr const char *kFile = "main";
constexpr uint32_t kMissing = static_cast<uint32_t>(-2);
#define MSG_LOGE(fmt, ...) log_error(fmt, kFile, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// The "TZ_msg" capability as last looked up (invalid before main).
uint32_t g_msg_cap = L4_INVALID_CAP;

} // namespace

extern "C" int32_t send_msg_2_reeagent(int type, const uint32_t *value) {
  if (zq_env_find_cap("TZ_msg", &g_msg_cap) != 0) {
    g_msg_cap = kMissing;
    MSG_LOGE("[%s:%d/%s]Cannot get TZ_msg cap.\n");
    return -1;
  }
  if (l4_is_invalid_cap(g_msg_cap)) {
    MSG_LOGE("[%s:%d/%s]Cannot get TZ_msg cap.\n");
    return -1;
  }
  if (type < ZQ_MSG_TYPE_UP || type > ZQ_MSG_TYPE_3) {
    MSG_LOGE("[%s:%d/%s]Message type is error, %d.\n", type);
    return -1;
  }
  l4_utcb_t *utcb = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
  mr->mr[0] = static_cast<uint32_t>(ZQ_MSG_CODE_BASE + type);
  mr->mr[1] = value != nullptr ? *value : 0;
  const l4_msgtag_t tag = l4_ipc_call(g_msg_cap, utcb, l4_msgtag(ZQ_MSG_LABEL, 2, 0, 0), L4_IPC_NEVER);
  if (l4_ipc_error(tag, utcb) != 0) {
    MSG_LOGE("[%s:%d/%s]Failed to send message to ree-agent.\n");
    return -1;
  }
  // An empty reply leaves our own code in word 0; that is no answer.
  if (l4_msgtag_words(tag) < 1)
    return -1;
  return static_cast<int32_t>(mr->mr[0]);
}
