/* Thread_server: a server loop in a thread of its own, for objects served
 * beside the program's main loop. */
#ifndef ZQCOMMON_THREAD_SERVER_H
#define ZQCOMMON_THREAD_SERVER_H

#include <pthread.h>

#include <l4host/l4.h>

class Thread_server {
public:
  Thread_server();
  Thread_server(const Thread_server &) = delete;
  Thread_server &operator=(const Thread_server &) = delete;

  /* The capability of the loop's thread (invalid when it could not start). */
  L4::Cap<L4::Thread> get_thread_cap() const { return L4::Cap<L4::Thread>(_thread_cap); }
  /* A fresh gate whose label is the object, bound to the loop's thread; the
   * invalid capability on failure. */
  L4::Cap<void> bind_server_obj(L4::Server_object *obj);
  /* Binds an existing gate to the loop's thread: 0, or -1. */
  int bind_server_obj(L4::Server_object *obj, L4::Cap<L4::Ipc_gate> gate);

private:
  static void *loop_entry(void *self);
  void loop();

  pthread_t _thread{};
  volatile l4_cap_idx_t _thread_cap = L4_INVALID_CAP;
  volatile int _started = 0;
};

/* One server loop on the calling thread, as every Thread_server runs it:
 * open wait; label & ~3 names the object (0: -2); -1000 sends no reply;
 * replies use send time-out 0. Never returns. */
[[noreturn]] void zq_server_loop(l4_utcb_t *utcb);

#endif
