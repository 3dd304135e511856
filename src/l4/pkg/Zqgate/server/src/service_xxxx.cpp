// TZ_msg: relays the service programs' start and load notices to the
// threads that count them, and the foreground switch to the normal world.
#include "gate.h"
#include "service_common.h"

namespace {

// Forwards small notices from clients and answers each with a status word. Start and load notices
// pass their value by IPC to the main thread or to the loading thread, which takes a value of 0 as
// one program loaded. The foreground notice becomes a secure monitor call chosen by its value, 1
// for foreground and 0 for background, and its outcome decides the status. No service buffer or
// completion semaphore is involved, so setup just creates the thread.
enum : uint32_t { MSG_STARTED = 65, MSG_LOADED = 66, MSG_FOREGROUND = 67 };

// The zero send timeout keeps the service thread from blocking on a receiver that is not waiting;
// in that case the value is dropped and the error logged.
void relay(l4_cap_idx_t to, uint32_t value) {
  l4_utcb_t *u = l4_utcb();
  l4_utcb_mr_u(u)->mr[0] = value;
  const l4_msgtag_t t = l4_ipc_send(to, u, l4_msgtag(0, 1, 0, 0), L4_IPC_SEND_TIMEOUT_0);
  if (long err = l4_ipc_error(t, u); err != 0)
    GATE_LOGE("call l4_ipc_send failed! error:%d\n", static_cast<int>(err));
}

class TZ_xxxx_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    l4_uint32_t type = 0, value = 0;
    // Both words must have arrived before they are extracted, or type and value would not come
    // from this client's message.
    if (l4_msgtag_words(ios.tag()) < 2) {
      ios << static_cast<l4_uint32_t>(-1);
      return -38;
    }
    ios >> type >> value;
    switch (type) {
    case MSG_STARTED:
      relay(g_main_thread, value);
      ios << static_cast<l4_uint32_t>(0);
      return 0;
    case MSG_LOADED:
      relay(g_tee_thread, value);
      ios << static_cast<l4_uint32_t>(0);
      return 0;
    case MSG_FOREGROUND: {
      if (value != 0 && value != 1)
        return 0;
      const int rc = smc_notify(g_world_switch, value == 1 ? T_ACK_T_OS_FOREGROUND : T_ACK_T_OS_BACKSTAGE);
      if (rc < 0) {
        if (value == 1)
          GATE_LOGE("Send T_ACK_T_OS_FOREGROUND failed. (Type:%d Error:%d).\n", 1, rc);
        else
          GATE_LOGE("Send T_ACK_T_OS_BACKSTAGE failed. (Type:%d Error:%d).\n", 0, rc);
        ios << static_cast<l4_uint32_t>(-1);
        return 0;
      }
      ios << static_cast<l4_uint32_t>(0);
      return 0;
    }
    default:
      ios << static_cast<l4_uint32_t>(-1);
      return -38;
    }
  }
  ~TZ_xxxx_server() override = default;
};

TZ_xxxx_server g_msg_server;

void *xxxx_thread(void *) { service_serve(&g_msg_server, "TZ_msg"); }

} // namespace

int xxxx_init_service(uint32_t id) {
  if (id != 255)
    return 0;
  l4_cap_idx_t cap;
  if (create_thread_xxxx(xxxx_thread, 0, &cap) != 0) {
    GATE_LOGE("create xxxx service thread failed !\n");
    return -1;
  }
  return 0;
}
