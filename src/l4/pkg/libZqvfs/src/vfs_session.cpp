// Device session, shared-buffer mapping and the message exchange of libsecvfs.
#include "vfs_session.h"

#include <cstring>

#include <l4host/l4.h>

#include "secvfs/vfs.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/device.h"
#include "zqcommon/log.h"

namespace {

// Pause between refused opens: the gate serves one session at a time, and
// a tight spin would only burn the CPU the holder needs to finish.
constexpr int kOpenRetryUs = 10000;

// What one frame needs between open and close. ds_addr of 0 means that nothing is mapped, and
// have_session tells whether there is a session to close.
struct Vfs_state {
  uint32_t task = L4_INVALID_CAP;
  uint32_t dev = L4_INVALID_CAP;
  uint32_t session = L4_INVALID_CAP;
  bool have_session = false;
  uint32_t ds_cap = L4_INVALID_CAP;
  uint32_t ds_addr = 0;
  uint32_t ds_size = 0;
};

// One instance for the whole program, so a second frame must not start before the first has ended.
Vfs_state g_vfs;

} // namespace

extern "C" {

// Looks up both capabilities on each open, then retries until the device accepts. Only a failed
// lookup returns an error; a device that keeps refusing blocks the caller.
int __VESK_open_device(void) {
  int r = tvm_get(&g_vfs.task, "Current_PD");
  if (r != 0) {
    VFS_LOGE("[%s:%d/%s]call tvm_get(Current_PD) failed !! error:%d\n", r);
    return r;
  }
  r = tvm_get(&g_vfs.dev, "TZ_vfs");
  if (r != 0) {
    VFS_LOGE("[%s:%d/%s]call tvm_get(TZ_vfs) failed !! error:%d\n", r);
    return r;
  }
  // The device refuses while another caller holds it; wait as long as it takes.
  while (tvm_open_dev(g_vfs.dev, &g_vfs.session, 0) != 0)
    l4_usleep(kOpenRetryUs);
  g_vfs.have_session = true;
  return 0;
}

// ds and um are used both ways: they hold the request on entry and are overwritten with the reply,
// so callers must read what they need from the request beforehand.
int VFS_Common_Work(_ds_msg *ds, _user_msg *um, d_msg *msg, uint32_t session) {
  int r = assemble_dev_msg(*ds, *um, msg);
  if (r != 0) {
    VFS_LOGE("[%s:%d/%s]call assemble_dev_msg failed !! error:%d\n", r);
    return r;
  }
  r = tvm_op_dev(session, msg, 0);
  if (r != 0) {
    VFS_LOGE("[%s:%d/%s]call tvm_op_dev failed !! error:%d\n", r);
    return r;
  }
  r = disassemble_dev_msg(ds, um, *msg);
  if (r != 0) {
    VFS_LOGE("[%s:%d/%s]call disassemble_dev_msg failed !! error:%d\n", r);
    return r;
  }
  return 0;
}

// Asks the device for its buffer capability and attaches it to this task. The state is filled in
// only after every check has passed, so a failure leaves no mapping recorded.
int __VESK_domap(void) {
  _ds_msg ds{};
  _user_msg um{};
  d_msg msg{};
  ds.cap_count = 1;
  um.len = 1;
  um.user_msg[0] = VFS_OP_MAP;
  if (VFS_Common_Work(&ds, &um, &msg, g_vfs.session) != 0)
    return -1;
  // The reply has to repeat the opcode; otherwise its remaining bytes cannot be taken as the
  // answer to this request.
  if (um.len < 1 || um.user_msg[0] != VFS_OP_MAP) {
    VFS_LOGE("[%s:%d/%s]Opcode is wrong !! user_message.user_msg[0]:%d\n", um.user_msg[0]);
    return -1;
  }
  // A reply too short to hold a result is treated as -1, so it fails the next test.
  const int32_t result =
      um.len >= VFS_REPLY_MIN_LEN ? static_cast<int32_t>(secvfs::get_le32(&um.user_msg[1])) : -1;
  if (result != 0 || ds.cap_count < 1) {
    VFS_LOGE("[%s:%d/%s]return value is wrong !! result:%d\n", result);
    return -1;
  }
  uint32_t cap = ds.caps[0], addr = 0, size = 0;
  const int r = tvm_create_ds(&cap, g_vfs.task, &addr, &size, TVM_DS_ATTACH);
  // Address 0 counts as failure because __VESK_unmap reads it as no mapping.
  if (r != 0 || addr == 0 || size == 0) {
    VFS_LOGE("[%s:%d/%s]call tvm_create_ds failed !! error:%d\n", r);
    return -1;
  }
  g_vfs.ds_cap = cap;
  g_vfs.ds_addr = addr;
  g_vfs.ds_size = size;
  return 0;
}

int __VESK_unmap(void) {
  if (g_vfs.ds_addr != 0) {
    const int r = tvm_ds_ctrl(g_vfs.ds_cap, g_vfs.ds_addr, 0);
    if (r != 0)
      VFS_LOGE("[%s:%d/%s]call tvm_ds_ctrl failed !! error:%d\n", r);
  }
  // Cleared even when the detach failed, so that buffer() does not hand out the old address in a
  // later frame.
  g_vfs.ds_cap = L4_INVALID_CAP;
  g_vfs.ds_addr = 0;
  g_vfs.ds_size = 0;
  return 0;
}

int __VESK_close_device(void) {
  if (!g_vfs.have_session)
    return 0;
  // Cleared before the close, so a second call does nothing even if tvm_close_dev fails.
  g_vfs.have_session = false;
  return tvm_close_dev(g_vfs.dev, g_vfs.session, 0);
}

} // extern "C"

namespace secvfs {

uint8_t *buffer() { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(g_vfs.ds_addr)); }
uint32_t buffer_size() { return g_vfs.ds_size; }

int call(uint8_t op, const int32_t *args, unsigned nargs, int32_t *result) {
  _ds_msg ds{};
  _user_msg um{};
  d_msg msg{};
  // One opcode byte plus four per argument: unlink sends 1 byte, lseek with three arguments 13.
  um.len = static_cast<uint8_t>(1 + 4 * nargs);
  um.user_msg[0] = op;
  for (unsigned i = 0; i < nargs; ++i)
    put_le32(&um.user_msg[1 + 4 * i], static_cast<uint32_t>(args[i]));
  if (VFS_Common_Work(&ds, &um, &msg, g_vfs.session) != 0)
    return -1;
  if (um.len < 1 || um.user_msg[0] != op) {
    VFS_LOGE("[%s:%d/%s]Opcode is wrong !! user_message.user_msg[0]:%d\n", um.user_msg[0]);
    return -1;
  }
  // Callers see -1 for a broken exchange and find *result unchanged; an error reported by the
  // device arrives as 0 with a negative *result.
  if (um.len < VFS_REPLY_MIN_LEN) {
    VFS_LOGE("[%s:%d/%s]return value is wrong !! result:%d\n", -1);
    return -1;
  }
  *result = static_cast<int32_t>(get_le32(&um.user_msg[1]));
  return 0;
}

} // namespace secvfs
