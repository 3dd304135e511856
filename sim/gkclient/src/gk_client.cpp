// Gatekeeper client stand-in: the same device-message exchange as the
// keymaster client, over "gk_client".
#include "gk_client.h"

#include <cstring>

#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/dev_exchange.h"
#include "vmbridge/device.h"
#include "zqcommon/log.h"

// Runs gatekeeper commands through a buffer shared with the service. gk_ipc_InvokeCommand opens a
// session, GK_Create_Dataspace attaches the buffer, and GK_Cmd_Invoke tells the service to process
// what was copied into it. Both send their messages through GK_Common_Work. The attached address
// lives in the global gk_ds_addr, so two sessions at once would overwrite each other's.
#define GKC_LOG(fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)

uint32_t gk_ds_addr = 0;

namespace {
constexpr uint8_t kSubcodeDataspace = 199;
constexpr uint8_t kInvokePayload = 16;
}  // namespace

extern "C" int GK_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *message, uint32_t connection) {
  return tvm_dev_exchange(caps, user, message, connection, __FILE_NAME__, __func__);
}

extern "C" int GK_Create_Dataspace(uint32_t connection, uint32_t *address) {
  if (address == nullptr) {
    GKC_LOG("addr is NULL!!\n");
    return -22;
  }
  *address = 0;
  _ds_msg caps{};
  caps.cap_count = 1;
  _user_msg user{};
  user.len = 1;
  user.user_msg[0] = kSubcodeDataspace;
  d_msg message{};
  // cap_count goes in as 1 and is checked again after the exchange, because a reply without a
  // capability leaves nothing to attach.
  if (GK_Common_Work(&caps, &user, &message, connection) != 0 || caps.cap_count < 1) {
    GKC_LOG("Did not disassemble dev msg \n");
    return -1;
  }
  uint32_t pd = 0;
  // A failed lookup is only logged; the attach below then goes ahead with whatever pd holds.
  if (tvm_get(&pd, "Current_PD") != 0) GKC_LOG("Error CAP!\n");
  uint32_t cap = caps.caps[0];
  uint32_t size = 0;
  int rc = tvm_create_ds(&cap, pd, address, &size, 0);
  if (rc != 0) {
    GKC_LOG("attatch ds error %d \n", rc);
    *address = 0;
    return rc;
  }
  // The gate exchanges 4 KiB; a smaller buffer cannot carry a request.
  if (size != 0 && size < GK_CLIENT_EXCHANGE) {
    GKC_LOG("dataspace of %u bytes is too small\n", size);
    tvm_ds_ctrl(connection, *address, 0);
    *address = 0;
    return -1;
  }
  return 0;
}

extern "C" int GK_Cmd_Invoke(uint32_t connection, void *, uint32_t *) {
  _ds_msg caps{};
  _user_msg user{};
  user.len = kInvokePayload;
  d_msg message{};
  int rc = GK_Common_Work(&caps, &user, &message, connection);
  if (rc < 0) GKC_LOG("GK Common work error %d \n", rc);
  return rc;
}

extern "C" int gk_ipc_InvokeCommand(void *buffer) {
  if (buffer == nullptr) return -1;
  uint32_t client = 0;
  int rc = tvm_get(&client, "gk_client");
  if (rc != 0) {
    GKC_LOG("tvm_get(gatekeeper_client) failed. Error:%d\n", rc);
    return -1;
  }
  uint32_t session = 0;
  rc = tvm_open_dev(client, &session);
  if (rc != 0) {
    GKC_LOG("tvm_open_dev(gatekeeper_client) failed. Error:%d\n", rc);
    return -1;
  }
  int run = -1;
  if (GK_Create_Dataspace(session, &gk_ds_addr) == 0) {
    auto *shared = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(gk_ds_addr));
    memcpy(shared, buffer, GK_CLIENT_EXCHANGE);
    run = GK_Cmd_Invoke(session, nullptr, nullptr);
    // Copied back even when the run failed, so the caller's buffer is overwritten in either case.
    memcpy(buffer, shared, GK_CLIENT_EXCHANGE);
  }
  tvm_close_dev(client, session);
  // Non-zero only when the attach succeeded, since GK_Create_Dataspace resets the address on
  // failure.
  if (gk_ds_addr != 0) tvm_ds_ctrl(session, gk_ds_addr, 0);
  gk_ds_addr = 0;
  return run < 0 ? -1 : 0;
}
