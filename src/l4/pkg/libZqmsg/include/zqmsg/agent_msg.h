/* Notices to the normal-world agent through "TZ_msg". */
#ifndef ZQMSG_AGENT_MSG_H
#define ZQMSG_AGENT_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZQ_MSG_LABEL = 4,
  ZQ_MSG_TYPE_UP = 1,     /* code 65 */
  ZQ_MSG_TYPE_LOADED = 2, /* code 66 */
  ZQ_MSG_TYPE_3 = 3,      /* code 67 */
  ZQ_MSG_CODE_BASE = 64
};

/* Sends {code, *value or 0}; the reply's word 0, or -1 on failure. */
int32_t send_msg_2_reeagent(int type, const uint32_t *value);

#ifdef __cplusplus
}
#endif

#endif
