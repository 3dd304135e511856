// The keymaster client: open, fetch the shared buffer, copy in, run, copy
// back, close, release; nothing of a connection survives a call.
#include "km_client.h"

#include <cstdlib>
#include <cstring>

#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/dev_exchange.h"
#include "vmbridge/device.h"
#include "zqcommon/log.h"

#define KMC_LOG(fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)

uint32_t km_ds_addr = 0;
uint32_t km_ds_size = 0;

namespace {

// Handles of the current call, overwritten by the next one. As they are shared without a lock,
// calls must not overlap.
uint32_t g_km_sel_client_caps = 0;
uint32_t g_km_sel_device_caps = 0;
uint32_t g_km_ds_cap = 0;
uint8_t *cmd_buffer = nullptr;  // taken on first use and kept

constexpr uint8_t kSubcodeDataspace = 199;
constexpr uint8_t kInvokePayload = 16;

// Assembles the word byte by byte, so neither alignment nor the machine's byte order matters.
uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

extern "C" int KM_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *message, uint32_t connection) {
  return tvm_dev_exchange(caps, user, message, connection, __FILE_NAME__, __func__);
}

extern "C" int KM_Create_Dataspace(uint32_t connection, uint32_t *address) {
  if (address == nullptr) {
    KMC_LOG("addr is NULL!!\n");
    return -22;
  }
  // Cleared first, so that a failed hand-out leaves size 0 rather than that of an earlier call.
  km_ds_size = 0;
  _ds_msg caps{};
  // One capability slot is announced; the reply's dataspace capability is read from it below.
  caps.cap_count = 1;
  _user_msg user{};
  user.len = 1;
  user.user_msg[0] = kSubcodeDataspace;
  d_msg message{};
  if (KM_Common_Work(&caps, &user, &message, connection) != 0) {
    KMC_LOG("Did not disassemble dev msg \n");
    return -1;
  }
  uint32_t pd = 0;
  if (tvm_get(&pd, "Current_PD") != 0) KMC_LOG("Error CAP!\n");
  uint32_t cap = caps.caps[0];
  uint32_t size = 0;
  int rc = tvm_create_ds(&cap, pd, address, &size, 0);
  if (rc != 0) {
    KMC_LOG("attatch ds error %d \n", rc);
    return rc;
  }
  // Stored only after success; km_ipc_InvokeCommand needs it to release the dataspace.
  g_km_ds_cap = cap;
  km_ds_size = size;
  return 0;
}

// The buffer and length go unused: the caller has already placed the command in the shared buffer,
// and the message itself is 16 zero bytes that set the exchange going.
extern "C" int KM_Cmd_Invoke(uint32_t connection, void *, uint32_t *) {
  _ds_msg caps{};
  _user_msg user{};
  user.len = kInvokePayload;
  d_msg message{};
  int rc = KM_Common_Work(&caps, &user, &message, connection);
  if (rc < 0) KMC_LOG("KM Common work error %d \n", rc);
  return rc;
}

// Runs one command over a fresh connection. *length is the size for both directions: as many bytes
// are copied back as were sent, and it is not updated. With a null buffer or length nothing is
// copied.
extern "C" int km_ipc_InvokeCommand(void *buffer, uint32_t *length) {
  if (length != nullptr && *length > KM_CLIENT_MAX_MESSAGE) {
    KMC_LOG("Data length is too large !\n");
    return -1;
  }
  if (cmd_buffer == nullptr) cmd_buffer = static_cast<uint8_t *>(calloc(1, KM_CLIENT_MAX_MESSAGE));
  int rc = tvm_get(&g_km_sel_client_caps, "keymaster_client");
  if (rc != 0) {
    KMC_LOG("tvm_get(km_client) failed. Error:%d\n", rc);
    return -1;
  }
  rc = tvm_open_dev(g_km_sel_client_caps, &g_km_sel_device_caps);
  if (rc != 0) {
    KMC_LOG("tvm_open_dev(keymaster_client) failed. Error:%d\n", rc);
    return -1;
  }
  if (KM_Create_Dataspace(g_km_sel_device_caps, &km_ds_addr) != 0) {
    tvm_close_dev(g_km_sel_client_caps, g_km_sel_device_caps);
    return -1;
  }
  auto *shared = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(km_ds_addr));
  // Clears the whole message area before the copy, so a short command is not followed by remains
  // of an earlier one.
  memset(shared, 0, KM_CLIENT_MAX_MESSAGE);
  const bool copy = buffer != nullptr && length != nullptr;
  if (copy) memcpy(shared, buffer, *length);
  int run = KM_Cmd_Invoke(g_km_sel_device_caps, buffer, length);
  // Must happen before the dataspace is released below, since shared points into it.
  if (copy) memcpy(buffer, shared, *length);
  rc = tvm_close_dev(g_km_sel_client_caps, g_km_sel_device_caps);
  tvm_ds_ctrl(g_km_ds_cap, km_ds_addr, 0);
  km_ds_addr = 0;
  // A failed command takes precedence; otherwise the result of closing the device is returned.
  return run < 0 ? -1 : rc;
}

// Sends command 29 and reads the reply in the same array: result at byte 4, key length at 16, key
// from 104. Returns 0, a negative transport error or the keymaster's own result.
extern "C" int get_hmac_key(unsigned char *key, uint32_t *length) {
  if (key == nullptr || length == nullptr) {
    KMC_LOG("hmackey or hmackeylen is NULL\n\n");
    return -1;
  }
  uint8_t message[KM_HMAC_KEY_MESSAGE] = {};
  message[0] = 29;
  uint32_t message_length = sizeof(message);
  int rc = km_ipc_InvokeCommand(message, &message_length);
  if (rc < 0) {
    *length = 0;
    return rc;
  }
  int32_t result = static_cast<int32_t>(le32(message + 4));
  if (result != 0) {
    KMC_LOG("get_hmac_key failed. Error:%d\n\n", result);
    return result;
  }
  uint32_t n = le32(message + 16);
  // The message has 136 - 104 = 32 bytes left for the key, so a larger answer is cut to that.
  // *length is not read as a capacity, so the caller's key buffer must hold 32 bytes.
  if (n > KM_HMAC_KEY_MESSAGE - 104) n = KM_HMAC_KEY_MESSAGE - 104;
  *length = n;
  memcpy(key, message + 104, n);
  memset(message, 0, sizeof(message));
  return 0;
}
