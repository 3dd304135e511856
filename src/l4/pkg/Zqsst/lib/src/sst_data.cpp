// Data operations of the secure-storage client: RPMB blocks through the
// space's dataspace, and the root path, keys and hardware id in the reply.
#include <cstring>

#include "sst_internal.h"
#include "vmbridge/device.h"

namespace {

enum Step_failure { kAssemble, kEvent, kUnpack };

// Sends um on the handle and unpacks the reply into it. 0, or the failing
// step's result with *step telling which step failed.
int exchange(int32_t handle, _user_msg *um, Step_failure *step) {
  _ds_msg ds{};
  d_msg msg{};
  int r = assemble_dev_msg(ds, *um, &msg);
  if (r != 0) {
    *step = kAssemble;
    return r;
  }
  r = tvm_op_dev(static_cast<uint32_t>(handle), &msg, 0);
  if (r != 0) {
    *step = kEvent;
    return r;
  }
  r = disassemble_dev_msg(&ds, um, msg);
  if (r != 0) {
    *step = kUnpack;
    return r;
  }
  return 0;
}

// Logs a failed exchange as the Part's lines do; unpack failures carry the
// operation's own line.
#define SST_LOG_STEP(step, r, own_line)                                  \
  do {                                                                   \
    if ((step) == kAssemble)                                             \
      SST_LOGE("[%s:%d/%s]did not assemble dev msg ! error = %d \n", r); \
    else if ((step) == kEvent)                                           \
      SST_LOGE("[%s:%d/%s]did not get event \n");                        \
    else                                                                 \
      SST_LOGE(own_line, r);                                             \
  } while (0)

// The i32 result of a reply, or -1 when the reply is too short to hold one.
int32_t reply_result(const _user_msg &um) {
  if (um.len < 5)
    return -1;
  return static_cast<int32_t>(sstc::get_le32(&um.user_msg[1]));
}

// Level-1 transfer: data in the space's dataspace, fields in the message.
int l1_transfer(int32_t handle, uint32_t block, unsigned char *in_out, uint32_t length, bool write) {
  sst_client_slot *s = sstc::slot_of(handle);
  if (s == nullptr || s->ds_addr == 0 || length > s->ds_size) {
    // Without the space's dataspace nothing can travel: a "success" here
    // would hand back an untouched buffer.
    if (write)
      SST_LOGE("[%s:%d/%s]  sst_write is ERROR  %d! \n", -1);
    else
      SST_LOGE("[%s:%d/%s]  sst_read is ERROR  %d! \n", -1);
    return -1;
  }
  auto *shared = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(s->ds_addr));
  if (write)
    std::memcpy(shared, in_out, length);
  _user_msg um{};
  um.len = 10;
  um.user_msg[0] = write ? SST_OP_L1_WRITE : SST_OP_L1_READ;
  um.user_msg[1] = SST_PRIORITY_LEVEL_1;
  sstc::put_le32(&um.user_msg[2], block);
  sstc::put_le32(&um.user_msg[6], length);
  Step_failure step = kAssemble;
  if (int r = exchange(handle, &um, &step); r != 0) {
    if (write)
      SST_LOG_STEP(step, r, "[%s:%d/%s]  sst_write is ERROR  %d! \n");
    else
      SST_LOG_STEP(step, r, "[%s:%d/%s]  sst_read is ERROR  %d! \n");
    return r;
  }
  const int32_t result = reply_result(um);
  if (!write && result >= 0)
    std::memcpy(in_out, shared, length);
  return result;
}

// Root path, keys and hardware id: reply {op, i32 result, byte, n, n bytes}.
// 0 and the n bytes in *data / *n, or a failure.
int l2_query(int32_t handle, const uint8_t *req, uint8_t req_len, const char *own_line, const uint8_t **data,
             uint32_t *n, _user_msg *um) {
  *um = _user_msg{};
  um->len = req_len;
  std::memcpy(um->user_msg, req, req_len);
  Step_failure step = kAssemble;
  if (int r = exchange(handle, um, &step); r != 0) {
    SST_LOG_STEP(step, r, own_line);
    return r;
  }
  const int32_t result = reply_result(*um);
  if (um->user_msg[0] != req[0] || result < 0 || um->len < 7) {
    SST_LOGE(own_line, result < 0 ? result : -1);
    return result < 0 ? result : -1;
  }
  *n = um->user_msg[6];
  if (*n > static_cast<uint32_t>(um->len) - 7u) { // more than the reply holds
    SST_LOGE(own_line, -1);
    return -1;
  }
  *data = &um->user_msg[7];
  return 0;
}

bool check_buffer(const void *buffer, uint32_t length) {
  if (buffer == nullptr) {
    SST_LOGE("[%s:%d/%s]buffer is NULL!!\n");
    return false;
  }
  if (length == 0) {
    SST_LOGE("[%s:%d/%s]Buffer length is Zero.\n");
    return false;
  }
  return true;
}

int key_query(int32_t handle, uint8_t op, unsigned char *buffer, uint32_t length, int number,
              const char *own_line, const char *mismatch_line) {
  if (!check_buffer(buffer, length))
    return -22;
  if (length > 0xFF) { // the request carries the length as one byte
    SST_LOGE(mismatch_line, 0xFF, length);
    return -22;
  }
  uint8_t req[4] = {op, SST_PRIORITY_LEVEL_2, static_cast<uint8_t>(length), static_cast<uint8_t>(number)};
  const uint8_t *data = nullptr;
  uint32_t n = 0;
  _user_msg um{};
  if (int r = l2_query(handle, req, number >= 0 ? 4 : 3, own_line, &data, &n, &um); r != 0)
    return r;
  if (n != length) {
    SST_LOGE(mismatch_line, n, length);
    return -22;
  }
  std::memcpy(buffer, data, n);
  return 0;
}

} // namespace

extern "C" {

int sst_l1_write(int32_t handle, uint32_t block, const unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    SST_LOGE("[%s:%d/%s]buffer is NULL!!\n");
    return -22;
  }
  if (length > RPMB_MAX_PAGE_SIZE) {
    SST_LOGE("[%s:%d/%s]Failed to write. size(%d) > %d. \n", static_cast<int>(length),
             static_cast<int>(RPMB_MAX_PAGE_SIZE));
    return -40;
  }
  return l1_transfer(handle, block, const_cast<unsigned char *>(buffer), length, true);
}

int sst_l1_read(int32_t handle, uint32_t block, unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    SST_LOGE("[%s:%d/%s]buffer is NULL!!\n");
    return -22;
  }
  if (length > RPMB_MAX_PAGE_SIZE) {
    SST_LOGE("[%s:%d/%s]Failed to read. size(%d) > %d. \n", static_cast<int>(length),
             static_cast<int>(RPMB_MAX_PAGE_SIZE));
    return -40;
  }
  return l1_transfer(handle, block, buffer, length, false);
}

int sst_l2_vfs_get_root_path(int32_t handle, char *buffer, uint32_t size) {
  if (!check_buffer(buffer, size))
    return -22;
  const uint8_t req[2] = {SST_OP_ROOT_PATH, SST_PRIORITY_LEVEL_2};
  const uint8_t *data = nullptr;
  uint32_t n = 0;
  _user_msg um{};
  if (int r = l2_query(handle, req, 2, "[%s:%d/%s]sst_l2_vfs_get_root_path is ERROR  %d! \n", &data, &n, &um);
      r != 0)
    return r;
  if (n >= size) {
    SST_LOGE("[%s:%d/%s]Real path lenght is %d, but the path buffer length is %d.\n", static_cast<int>(n),
             static_cast<int>(size));
    return -22;
  }
  std::memcpy(buffer, data, n);
  buffer[n] = '\0';
  return 0;
}

int sst_get_huk(int32_t handle, unsigned char *buffer, uint32_t length) {
  return key_query(handle, SST_OP_HUK, buffer, length, -1, "[%s:%d/%s]sst_get_huk is ERROR  %d! \n",
                   "[%s:%d/%s]Real hukey lenght is %d, but get buffer length is %d.\n");
}

int sst_get_hwid(int32_t handle, unsigned char *buffer, uint32_t length) {
  return key_query(handle, SST_OP_HWID, buffer, length, -1, "[%s:%d/%s]sst_get_hwid is ERROR  %d! \n",
                   "[%s:%d/%s]Real hwid lenght is %d, but get buffer length is %d.\n");
}

int sst_master_get_huk(int32_t handle, unsigned char *buffer, uint32_t number, uint32_t length) {
  if (!check_buffer(buffer, length))
    return -22;
  if (number < 1 || number > 7) {
    SST_LOGE("[%s:%d/%s]get hukey number incorrect.\n");
    return -22;
  }
  return key_query(handle, SST_OP_NUMBERED_KEY, buffer, length, static_cast<int>(number),
                   "[%s:%d/%s]sst_get_huk is ERROR  %d! \n",
                   "[%s:%d/%s]Real hukey lenght is %d, but get buffer length is %d.\n");
}

} // extern "C"
