// TZ_log: writes secure-world log lines into the normal world's log ring.
#include <cstring>

#include "gate.h"
#include "service_common.h"

namespace {

constexpr uint8_t kOpWrite = 0x51;
constexpr uint32_t kHeader = 16;
constexpr uint32_t kSizeOffset = 4, kPositionOffset = 8;

uint32_t g_ring = 0;
uint32_t g_mapped_size = 0;
uint32_t g_position = 0; // the gate's own cursor; the ring only mirrors it

class TZ_log_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint8_t bytes[L4_UTCB_MSG_BYTES] = {};
    unsigned got = ios.received_bytes();
    if (got > sizeof bytes)
      got = sizeof bytes;
    if (got < 2 || !ios.get_bytes(bytes, got) || bytes[0] != kOpWrite) {
      GATE_LOGE("Unknown opcode:%#x.\n", got >= 1 ? bytes[0] : 0u);
      return -38;
    }
    uint32_t n = bytes[1];
    if (n > got - 2)
      n = got - 2; // never more than the message carried
    write_line(bytes + 2, n);
    const uint8_t reply[2] = {kOpWrite, 0};
    ios.put_bytes(reply, 2);
    return 0;
  }
  ~TZ_log_server() override = default;

private:
  static void write_line(const uint8_t *text, uint32_t n) {
    const uint32_t size = gate_rd32(g_ring + kSizeOffset);
    // The size is the normal world's word: it may not exceed what is mapped.
    if (size <= kHeader || size > g_mapped_size) {
      GATE_LOGE("log ring size %u is outside the log buffer\n", size);
      return;
    }
    const uint32_t capacity = size - kHeader;
    if (g_position >= capacity)
      g_position = 0;
    auto *data = reinterpret_cast<uint8_t *>(uintptr_t(g_ring + kHeader));
    if (n > capacity)
      n = capacity;
    const uint32_t free = capacity - g_position;
    if (n < free) {
      std::memcpy(data + g_position, text, n);
      g_position += n;
    } else {
      std::memcpy(data + g_position, text, free);
      std::memcpy(data, text + free, n - free);
      g_position = n - free;
    }
    gate_wr32(g_ring + kPositionOffset, g_position);
    l4_cache_flush_data(g_ring, g_ring + size);
  }
};

TZ_log_server g_log_server;

void *log_thread(void *) {
  service_serve(&g_log_server, "TZ_log", nullptr, [](bool bound) {
    if (!bound)
      GATE_LOGE("Couldn't register the service! Is there a 'TZ_log' in caps table?\n");
  });
}

} // namespace

int log_init_service(uint32_t id, uint32_t address, uint32_t size) {
  if (id != 255)
    return 0;
  g_ring = address;
  g_mapped_size = size;
  g_position = 0;
  // The interrupt controller is only probed; the log ring needs nothing of it.
  l4io_device_handle_t dh;
  l4io_resource_handle_t rh;
  (void)l4io_lookup_device("MTK6753_GIC", &dh, nullptr, &rh);
  l4_cap_idx_t cap;
  if (create_thread_xxxx(log_thread, 0, &cap) != 0) {
    GATE_LOGE("create log service thread failed !\n");
    return -1;
  }
  return 0;
}
