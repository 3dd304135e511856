// The generic server loop and the object registry.
#include <l4host/server.h>

namespace L4Re::Util {

void server_loop(l4_utcb_t *utcb) {
  L4::Ipc::Iostream ios(utcb);
  for (;;) {
    l4_umword_t label = 0;
    l4_msgtag_t tag = ios.wait(&label);
    // An error from the wait or from the reply ends only this inner loop; the outer one then
    // starts a fresh open wait.
    while (!l4_msgtag_has_error(tag)) {
      long r;
      // The two low bits are masked off to get the object's address, so objects must be aligned to
      // at least four bytes: label 0x1003 selects the object at 0x1000, and dispatch still sees
      // the 3.
      l4_umword_t obj = label & ~static_cast<l4_umword_t>(3);
      if (obj == 0) {
        r = -L4_ENOENT;
      } else {
        try {
          r = reinterpret_cast<L4::Server_object *>(obj)->dispatch(label, ios);
        } catch (L4::Runtime_error const &e) {
          r = e.err_no();
        }
      }
      if (r == -L4_ENOREPLY)
        break;
      tag = ios.reply_and_wait(&label, r);
    }
  }
}

Object_registry::Object_registry() : _thread(pthread_l4_cap(pthread_self())) {}

L4::Cap<void> Object_registry::register_obj(L4::Server_object *o, char const *name) {
  l4_cap_idx_t c = l4re_env_get_cap(name);
  if (l4_is_invalid_cap(c) || !o)
    return L4::Cap<void>::invalid();
  // The object's address becomes the gate's label, which server_loop casts back to a pointer, so
  // the object must stay alive while the gate is bound.
  l4_msgtag_t t = l4_ipc_gate_bind_thread(c, _thread, reinterpret_cast<l4_umword_t>(o));
  if (l4_msgtag_has_error(t) || l4_msgtag_label(t) < 0)
    return L4::Cap<void>::invalid();
  o->set_obj_cap(c);
  return L4::Cap<void>(c);
}

L4::Cap<void> Object_registry::register_obj(L4::Server_object *o) {
  if (!o)
    return L4::Cap<void>::invalid();
  l4_cap_idx_t c = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(c))
    return L4::Cap<void>::invalid();
  l4_msgtag_t t = l4_factory_create_gate(l4re_env()->factory, c, _thread, reinterpret_cast<l4_umword_t>(o));
  if (l4_msgtag_has_error(t) || l4_msgtag_label(t) < 0) {
    l4re_util_cap_free(c);
    return L4::Cap<void>::invalid();
  }
  o->set_obj_cap(c);
  return L4::Cap<void>(c);
}

int Object_registry::unregister_obj(L4::Server_object *o) {
  if (!o || l4_is_invalid_cap(o->obj_cap().cap()))
    return -L4_EINVAL;
  l4_cap_idx_t c = o->obj_cap().cap();
  // The gate is unmapped before its slot is freed, so the allocator cannot hand out a slot that
  // still holds it.
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(c, 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
  l4re_util_cap_free(c);
  o->set_obj_cap(L4_INVALID_CAP);
  return 0;
}

} // namespace L4Re::Util
