// sst_service: binds the sixteen storage spaces, reports readiness to the
// normal-world agent and serves them from one thread.
#include <l4host/l4.h>

#include "sst_server.h"

int main() {
  static L4Re::Util::Registry_server<> server;
  static admin_server admins[SST_SPACE_COUNT];
  const int r = sst_service_init(admins);
  if (r != 0)
    return r;
  server.loop();
}
