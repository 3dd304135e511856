// TZ_reetime: the normal world's wall-clock time through service buffer 7.
#include "gate.h"
#include "service_common.h"

// Answers a time request with one blocking outward call and hands back the two words it yields,
// seconds first. Setup stores the buffer's place and readies the completion semaphore before it
// starts the thread, because the outward call uses all of these.
extern uint32_t g_time_buffer, g_time_size;

namespace {

class TZ_reetime_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint32_t s = 0, us = 0;
    const int rc = VESK_reetime_call(&s, &us);
    if (rc < 0)
      return rc; // no time to report: the client sees the failure
    ios << static_cast<l4_uint32_t>(s) << static_cast<l4_uint32_t>(us);
    return 0;
  }
  ~TZ_reetime_server() override = default;
};

TZ_reetime_server g_reetime_server;

void *reetime_thread(void *) { service_serve(&g_reetime_server, "TZ_reetime"); }

} // namespace

int reetime_init_service(uint32_t id, uint32_t address, uint32_t size) {
  if (id != SERVICE_ID_TIME)
    return 0;
  g_time_buffer = address;
  g_time_size = size;
  // Starts at zero so that the first outward call sleeps until the completion interrupt posts.
  sem_init(&g_service_done[SERVICE_ID_TIME], 0, 0);
  l4_cap_idx_t cap;
  if (create_thread_xxxx(reetime_thread, 0, &cap) != 0) {
    GATE_LOGE("create reetime service thread failed !\n");
    return -1;
  }
  return 0;
}
