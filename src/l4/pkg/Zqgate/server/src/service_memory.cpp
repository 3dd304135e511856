// TZ_memory: maps regions of normal-world memory into dataspaces that its
// clients attach, one session object per open.
#include <cstdlib>
#include <cstring>
#include <new>

#include "gate.h"
#include "service_common.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "zqcommon/server_pipe.h"

namespace {

// Gives clients access to normal-world memory as dataspaces. TZ_memory_server answers an open by
// creating a memory_session with its own Memory_server behind a new pipe, and that object then
// handles the session's map, invalidate, unmap and release messages. Each mapped region is a
// region_node in its session's list, identified by physical address and size together. The session
// and global counters change with the list, on map and on release.
enum : uint8_t { MEM_MAP = 0, MEM_INVALIDATE = 1, MEM_UNMAP = 2, MEM_RELEASE = 3 };
constexpr int kExists = -17;

struct region_node {
  region_node *next, *prev;
  uint32_t phys, size;
  uint8_t flag;
  uint32_t ds;
  uint32_t mapped;
};

class Memory_server;

struct memory_session {
  memory_session *next, *prev;
  Memory_server *server;
  uint32_t regions;
  uint64_t bytes;
  region_node *nodes;
};

memory_session *g_sessions = nullptr;
uint32_t g_regions = 0;
uint64_t g_bytes = 0;

// Builds the value from single bytes because the fields are unaligned: phys starts at offset 3 of
// the message. Bytes 00 10 00 00 give 0x1000.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

class Memory_server : public L4::Server_object {
public:
  explicit Memory_server(memory_session *s) : _s(s) {}
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint8_t m[L4_UTCB_MSG_BYTES] = {};
    unsigned got = ios.received_bytes();
    if (got > sizeof m)
      got = sizeof m;
    // header, length, operation, u32 phys, u32 size, flag
    if (_s == nullptr || got < 2 + 10 || !ios.get_bytes(m, got) || m[1] < 10)
      return -38;
    const uint8_t header = m[0], op = m[2];
    const uint32_t phys = le32(m + 3), size = le32(m + 7);
    const uint8_t flag = m[11];
    if (op == MEM_MAP) {
      // A map request must carry 1 in the low four bits; failure replies clear those bits, so 0x21
      // comes back as 0x20.
      if ((header & 0x0F) != 1)
        return -38;
      // Address and size are the only key for later operations, so a second identical region could
      // not be told apart and is refused with -17.
      for (region_node *n = _s->nodes; n; n = n->next)
        if (n->phys == phys && n->size == size)
          return reply(ios, header & 0xF0, op, kExists);
      return map(ios, header, phys, size, flag);
    }
    // The other operations work only on a region this session mapped, with exactly the same
    // address and size; a part of one is not found.
    region_node *n = find(phys, size);
    if (n == nullptr || op > MEM_RELEASE)
      return -38;
    switch (op) {
    case MEM_INVALIDATE: l4_cache_inv_data(n->mapped, n->mapped + n->size); break;
    case MEM_UNMAP: unmap_share_memory(n->phys, n->mapped, n->mapped + n->size); break;
    case MEM_RELEASE:
      // The dataspace goes first, while the node still holds its capability and address; then the
      // counters, the list and the node itself follow.
      tvm_ds_ctrl(n->ds, n->mapped, 1);
      _s->bytes -= n->size;
      _s->regions--;
      g_bytes -= n->size;
      g_regions--;
      if (n->prev)
        n->prev->next = n->next;
      else
        _s->nodes = n->next;
      if (n->next)
        n->next->prev = n->prev;
      std::free(n);
      return reply(ios, 1, op, 0);
    default: break;
    }
    return reply(ios, header, op, 0);
  }
  ~Memory_server() override = default;

private:
  // The status travels as four little-endian bytes: -17 is 0xFFFFFFEF and goes out as EF FF FF FF.
  static int reply(L4::Ipc::Iostream &ios, uint8_t header, uint8_t op, int32_t status) {
    const uint32_t s = static_cast<uint32_t>(status);
    const uint8_t out[7] = {header, 5, op, uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)};
    ios.put_bytes(out, sizeof out);
    return 0;
  }
  region_node *find(uint32_t phys, uint32_t size) {
    for (region_node *n = _s->nodes; n; n = n->next)
      if (n->phys == phys && n->size == size)
        return n;
    return nullptr;
  }
  // Acquires node, mapping and dataspace in that order and undoes them on failure; the node is
  // linked and counted only when all three exist.
  int map(L4::Ipc::Iostream &ios, uint8_t header, uint32_t phys, uint32_t size, uint8_t flag) {
    auto *n = static_cast<region_node *>(std::calloc(1, sizeof(region_node)));
    if (n == nullptr)
      return reply(ios, header & 0xF0, MEM_MAP, -12);
    uint32_t mapped = 0;
    int rc = map_share_memory(phys, size, &mapped);
    if (rc != 0) {
      std::free(n);
      // The reply must carry a negative status, so a positive error from the mapping is turned
      // into -1.
      return reply(ios, header & 0xF0, MEM_MAP, rc < 0 ? rc : -1);
    }
    uint32_t pd = 0, cap = 0, addr = mapped, ds_size = size;
    tvm_get(&pd, "Current_PD");
    // addr enters as the address just mapped, so the dataspace is made over that memory, and cap
    // receives its capability.
    rc = tvm_create_ds(&cap, pd, &addr, &ds_size, TVM_DS_SERVE);
    if (rc != 0) {
      // No node is left behind for a region that has no dataspace.
      unmap_share_memory(phys, mapped, mapped + size);
      std::free(n);
      return reply(ios, header & 0xF0, MEM_MAP, rc);
    }
    *n = region_node{_s->nodes, nullptr, phys, size, flag, cap, mapped};
    if (_s->nodes)
      _s->nodes->prev = n;
    _s->nodes = n;
    _s->regions++;
    _s->bytes += size;
    g_regions++;
    g_bytes += size;
    // The status bytes go in before the capability item, so a client reads the same seven-byte
    // answer as for other operations.
    reply(ios, 1, MEM_MAP, 0);
    ios << L4::Ipc::Snd_fpage::from_raw(GATE_DS_ITEM_WORD, l4_obj_fpage(cap, 0, GATE_DS_RIGHTS).raw);
    return 0;
  }

  memory_session *_s;
};

class TZ_memory_server : public L4::Server_object {
public:
  // Operation 0 opens a session and returns its capability, operation 2 is simply acknowledged
  // with 0, and others get -38.
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    l4_uint32_t op = 0;
    ios >> op;
    if (op == 2) {
      ios << static_cast<l4_uint32_t>(0);
      return 0;
    }
    if (op != 0)
      return -38;
    auto *s = static_cast<memory_session *>(std::calloc(1, sizeof(memory_session)));
    if (s == nullptr)
      return -38;
    // The nothrow form yields null instead of an exception, so one check below covers both this
    // and a failed pipe.
    s->server = new (std::nothrow) Memory_server(s);
    hhcp_pipe pipe{};
    // A return of 0 means failure here, the reverse of most calls in this file.
    if (s->server == nullptr || VESK_server_create_pipe(0, s->server, pipe) == 0 || l4_is_invalid_cap(pipe.gate)) {
      delete s->server;
      std::free(s);
      return -38;
    }
    // The session is listed only after its pipe exists, so the failure path above can free it
    // without unlinking.
    s->next = g_sessions;
    if (g_sessions)
      g_sessions->prev = s;
    g_sessions = s;
    ios << static_cast<l4_uint32_t>(0);
    ios << L4::Ipc::Snd_fpage::obj(pipe.gate, L4_CAP_FPAGE_RWS);
    return 0;
  }
  ~TZ_memory_server() override = default;
};

TZ_memory_server g_memory_server;

void *memory_thread(void *) {
  service_serve(&g_memory_server, "TZ_memory", nullptr, [](bool bound) {
    if (!bound)
      GATE_LOGE("Couldn't registet the service! Is there a 'TZ_memory' in caps table?\n");
  });
}

} // namespace

// Starts the thread only for id 255; another id returns 0 without doing anything, so 0 alone does
// not prove that the service runs.
int memory_init_service(uint32_t id) {
  if (id != 255)
    return 0;
  l4_cap_idx_t cap;
  if (create_thread_xxxx(memory_thread, 0, &cap) != 0) {
    GATE_LOGE("create memory service thread failed !\n");
    return -1;
  }
  return 0;
}
