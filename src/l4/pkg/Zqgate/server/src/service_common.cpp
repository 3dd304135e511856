// The server-thread frame shared by the gate's services.
#include "service_common.h"

#include "gate.h"
#include "zqcommon/env_cap.h"

// Binds the object through a registry made for the calling thread, reports the result, and posts
// g_start_sem even when binding failed, so that whoever waits for the start is not held up.
void service_serve(L4::Server_object *obj, const char *name, bool *bound_out, void (*after_bind)(bool bound)) {
  static thread_local L4Re::Util::Object_registry *registry = nullptr;
  registry = new L4Re::Util::Object_registry();
  uint32_t cap = L4_INVALID_CAP;
  bool bound = false;
  if (zq_env_find_cap(name, &cap) == 0 && !l4_is_invalid_cap(cap))
    bound = l4_is_valid_cap(registry->register_obj(obj, name).cap());
  if (bound_out)
    *bound_out = bound;
  if (after_bind)
    after_bind(bound);
  sem_post(&g_start_sem);
  for (;;)
    L4Re::Util::server_loop(l4_utcb());
}
