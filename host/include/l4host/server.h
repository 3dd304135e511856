// L4::Server_object, the generic server loop and L4Re::Util::Registry_server.
#ifndef L4HOST_SERVER_H
#define L4HOST_SERVER_H

#include "error.h"
#include "ipc_stream.h"
#include "l4re_cxx.h"

namespace L4 {

// An object served over an IPC gate; the gate's label is the object's address,
// so the low two bits of a received label carry the invoker's rights.
class Server_object {
public:
  virtual int dispatch(l4_umword_t label, Ipc::Iostream &ios) = 0;
  virtual ~Server_object() = default;
  Cap<Kobject> obj_cap() const { return Cap<Kobject>(_cap); }
  void set_obj_cap(l4_cap_idx_t c) { _cap = c; }

protected:
  l4_cap_idx_t _cap = L4_INVALID_CAP;
};

} // namespace L4

namespace L4Re::Util {

// Runs the server loop on the calling thread: open wait; label & ~3 names the
// object (0: reply -2); dispatch's result (or a thrown Runtime_error's code)
// is the reply label; -1000 sends no reply; replies use send time-out 0.
void server_loop(l4_utcb_t *utcb);

// Binds server objects to gates served by the thread that created it.
class Object_registry {
public:
  Object_registry();
  // Binds the initial capability `name` (an unbound gate) to this registry's
  // thread with the object as label. Invalid cap when the name is unknown.
  L4::Cap<void> register_obj(L4::Server_object *o, char const *name);
  // Creates a fresh gate for the object from the program's factory.
  L4::Cap<void> register_obj(L4::Server_object *o);
  // Unmaps and frees the object's gate when it came from register_obj(o).
  int unregister_obj(L4::Server_object *o);
  l4_cap_idx_t thread() const { return _thread; }

private:
  l4_cap_idx_t _thread;
};

struct Default_loop_hooks {};

template <typename Loop_hooks = Default_loop_hooks> class Registry_server {
public:
  Registry_server() = default;
  Object_registry *registry() { return &_registry; }
  [[noreturn]] void loop() {
    for (;;)
      server_loop(l4_utcb());
  }

private:
  Object_registry _registry;
};

} // namespace L4Re::Util

#endif
