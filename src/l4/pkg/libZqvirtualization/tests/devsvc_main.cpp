// A device-service program for the end-to-end test: admin gate "test_dev",
// one session gate per client through the server pipes.
#include <cstdio>

#include "test_device.h"
#include "zqmsg/agent_msg.h"

int main() {
  static L4Re::Util::Registry_server<> server;
  static testdev::Ping ping;
  const L4::Cap<void> ping_cap = server.registry()->register_obj(&ping);
  static testdev::Session session(ping_cap);
  static testdev::Admin admin(&session);
  if (!server.registry()->register_obj(&admin, "test_dev").is_valid()) {
    std::printf("devsvc: no test_dev capability\n");
    return 1;
  }
  // Tell the normal-world agent that the service is up.
  if (send_msg_2_reeagent(1, nullptr) != 0)
    std::printf("devsvc: start notice failed\n");
  std::printf("devsvc ready\n");
  std::fflush(stdout);
  server.loop();
}
