// ZqNANDspace: serves program images on "SDNamespace" and tells the
// normal-world agent that it is up.
#include <l4host/l4.h>

#include "nand_log.h"
#include "namespace_server.h"
#include "zqmsg/agent_msg.h"

int main() {
  static L4Re::Util::Registry_server<> server;
  static zqnand::Namespace_server images;
  const L4::Cap<void> cap = server.registry()->register_obj(&images, "SDNamespace");
  if (!cap.is_valid()) {
    NAND_LOGE("[%s:%d/%s]could not register the service SDNamespace!\n");
    return 1;
  }
  images.set_obj_cap(cap.cap());
  send_msg_2_reeagent(ZQ_MSG_TYPE_UP, nullptr);
  server.loop();
}
