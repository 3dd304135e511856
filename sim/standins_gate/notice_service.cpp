// A stand-in for a service program that does not exist yet: it logs one
// line, sends its start notice through "TZ_msg" and then only waits.
//   gate_notice_service NAME started|loaded [VALUE]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <l4host/l4.h>

#include "zqcommon/log.h"
#include "zqmsg/agent_msg.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gate_notice_service NAME started|loaded [VALUE]\n");
    return 2;
  }
  const char *name = argv[1];
  if (std::strcmp(argv[2], "silent") == 0) { // never reports: the gate's round times out
    for (;;)
      l4_sleep(1000);
  }
  const int type = std::strcmp(argv[2], "loaded") == 0 ? ZQ_MSG_TYPE_LOADED : ZQ_MSG_TYPE_UP;
  const uint32_t value = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)) : 0;
  log_info("[%s:%d/%s]%s stand-in serves\n", __FILE_NAME__, __LINE__, __func__, name);
  const int32_t r = send_msg_2_reeagent(type, &value);
  std::printf("%s: start notice %d value %u sent, answer %d\n", name, ZQ_MSG_CODE_BASE + type, value, r);
  std::fflush(stdout);
  for (;;)
    l4_sleep(1000);
}
