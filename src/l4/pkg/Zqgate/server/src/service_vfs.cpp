// TZ_vfs: the single-session file device; each file operation is marshalled
// into service buffer 8 and carried to the normal world's file service.
#include <cstring>

#include "gate.h"
#include "service_common.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "zqcommon/server_pipe.h"

// Two server objects share the work: the device object opens and closes the one session, and the
// session object turns byte messages into outward calls. Opening creates a pipe whose gate leads
// to the session object and hands that gate to the client. For a file operation the session writes
// five request words at the start of the service buffer, makes the call and packs the result into
// a short reply. Paths lie in the data area, which starts at kDataOffset and which the service
// thread offers as a dataspace before it begins serving.
extern uint32_t g_vfs_buffer, g_vfs_size;

namespace {

constexpr uint32_t kDataOffset = 0x1000;
constexpr uint32_t kIoctlLength = 0x1200;
enum : uint8_t {
  OP_MAP = 7, OP_CLOSE_MSG = 10, OP_OPEN = 17, OP_READ = 18, OP_WRITE = 19, OP_IOCTL = 20, OP_CLOSE = 21,
  OP_FTRUNCATE = 22, OP_UNLINK = 23, OP_LSEEK = 24, OP_RENAME = 25, OP_MKDIR = 27, OP_RMDIR = 28
};
enum : uint32_t { NW_MKDIR = 33, NW_RMDIR = 34 };

volatile int g_session = 0;
l4_cap_idx_t g_shared_ds = L4_INVALID_CAP;

int32_t le_i32(const uint8_t *p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Length of the NUL-terminated string at the data area's offset `from`,
// or -1 when it is not terminated inside the data area.
long data_strlen(uint32_t from) {
  const uint32_t area = g_vfs_size - kDataOffset;
  const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(g_vfs_buffer + kDataOffset));
  for (uint32_t i = from; i < area; ++i)
    if (p[i] == 0)
      return long(i - from);
  return -1;
}

class Vfs_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint8_t m[L4_UTCB_MSG_BYTES] = {};
    unsigned got = ios.received_bytes();
    if (got > sizeof m)
      got = sizeof m;
    if (got < 3 || !ios.get_bytes(m, got))
      return -38;
    const uint8_t header = m[0];
    // The client's own length byte counts from the op byte on and is capped by what really
    // arrived, so the argument loop stays within received bytes. With m[1] = 9 and 11 bytes
    // received, len is 9: the arguments ending at 5 and 9 are read, the one ending at 13 is not
    // and stays 0.
    const unsigned len = m[1] < got - 2 ? m[1] : got - 2;
    const uint8_t op = m[2];
    int32_t a[3] = {};
    for (unsigned i = 0; i < 3 && 1 + 4 * (i + 1) <= len; ++i)
      a[i] = le_i32(m + 3 + 4 * i);
    int32_t result = 0;
    // Answered locally, without the normal world: the reply bytes come first, then the capability
    // of the dataspace that covers the data area.
    if (op == OP_MAP) {
      reply(ios, header, op, 0);
      ios << L4::Ipc::Snd_fpage::from_raw(GATE_DS_ITEM_WORD, l4_obj_fpage(g_shared_ds, 0, GATE_DS_RIGHTS).raw);
      return 0;
    }
    if (op == OP_CLOSE_MSG)
      return 0;
    uint32_t nw_op = op, total = 20;
    long path = 0;
    switch (op) {
    case OP_OPEN:
    case OP_UNLINK:
    case OP_MKDIR:
    case OP_RMDIR:
      path = data_strlen(0);
      // The total is the 4096-byte first page plus the string and its NUL: the path "/a" has
      // length 2 and gives 4099.
      total = 4097 + uint32_t(path < 0 ? 0 : path);
      nw_op = op == OP_MKDIR ? uint32_t(NW_MKDIR) : op == OP_RMDIR ? uint32_t(NW_RMDIR) : uint32_t(op);
      break;
    case OP_RENAME: {
      path = data_strlen(0);
      // The second name starts right after the first one's NUL. For "ab" and "c" the lengths are 2
      // and 1, the second search starts at 3, and the total is 4098 + 2 + 1 = 4101, both NULs
      // included.
      const long second = path < 0 ? -1 : data_strlen(uint32_t(path) + 1);
      if (second < 0)
        path = -1;
      else
        total = 4098 + uint32_t(path) + uint32_t(second);
      break;
    }
    case OP_WRITE: total = 4096 + static_cast<uint32_t>(a[1]); break;
    case OP_IOCTL: total = kIoctlLength; break;
    case OP_READ:
    case OP_CLOSE:
    case OP_FTRUNCATE:
    case OP_LSEEK: break;
    default: return -38;
    }
    // Operations without a path keep the initial 0 and pass; a negative value comes from a failed
    // string search, and then the normal world is not called.
    if (path < 0) {
      result = -36; // no terminated path in the shared buffer
    } else {
      gate_set_word(g_vfs_buffer, 0, nw_op);
      gate_set_word(g_vfs_buffer, 1, total);
      gate_set_word(g_vfs_buffer, 2, static_cast<uint32_t>(a[0]));
      gate_set_word(g_vfs_buffer, 3, static_cast<uint32_t>(a[1]));
      gate_set_word(g_vfs_buffer, 4, static_cast<uint32_t>(a[2]));
      if (op == OP_MKDIR) {
        gate_set_word(g_vfs_buffer, 3, 0);
      }
      // The words above must be in place first, because the call flushes the buffer and then
      // notifies the normal world. The result comes back in word 0, over the operation code, so
      // the words are written afresh for each call.
      result = VESK_vfs_call(nw_op);
    }
    reply(ios, header, op, result);
    return 0;
  }
  ~Vfs_server() override = default;

private:
  static void reply(L4::Ipc::Iostream &ios, uint8_t header, uint8_t op, int32_t result) {
    const uint32_t r = static_cast<uint32_t>(result);
    // The length byte 5 covers the op and the four result bytes, lowest byte first: -36 goes out
    // as DC FF FF FF.
    const uint8_t out[7] = {header, 5, op, uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
    ios.put_bytes(out, sizeof out);
  }
};

Vfs_server g_vfs_session;

class TZ_vfs_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    l4_uint32_t op = 0;
    ios >> op;
    if (op == 0) {
      if (g_session) {
        ios << static_cast<l4_uint32_t>(-1);
        return -38;
      }
      hhcp_pipe pipe{};
      const int made = VESK_server_create_pipe(0, &g_vfs_session, pipe);
      // Here zero means failure, unlike most calls in this file's neighbours;
      // VESK_server_delete_pipe is read the same way.
      if (made == 0 || l4_is_invalid_cap(pipe.gate)) {
        GATE_LOGE("create pipe fail = %d \n", made);
        ios << static_cast<l4_uint32_t>(-1);
        return -38;
      }
      // Set after the pipe exists, so that a failed creation leaves the device free for another
      // attempt.
      g_session = 1;
      ios << static_cast<l4_uint32_t>(0);
      ios << L4::Ipc::Snd_fpage::obj(pipe.gate, L4_CAP_FPAGE_RWS);
      return 0;
    }
    if (op == 2) {
      g_session = 0;
      if (VESK_server_delete_pipe(0) == 0) {
        GATE_LOGE("delete pipe fail = %d \n", 0);
        ios << static_cast<l4_uint32_t>(-1);
        return -38;
      }
      ios << static_cast<l4_uint32_t>(0);
      return 0;
    }
    GATE_LOGE("unknown TZ_vfs request %u\n", op);
    return -38;
  }
  ~TZ_vfs_server() override = default;
};

TZ_vfs_server g_vfs_device;

void *vfs_thread(void *) {
  uint32_t cap = L4_INVALID_CAP, pd = 0;
  // The dataspace leaves out the first page, which keeps the request words outside what the client
  // maps.
  uint32_t addr = g_vfs_buffer + kDataOffset, size = g_vfs_size - kDataOffset;
  tvm_get(&pd, "Current_PD");
  if (tvm_create_ds(&cap, pd, &addr, &size, TVM_DS_SERVE) == 0)
    g_shared_ds = cap;
  else
    GATE_LOGE("shared buffer of TZ_vfs could not be served\n");
  service_serve(&g_vfs_device, "TZ_vfs");
}

} // namespace

int vfs_init_service(uint32_t id, uint32_t address, uint32_t size) {
  if (id != SERVICE_ID_VFS)
    return 0;
  if (size <= kDataOffset) // the data area would be empty
    return -1;
  g_vfs_buffer = address;
  g_vfs_size = size;
  // Must precede the thread, whose requests wait on this semaphore; the count of zero makes the
  // first wait block.
  sem_init(&g_service_done[SERVICE_ID_VFS], 0, 0);
  l4_cap_idx_t cap;
  if (create_thread_xxxx(vfs_thread, 0, &cap) != 0) {
    GATE_LOGE("create vfs service thread failed !\n");
    return -1;
  }
  return 0;
}
