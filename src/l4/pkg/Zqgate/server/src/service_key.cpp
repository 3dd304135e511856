// TZ_key: hands out the keys that the normal world's boot stage left in the
// key memory page, through a 4 KiB key buffer the client maps.
#include <cstring>

#include "gate.h"
#include "service_common.h"

namespace {

constexpr uint32_t kTagOffset = 0x200;
constexpr uint32_t kTag = 0x434D4254; // "TBMC"
constexpr uint32_t kKeyBufferSize = 0x1000;
enum : uint32_t { OP_MAP = 7, OP_CLOSE = 10, OP_KEY = 49 };

l4_cap_idx_t g_key_ds = L4_INVALID_CAP;
uint8_t *g_key_buffer = nullptr;

// Offset and size of key id 1..14 in the key page; false for another id.
bool key_place(uint32_t id, uint32_t *offset, uint32_t *size) {
  if (id >= 1 && id <= 10) {
    *offset = 0x208 + 32 * (id - 1);
    *size = 32;
    return true;
  }
  switch (id) {
  case 11: *offset = 0x348; *size = 8; return true;
  case 12: *offset = 0x368; *size = 256; return true;
  case 13: *offset = 0x468; *size = 4; return true;
  case 14: *offset = 0x568; *size = 32; return true;
  default: return false;
  }
}

class TZ_key_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    // Read the whole request first: cache maintenance below is a kernel
    // call that reuses the message registers.
    l4_uint32_t op = 0, id = 0;
    ios >> op;
    if (l4_msgtag_words(ios.tag()) >= 2)
      ios >> id;
    switch (op) {
    case OP_MAP:
      if (l4_is_invalid_cap(g_key_ds))
        return -38;
      ios << L4::Ipc::Snd_fpage::from_raw(GATE_DS_ITEM_WORD, l4_obj_fpage(g_key_ds, 0, GATE_DS_RIGHTS).raw);
      return 0;
    case OP_KEY: {
      l4_cache_inv_data(KEY_MEMORY_START, KEY_MEMORY_START + PAGE_SIZE_4K);
      if (gate_rd32(KEY_MEMORY_START + kTagOffset) != kTag) {
        GATE_LOGE("There is no key in key memory!!! ....\n");
        ios << static_cast<l4_uint32_t>(0);
        return 0;
      }
      uint32_t offset = 0, size = 0;
      if (!key_place(id, &offset, &size))
        return 0;
      if (g_key_buffer == nullptr) // no key buffer: nothing is written anywhere
        return -38;
      std::memcpy(g_key_buffer, reinterpret_cast<const void *>(uintptr_t(KEY_MEMORY_START + offset)), size);
      ios << static_cast<l4_uint32_t>(size);
      return 0;
    }
    case OP_CLOSE: return 0;
    default: return -38;
    }
  }
  ~TZ_key_server() override = default;
};

TZ_key_server g_key_server;

void *key_thread(void *) {
  const L4Re::Env *env = L4Re::Env::env();
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  L4::Cap<L4Re::Dataspace> ds(slot);
  l4_addr_t addr = 0;
  if (l4_is_valid_cap(slot) && env->mem_alloc()->alloc(kKeyBufferSize, ds, 0) >= 0 &&
      env->rm()->attach(&addr, kKeyBufferSize, L4Re::Rm::Search_addr, ds, 0, 12) >= 0) {
    g_key_ds = slot;
    g_key_buffer = reinterpret_cast<uint8_t *>(addr);
  } else {
    GATE_LOGE("key buffer could not be created\n");
  }
  service_serve(&g_key_server, "TZ_key");
}

} // namespace

int key_init_service(uint32_t id) {
  if (id != 255)
    return 0;
  l4_cap_idx_t cap;
  if (create_thread_xxxx(key_thread, 0, &cap) != 0) {
    GATE_LOGE("create key service thread failed !\n");
    return -1;
  }
  return 0;
}
