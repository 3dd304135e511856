// Thread_server: the extra server loop and the binding of objects to it.
#include "zqcommon/thread_server.h"

#include <cstdio>

namespace {

// Runs a second thread that answers IPC for the objects bound to it. Binding stores the object's
// address as the gate's label; the loop receives that label with a message, turns it back into the
// object and replies with what its dispatch returns. Once the thread has been created, the
// constructor waits until it has published its capability, since both forms of bind_server_obj
// name that thread.
constexpr long kNoReply = -L4_ENOREPLY;

int run_dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) {
  // The low two bits of a received label carry rights, not address: 0x1003 leads to the object at
  // 0x1000. Objects must therefore be aligned to 4 bytes. dispatch still gets the whole label.
  const l4_umword_t obj = label & ~static_cast<l4_umword_t>(3);
  if (obj == 0)
    return -L4_ENOENT;
  try {
    return reinterpret_cast<L4::Server_object *>(obj)->dispatch(label, ios);
  } catch (const L4::Runtime_error &e) {
    // A thrown runtime error becomes the result of the reply, so the client gets its code and the
    // loop goes on.
    return static_cast<int>(e.err_no());
  }
}

} // namespace

void zq_server_loop(l4_utcb_t *utcb) {
  L4::Ipc::Iostream ios(utcb);
  l4_umword_t label = 0;
  l4_msgtag_t tag = ios.wait(&label);
  for (;;) {
    // After a failed wait or reply there is no message to dispatch, so just wait again.
    if (l4_ipc_error(tag, utcb) != 0) {
      tag = ios.wait(&label);
      continue;
    }
    const int result = run_dispatch(label, ios);
    if (result == kNoReply) {
      tag = ios.wait(&label);
      continue;
    }
    // With a zero send time-out the reply is dropped if the client is not ready to receive, so one
    // client cannot stall the loop.
    tag = ios.reply_and_wait(&label, result, L4_IPC_SEND_TIMEOUT_0);
  }
}

Thread_server::Thread_server() {
  if (pthread_create(&_thread, nullptr, &Thread_server::loop_entry, this) != 0) {
    std::printf("create thread failed.\n");
    return;
  }
  // The loop's thread capability exists once the thread has entered the
  // kernel; bindings made before that would have no thread to name.
  while (__atomic_load_n(&_started, __ATOMIC_ACQUIRE) == 0)
    l4_usleep(1);
  l4_debugger_set_object_name(_thread_cap, "zel thread server thread");
}

void *Thread_server::loop_entry(void *self) {
  static_cast<Thread_server *>(self)->loop();
  return nullptr;
}

void Thread_server::loop() {
  _thread_cap = pthread_l4_cap(pthread_self());
  // Must come after _thread_cap is written: the constructor's acquire load that sees 1 then also
  // sees the capability.
  __atomic_store_n(&_started, 1, __ATOMIC_RELEASE);
  std::printf("Thread Server start loop\n");
  zq_server_loop(l4_utcb());
}

L4::Cap<void> Thread_server::bind_server_obj(L4::Server_object *obj) {
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot))
    return L4::Cap<void>::invalid();
  const l4_msgtag_t tag =
      l4_factory_create_gate(l4re_env()->factory, slot, _thread_cap, reinterpret_cast<l4_umword_t>(obj));
  if (l4_ipc_error(tag, l4_utcb()) != 0 || l4_msgtag_label(tag) < 0) {
    std::printf("[%s]--[%d] <!ERROR!> Create ServerObj gate failed!!! \n", __func__, __LINE__);
    // Empty the slot before giving it back, or its next user could find a capability in it.
    l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(slot, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
    l4re_util_cap_free(slot);
    return L4::Cap<void>::invalid();
  }
  obj->set_obj_cap(slot);
  return L4::Cap<void>(slot);
}

int Thread_server::bind_server_obj(L4::Server_object *obj, L4::Cap<L4::Ipc_gate> gate) {
  if (!gate.is_valid())
    std::printf("[%s]--[%d] <!ERROR!> INVALID CAP, CAN NOT BE BIND \n", __func__, __LINE__);
  const l4_msgtag_t tag = l4_ipc_gate_bind_thread(gate.cap(), _thread_cap, reinterpret_cast<l4_umword_t>(obj));
  // The gate and its slot stay with the caller; a failed bind releases neither.
  if (l4_ipc_error(tag, l4_utcb()) != 0 || l4_msgtag_label(tag) < 0) {
    std::printf("[%s]--[%d] ipc bind is error\n", __func__, __LINE__);
    return -1;
  }
  obj->set_obj_cap(gate.cap());
  return 0;
}
