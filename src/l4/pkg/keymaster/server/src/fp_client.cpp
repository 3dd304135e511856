// The fingerprint application client: device "fp_client", the shared
// dataspace hand-out (header 1, byte 199) and the command invocation.
#include "fp_client.h"

#include <cstdlib>
#include <cstring>

#include "zqcommon/log.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/dev_exchange.h"
#include "vmbridge/device.h"

uint32_t fp_ds_addr = 0;
uint32_t fp_ds_size = 0;

// __VA_OPT__ adds the comma only when arguments follow, so a plain message compiles as well.
#define FP_LOG(fmt, ...) log_error("[%s:%d/%s]" fmt, "fp_client", __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint8_t kSubcodeDataspace = 199;
constexpr uint32_t kIdentifyClass = 2, kIdentifyId = 150, kIdentifySize = 134;

// Allocated on the first command and kept for later ones, which clear it before use.
uint8_t *g_buffer = nullptr;
uint32_t g_ds_cap = 0;

uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void wr32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t min3(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t m = a < b ? a : b;
  return m < c ? m : c;
}

// May be called with nothing attached: a zero address skips the detach, and the three values are
// reset either way. The early exit and the normal end of a command both rely on this.
void release_dataspace() {
  if (fp_ds_addr != 0)
    tvm_ds_ctrl(g_ds_cap, fp_ds_addr, 0);
  fp_ds_addr = 0;
  g_ds_cap = 0;
  fp_ds_size = 0;
}

} // namespace

extern "C" {

int FP_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *wire, uint32_t device) {
  return tvm_dev_exchange(caps, user, wire, device, "fp_client", __func__);
}

// Asks the application for its dataspace and attaches it to the own task. *addr, the capability
// and the size are set only when every step has worked.
int FP_Create_Dataspace(uint32_t device, uint32_t *addr) {
  if (addr == nullptr) {
    FP_LOG("addr is NULL!!\n");
    return -22;
  }
  _ds_msg caps{};
  caps.cap_count = 1;
  _user_msg user{};
  user.len = 1;
  user.user_msg[0] = kSubcodeDataspace;
  d_msg wire{};
  // A reply without a capability counts as a failure too, because caps[0] would then name nothing.
  if (FP_Common_Work(&caps, &user, &wire, device) < 0 || caps.cap_count < 1) {
    FP_LOG("Did not disassemble dev msg \n");
    return -1;
  }
  uint32_t task = 0;
  if (tvm_get(&task, "Current_PD") != 0) {
    // Without the own task there is nothing to attach into.
    FP_LOG("Error CAP!\n");
    return -1;
  }
  uint32_t cap = caps.caps[0], where = 0, size = 0;
  const int rc = tvm_create_ds(&cap, task, &where, &size, TVM_DS_ATTACH);
  if (rc != 0) {
    FP_LOG("attatch ds error %d \n", rc);
    return rc;
  }
  g_ds_cap = cap;
  fp_ds_size = size;
  *addr = where;
  return 0;
}

// Runs one command whose header stands at the start of buffer, with the data behind it. The data
// pass through the attached dataspace and only the 16 header bytes through the message; the reply
// returns the same way.
int FP_Cmd_Invoke(uint32_t device, uint8_t *buffer, uint32_t *length) {
  uint8_t *shared = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(fp_ds_addr));
  // A data length, asked or answered, must fit the payload capacity, the
  // attached dataspace and the caller's room: one that does not is refused
  // whole, never cut.
  const uint32_t room = length != nullptr ? *length : uint32_t(FP_CMD_PAYLOAD_MAX);
  // Without a dataspace the limit is 0, so only commands without data get through. With a room of
  // 134 and larger other bounds, 134 bytes pass and 135 are refused.
  const uint32_t limit = min3(room, FP_CMD_PAYLOAD_MAX, shared != nullptr ? fp_ds_size : 0);
  // Writes the refusal into the header as well, so a caller that reads only the result word sees
  // it, and a data length of 0 keeps it from using stale data.
  auto refuse = [&](const char *what, uint32_t asked) {
    FP_LOG("%s data length %u exceeds %u \n", what, asked, limit);
    wr32(buffer + 8, static_cast<uint32_t>(FP_CMD_REFUSED));
    wr32(buffer + 12, 0);
    if (length != nullptr)
      *length = 0;
    return FP_CMD_REFUSED;
  };
  const uint32_t out = rd32(buffer + 12);
  if (out > limit)
    return refuse("request", out);
  // The data must be in place before the exchange, as the message carries only the header.
  if (out != 0)
    std::memcpy(shared, buffer + FP_CMD_HEADER_SIZE, out);
  _ds_msg caps{};
  _user_msg user{};
  user.len = FP_CMD_HEADER_SIZE;
  std::memcpy(user.user_msg, buffer, FP_CMD_HEADER_SIZE);
  d_msg wire{};
  const int rc = FP_Common_Work(&caps, &user, &wire, device);
  if (rc < 0) {
    FP_LOG("FP Common work error %d \n", rc);
    return rc;
  }
  if (user.len >= FP_CMD_HEADER_SIZE)
    std::memcpy(buffer, user.user_msg, FP_CMD_HEADER_SIZE);
  // The header now holds the length the application answered, so it is checked against the same
  // limit before anything is copied.
  const uint32_t back = rd32(buffer + 12);
  if (back > limit)
    return refuse("reply", back);
  if (back != 0)
    std::memcpy(buffer + FP_CMD_HEADER_SIZE, shared, back);
  if (length != nullptr)
    *length = back;
  return 0;
}

// Runs one complete session: open the device, attach the dataspace, build the command, invoke,
// copy the results out, close and release. category is the result word in both directions; *length
// is the request size and the caller's capacity on entry, and the reply size on return.
int fp_ipc_InvokeCommand(uint32_t query_class, uint32_t query_id, uint32_t *category, uint8_t *data,
                         uint32_t *length) {
  if (g_buffer == nullptr) {
    g_buffer = static_cast<uint8_t *>(std::calloc(1, FP_CMD_BUFFER_SIZE));
    if (g_buffer == nullptr)
      return -1;
  }
  uint32_t ref = 0, device = 0;
  int rc = tvm_get(&ref, "fp_client");
  if (rc != 0) {
    FP_LOG("tvm_get(fp_client) failed. Error:%d\n", rc);
    return -1;
  }
  rc = tvm_open_dev(ref, &device);
  if (rc != 0) {
    FP_LOG("tvm_open_dev(fp_client) failed. Error:%d\n", rc);
    return -1;
  }
  const bool attached = FP_Create_Dataspace(device, &fp_ds_addr) == 0 && fp_ds_addr != 0;
  // The buffer outlives the call, so it is cleared to keep data of an earlier command out of this
  // one.
  std::memset(g_buffer, 0, FP_CMD_BUFFER_SIZE);
  // Both failures share one cleanup, since the device is already open. A missing dataspace gives
  // -1 even when the length is also too large.
  if (!attached || (length != nullptr && *length > FP_CMD_PAYLOAD_MAX)) {
    tvm_close_dev(ref, device);
    release_dataspace();
    return attached ? FP_CMD_TOO_LONG : -1;
  }
  const uint32_t capacity = length != nullptr ? *length : 0;
  wr32(g_buffer, query_class);
  wr32(g_buffer + 4, query_id);
  if (category != nullptr)
    wr32(g_buffer + 8, *category);
  if (length != nullptr) {
    wr32(g_buffer + 12, *length);
    if (data != nullptr && *length > 0)
      std::memcpy(g_buffer + FP_CMD_HEADER_SIZE, data, *length);
  }
  // Passed as the room and overwritten with the reply's length. It is the buffer's full capacity,
  // not the caller's, so a longer reply is still accepted here and shortened below.
  uint32_t returned = FP_CMD_PAYLOAD_MAX; // the room of the command buffer
  FP_Cmd_Invoke(device, g_buffer, length != nullptr ? &returned : nullptr);
  if (category != nullptr)
    *category = rd32(g_buffer + 8);
  if (length != nullptr && data != nullptr) {
    // An over-long reply is cut to the caller's buffer.
    const uint32_t n = returned < capacity ? returned : capacity;
    // With a capacity of 134, a reply of 200 bytes delivers its first 134, and *length becomes
    // 134.
    std::memcpy(data, g_buffer + FP_CMD_HEADER_SIZE, n);
    *length = n;
  } else if (length != nullptr) {
    *length = returned;
  }
  // The value returned is that of closing the device; the application's own result reaches the
  // caller through category.
  rc = tvm_close_dev(ref, device);
  release_dataspace();
  return rc;
}

// The buffer is used both ways: its 134 bytes are sent as request data and then overwritten by the
// reply, so it must be readable and writable for that size. The reply's length and result word are
// not passed on.
int wechat_fp_get_identify_result(unsigned char *buffer) {
  uint32_t length = kIdentifySize;
  return fp_ipc_InvokeCommand(kIdentifyClass, kIdentifyId, nullptr, buffer, &length);
}

} // extern "C"
