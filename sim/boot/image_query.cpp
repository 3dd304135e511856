/*
 * Sends one request through an initial capability and, when a name space query is answered with
 * label 0, attaches the dataspace received, copies its bytes and detaches it; ns_query is the
 * shorthand that sends the name as the body.
 */
#include "image_query.h"

#include <algorithm>

namespace simboot {

NsAnswer ns_request(const char *cap_name, uint32_t op, uint32_t len, const std::string &body, long proto) {
  NsAnswer a;
  const l4_cap_idx_t gate = L4Re::Env::env()->get_cap<void>(cap_name).cap();
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  L4::Ipc::Iostream ios(l4_utcb());
  ios << op << len;
  ios.put_bytes(body.data(), static_cast<unsigned>(std::min<size_t>(body.size(), 240)));
  // The empty slot has to be offered before the call, because the capability is mapped into it as
  // the reply arrives.
  ios >> L4::Ipc::Small_buf(slot);
  const l4_msgtag_t t = ios.call(gate, proto);
  a.label = l4_msgtag_has_error(t) ? -10000 : l4_msgtag_label(t);
  if (a.label == 0 && op == kNsQuery && proto == L4RE_PROTO_NAMESPACE) {
    a.ds_size = l4re_ds_size(slot);
    void *addr = nullptr;
    if (a.ds_size > 0 &&
        l4re_rm_attach(&addr, static_cast<unsigned long>(a.ds_size), L4RE_RM_SEARCH_ADDR, slot, 0, 12) == 0) {
      a.bytes.assign(static_cast<uint8_t *>(addr), static_cast<uint8_t *>(addr) + a.ds_size);
      L4Re::Env::env()->rm()->detach(addr, nullptr);
    }
  }
  l4re_util_cap_free_um(slot); // the image is copied out

  return a;
}

NsAnswer ns_query(const std::string &name, const char *cap_name) {
  return ns_request(cap_name, kNsQuery, static_cast<uint32_t>(name.size()), name);
}

} // namespace simboot
