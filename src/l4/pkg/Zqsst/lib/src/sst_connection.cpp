// Connections of the secure-storage client: slots, open and close, space
// information and the space's dataspace, and the default connection.
#include <cstring>

#include <l4host/l4.h>

#include "sst_internal.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/device.h"

// Opens sessions to storage devices found by name and keeps one slot for each connection, which
// later calls find by its handle. A session comes first, then an optional query for the space's
// sizes, then the opening of the space, which can map its dataspace. The slot remembers that
// mapping for block transfers until Sst_Close releases it. Requests go through Sst_Common_Work,
// and the sst_* wrappers run the same path on one default connection.
sst_client_slot rpmb_req[SST_CLIENT_SLOTS];
uint8_t server_cnt = 0;
uint32_t RPMB_MAX_PAGE_SIZE = SST_PAGE_UNIT;

namespace {
// The default connection of sst_init / sst_exit.
uint32_t sel_obj_dev = L4_INVALID_CAP;
int32_t sel_obj_o = 0;
sst_space_info_t g_default_space;
} // namespace

namespace sstc {

sst_client_slot *slot_of(int32_t handle) {
  // The used test has to come with the handle test: a cleared slot has handle 0 and would
  // otherwise match a real handle of 0.
  for (auto &s : rpmb_req)
    if (s.used != 0 && s.handle == static_cast<uint32_t>(handle))
      return &s;
  return nullptr;
}

} // namespace sstc

extern "C" {

int Sst_Open(const char *name, uint32_t *device, int32_t *handle) {
  uint32_t dev = L4_INVALID_CAP;
  if (name == nullptr || device == nullptr || handle == nullptr || tvm_get(&dev, name, 0) != 0) {
    SST_LOGE("[%s:%d/%s]Did not get an its dev \n");
    return -1;
  }
  // A lookup can return 0 and still leave no usable capability, so the value is tested separately.
  if (l4_is_invalid_cap(dev)) {
    SST_LOGE("[%s:%d/%s]Did not find dev_cap \n");
    return -1;
  }
  uint32_t session = 0;
  if (tvm_open_dev(dev, &session, 0) != 0) {
    SST_LOGE("[%s:%d/%s]open device fail ! \n");
    return -1;
  }
  sst_client_slot *free_slot = nullptr;
  for (auto &s : rpmb_req) {
    if (s.used == 0) {
      free_slot = &s;
      break;
    }
  }
  if (free_slot == nullptr) {
    // The session is already open by the time the slots are searched, so it must be closed here or
    // nothing would hold its handle any more.
    tvm_close_dev(dev, session, 0);
    SST_LOGE("[%s:%d/%s]No server space left on device ! \n");
    return -28;
  }
  std::memset(free_slot, 0, sizeof *free_slot);
  // Keep the name terminated: at most 31 characters are kept.
  std::strncpy(free_slot->name, name, SST_NAME_SIZE - 1);
  free_slot->used = 1;
  free_slot->device = dev;
  free_slot->handle = session;
  ++server_cnt;
  *device = dev;
  *handle = static_cast<int32_t>(session);
  return 0;
}

int Sst_Close(uint32_t device, int32_t handle) {
  int result = 0;
  // A failed device close is only remembered in the result. The slot and its mapping are still
  // released below, so the slot can be reused.
  if (tvm_close_dev(device, static_cast<uint32_t>(handle), 0) != 0) {
    SST_LOGE("[%s:%d/%s]close device fail ! \n");
    result = -1;
  }
  sst_client_slot *s = sstc::slot_of(handle);
  if (s == nullptr)
    return result;
  // A zero address means that no dataspace was attached to this connection.
  if (s->ds_addr != 0) {
    const int r = tvm_ds_ctrl(s->ds_cap, s->ds_addr, 0);
    if (r != 0) {
      SST_LOGE("[%s:%d/%s] sst client destroy dataspace failed ! \n");
      return r;
    }
  }
  std::memset(s, 0, sizeof *s);
  --server_cnt;
  return result;
}

// The caller fills the bytes from index 1 and sets len to count the opcode as well, so opcode plus
// priority gives 2. The reply overwrites both ds and um. It must echo the opcode in byte 0 and
// carry a little-endian signed result in bytes 1 to 4, hence the minimum of 5 bytes. For example,
// {1, 0, 0, 0, 0} answers opcode 1 with result 0.
int Sst_Common_Work(_ds_msg *ds, _user_msg *um, d_msg *msg, int32_t handle, uint8_t opcode) {
  um->user_msg[0] = opcode;
  int r = assemble_dev_msg(*ds, *um, msg);
  if (r != 0) {
    SST_LOGE("[%s:%d/%s]Did not assemble dev msg ! error = %d \n", r);
    return r;
  }
  r = tvm_op_dev(static_cast<uint32_t>(handle), msg, 0);
  if (r != 0) {
    SST_LOGE("[%s:%d/%s]Did not open dev. error=%d \n", r);
    return r;
  }
  r = disassemble_dev_msg(ds, um, *msg);
  if (r != 0) {
    SST_LOGE("[%s:%d/%s]Did not disassemble dev msg ! error = %d \n", r);
    return r;
  }
  if (um->len < 1 || um->user_msg[0] != opcode) {
    SST_LOGE("[%s:%d/%s]  %d opcode ERROR %d ! \n", opcode, um->user_msg[0]);
    return -1;
  }
  if (um->len < 5) {
    SST_LOGE("[%s:%d/%s]  %d operation  ERROR ! \n", opcode);
    return -1;
  }
  const auto result = static_cast<int32_t>(sstc::get_le32(&um->user_msg[1]));
  if (result < 0)
    SST_LOGE("[%s:%d/%s]  %d operation  ERROR ! \n", opcode);
  return result;
}

int Sst_Get_Current_Cap_Space_Info(int32_t handle, sst_space_info_t *info) {
  if (info == nullptr) {
    SST_LOGE("[%s:%d/%s]ds_info is NULL!!\n");
    return -22;
  }
  _ds_msg ds{};
  _user_msg um{};
  d_msg msg{};
  um.len = 2;
  um.user_msg[1] = SST_PRIORITY_LEVEL_1;
  const int r = Sst_Common_Work(&ds, &um, &msg, handle, SST_OP_SPACE_INFO);
  if (r < 0) {
    SST_LOGE("[%s:%d/%s]Sst_Get_Current_Cap_Space_Info error %d \n", r);
    return r;
  }
  // Five bytes are just the opcode and the result: the request succeeded but carried no space
  // fields.
  if (um.len == 5) {
    SST_LOGE("[%s:%d/%s]No Information after Get_Current_Cap_Space_Info  \n");
    SST_LOGE("[%s:%d/%s]You need get cap or config them before Get_Current_Cap_Space_Info  \n");
    return -1;
  }
  // opcode, result, priority, size, flags, block count, blocks per request
  if (um.len < 19) {
    SST_LOGE("[%s:%d/%s]Sst_Get_Current_Cap_Space_Info error %d \n", -1);
    return -1;
  }
  // The fields are packed without padding, so they are read one by one instead of copied over the
  // struct. Counted from byte 5 they take 1 + 4 + 1 + 4 + 4 = 14 bytes, which gives the minimum
  // length of 19.
  const uint8_t *p = &um.user_msg[5];
  info->priority = p[0];
  info->size = sstc::get_le32(p + 1);
  info->access_flags = p[5];
  info->block_count = sstc::get_le32(p + 6);
  uint32_t bpr = sstc::get_le32(p + 10);
  if (bpr > SST_MAX_BLOCKS_PER_REQUEST)
    bpr = SST_MAX_BLOCKS_PER_REQUEST;
  info->blocks_per_request = bpr;
  // This limit is shared by all connections and bounds the length in sst_l1_write and sst_l1_read.
  // A reply of 32 blocks is cut to 16 and gives 8192 bytes; a reply of 0 still allows one unit of
  // 512, though info reports 0.
  RPMB_MAX_PAGE_SIZE = SST_PAGE_UNIT * (bpr == 0 ? 1 : bpr);
  return r;
}

int Sst_Open_Current_Cap_Space(int32_t handle, sst_space_info_t *info) {
  // Here info is only read: a nonzero block_count asks for the mapping, while null or zero just
  // opens the space.
  const bool attach = info != nullptr && info->block_count != 0;
  _ds_msg ds{};
  _user_msg um{};
  d_msg msg{};
  ds.cap_count = attach ? 1 : 0;
  um.len = 2;
  um.user_msg[1] = SST_PRIORITY_LEVEL_1;
  const int r = Sst_Common_Work(&ds, &um, &msg, handle, SST_OP_OPEN_SPACE);
  if (r < 0) {
    SST_LOGE("[%s:%d/%s]Sst_Common_Work error %d \n", r);
    return r;
  }
  if (!attach)
    return r;
  // The reply has replaced the count set above, so this tests whether a capability really came
  // back before caps[0] is used.
  if (ds.cap_count < 1) {
    SST_LOGE("[%s:%d/%s]attatch ds error %d \n", -1);
    return -1;
  }
  uint32_t task = L4_INVALID_CAP;
  if (tvm_get(&task, "Current_PD", 0) != 0)
    SST_LOGE("[%s:%d/%s]cap error\n");
  uint32_t cap = ds.caps[0], addr = 0, size = 0;
  const int a = tvm_create_ds(&cap, task, &addr, &size, TVM_DS_ATTACH);
  if (a != 0) {
    SST_LOGE("[%s:%d/%s]attatch ds error %d \n", a);
    return a;
  }
  if (sst_client_slot *s = sstc::slot_of(handle); s != nullptr) {
    if (s->ds_addr != 0)
      tvm_ds_ctrl(s->ds_cap, s->ds_addr, 0); // a second open replaces the mapping
    s->ds_cap = cap;
    s->ds_addr = addr;
    s->ds_size = size;
  } else {
    // No slot has this handle, so nothing could find the mapping again to release it; it is
    // dropped at once.
    tvm_ds_ctrl(cap, addr, 0);
  }
  return r;
}

int Sst_Close_Current_Cap_Space(int32_t, sst_space_info_t *) { return 0; }
int Sst_Read_Current_Cap_Space(int32_t, sst_space_info_t *) { return 0; }
int Sst_Write_Current_Cap_Space(int32_t, sst_space_info_t *) { return 0; }

// Stores the device and handle that sst_info, sst_open and sst_exit use, so it has to succeed
// before any of them is called.
int sst_init(const char *name) { return Sst_Open(name, &sel_obj_dev, &sel_obj_o); }
int sst_info(sst_space_info_t *info) { return Sst_Get_Current_Cap_Space_Info(sel_obj_o, info); }
int sst_open(void) {
  return Sst_Open_Current_Cap_Space(sel_obj_o, &g_default_space);
}
int sst_close(void) { return 0; }
int sst_exit(void) { return Sst_Close(sel_obj_dev, sel_obj_o); }

int sst_write(int32_t, const unsigned char *buffer, uint32_t) {
  if (buffer == nullptr) {
    SST_LOGE("[%s:%d/%s]buff_addr is NULL!!\n");
    return -22;
  }
  return 0;
}

int sst_read(int32_t, unsigned char *buffer, uint32_t) {
  if (buffer == nullptr) {
    SST_LOGE("[%s:%d/%s]buff_addr is NULL!!\n");
    return -22;
  }
  return 0;
}

} // extern "C"
