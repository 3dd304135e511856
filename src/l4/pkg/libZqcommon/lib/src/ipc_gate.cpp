// Creating, binding and destroying IPC gates of the calling server thread.
#include "zqcommon/server_pipe.h"

namespace {

// Creates an IPC gate in a fresh slot, binds it to the calling thread with the server object's
// address as its label, and takes it down again. create_ipc_gate returns 0 in every case, so
// callers judge by the Cap and by bind_gate, which gives an invalid one on failure.
// destroy_ipc_gate returns the slot only if its index lies in the allocator's range.
bool in_alloc_range(l4_cap_idx_t cap) {
  if (l4_is_invalid_cap(cap))
    return false;
  const uint32_t index = l4_cap_index(cap);
  return index >= L4_CAP_ALLOC_FIRST_INDEX && index < L4_CAP_ALLOC_FIRST_INDEX + L4_CAP_ALLOC_COUNT;
}

} // namespace

int create_ipc_gate(L4::Cap<L4::Ipc_gate> *out) {
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  *out = L4::Cap<L4::Ipc_gate>(slot);
  if (l4_is_invalid_cap(slot))
    return 0;
  // Bound to the calling thread (unbound when it has no capability).
  (void)l4_factory_create_gate(l4re_env()->factory, slot, pthread_l4_cap(pthread_self()), ZQ_GATE_DEFAULT_LABEL);
  return 0;
}

L4::Cap<L4::Ipc_gate> bind_gate(L4::Server_object *obj, L4::Cap<L4::Ipc_gate> gate) {
  if (obj == nullptr || !gate.is_valid())
    return L4::Cap<L4::Ipc_gate>::invalid();
  const l4_msgtag_t tag =
      l4_ipc_gate_bind_thread(gate.cap(), pthread_l4_cap(pthread_self()), reinterpret_cast<l4_umword_t>(obj));
  if (l4_ipc_error(tag, l4_utcb()) != 0 || l4_msgtag_label(tag) < 0)
    return L4::Cap<L4::Ipc_gate>::invalid();
  // Set only after the bind succeeded, so a failed one leaves the object's capability as it was.
  obj->set_obj_cap(gate.cap());
  return gate;
}

int destroy_ipc_gate(L4::Cap<L4::Ipc_gate> *gate) {
  if (gate == nullptr || !gate->is_valid())
    return 0;
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(gate->cap(), 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
  if (in_alloc_range(gate->cap()))
    l4re_util_cap_free(gate->cap());
  return 0;
}
