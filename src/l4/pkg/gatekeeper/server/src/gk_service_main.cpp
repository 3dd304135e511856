// gk_service: binds the administration object to "gk_server", reports
// readiness and runs the server loop.
#include <cstdint>

#include <l4host/l4.h>

#include "gatekeeper/gk_platform.h"
#include "gk_server_frame.h"
#include "zqmsg/agent_msg.h"

int main() {
  static L4Re::Util::Registry_server<> server;
  static gksvc::gatekeeper_server gatekeeper;
  static gksvc::admin_server admin(&gatekeeper);

  L4::Cap<void> cap = server.registry()->register_obj(&admin, "gk_server");
  if (!cap.is_valid()) {
    GK_LOG("[VESK][GK]VESK gk server start fault.\n\n");
    return 1;
  }
  admin.set_obj_cap(cap.cap());
  uint32_t value = 0;
  send_msg_2_reeagent(1, &value);
  server.loop();
}
