/* crypto_service: probes the crypto engine, serves "TZ_crypto" and tells the
 * normal-world agent that it is up. */
#include <stdio.h>

#include <l4host/l4.h>
#include <zqcommon/server_pipe.h>
#include <zqmsg/agent_msg.h>

#include "crypto_platform.h"
#include "tz_crypto_server.h"

int main() {
  static TZ_crypto_server server;

  const crypto_driver_ops *ops = crypto_probe(nullptr);
  if (ops == nullptr) {
    printf("call crypto_probe failed!\n");
    return -1;
  }
  server.set_ops(ops);

  L4::Cap<L4::Ipc_gate> gate(l4re_env_get_cap("TZ_crypto"));
  if (gate.is_valid()) {
    if (!bind_gate(&server, gate).is_valid())
      printf("crypto_service: binding TZ_crypto failed\n");
  } else {
    printf("crypto_service: no TZ_crypto capability\n");
  }

  /* The gate's start-up counts this notice whether or not a client can
   * reach us, so it is sent in every case. */
  (void)send_msg_2_reeagent(1, nullptr);

  for (;;)
    L4Re::Util::server_loop(l4_utcb());
}
