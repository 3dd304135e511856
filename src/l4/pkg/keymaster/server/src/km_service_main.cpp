// km_service: binds the administration objects, reports readiness and runs
// the server loop.
#include <cstdint>

#include <l4host/l4.h>

#include "km_server_frame.h"
#include "kmcore/km_platform.h"
#include "zqmsg/agent_msg.h"

namespace {

// The gate of the secure world's own services (gatekeeper, fingerprint
// application); "keymaster_server" serves the normal world's listener.
constexpr const char *kSecureServerName = "keymaster_secure";

}  // namespace

int main() {
  // Every key and operation draws random bytes: one engine connection serves
  // them all.
  zq_crypto_keep_connections(1);
  static L4Re::Util::Registry_server<> server;
  static kmsvc::keymaster_server normal_km(KM_CLIENT_NORMAL_WORLD);
  static kmsvc::keymaster_server secure_km(KM_CLIENT_SECURE_WORLD);
  static kmsvc::admin_server normal_admin(&normal_km);
  static kmsvc::admin_server secure_admin(&secure_km);

  L4::Cap<void> cap = server.registry()->register_obj(&normal_admin, "keymaster_server");
  if (!cap.is_valid()) {
    KM_LOG("keymaster_server capability is missing or cannot be bound\n");
    return 1;
  }
  normal_admin.set_obj_cap(cap.cap());
  // The secure gate is optional: without it no client is served commands
  // 29, 30, 31 or 101.
  L4::Cap<void> secure = server.registry()->register_obj(&secure_admin, kSecureServerName);
  if (secure.is_valid()) secure_admin.set_obj_cap(secure.cap());

  uint32_t value = 0;
  send_msg_2_reeagent(1, &value);
  server.loop();
}
