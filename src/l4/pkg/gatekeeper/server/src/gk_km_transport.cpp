// The keymaster transport of the gatekeeper: opens "keymaster_client",
// fetches the keymaster's shared buffer, runs one command message in it and
// closes again, whatever the outcome.
#include <cstring>

#include <l4host/l4.h>
#include <openssl/crypto.h>

#include "gatekeeper/gk_platform.h"
#include "km_client.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/device.h"

namespace {
// The keymaster's shared buffer holds 0x80000 bytes; a gatekeeper message
// is far smaller (104 bytes and a capped password).
constexpr uint32_t kKeymasterBuffer = 0x80000;
}  // namespace

extern "C" int gk_keymaster_transport(uint8_t *message, uint32_t length) {
  if (message == nullptr || length > kKeymasterBuffer) return -1;
  uint32_t client = 0;
  int rc = tvm_get(&client, "keymaster_client");
  if (rc != 0) {
    GK_LOG("tvm_open_dev(keymaster_client) failed. Error:%d\n", rc);
    return -1;
  }
  uint32_t session = 0;
  rc = tvm_open_dev(client, &session);
  if (rc != 0) {
    GK_LOG("tvm_open_dev(keymaster_client) failed. Error:%d\n", rc);
    return -1;
  }
  uint32_t address = 0;
  int result = -1;
  if (KM_Create_Dataspace(session, &address) == 0 && address != 0) {
    auto *shared = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
    memcpy(shared, message, length);
    result = KM_Cmd_Invoke(session, nullptr, nullptr);
    memcpy(message, shared, length);
    l4_cache_clean_data(reinterpret_cast<l4_addr_t>(message), reinterpret_cast<l4_addr_t>(message) + length);
    // The password travelled in the keymaster's buffer: leave none of it.
    OPENSSL_cleanse(shared, length);
    if (result < 0) GK_LOG("KM_Cmd_Invoke failed. Error:%d\n", result);
  } else {
    GK_LOG("KM_Create_Dataspace failed\n");
  }
  tvm_close_dev(client, session);
  if (address != 0) tvm_ds_ctrl(session, address, 0);
  return result < 0 ? -1 : 0;
}
