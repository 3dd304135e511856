// What a child asks of its parent's capability provider, for tests: the
// cap_info records the parent hands the provider, and a dataspace through the
// allocator's factory protocol.
#pragma once

#include <cstdint>
#include <cstring>

#include <l4host/l4.h>

#include "vmbridge/cap_provider.h"

namespace testcaps {

// One table entry: the name is cut to the record's field (no terminator
// needed when it fills it), type and cap and value as given.
inline cap_info entry(const char *name, uint8_t type, uint32_t cap, uint32_t value) {
  cap_info c{};
  std::strncpy(c.name, name, sizeof c.name);
  c.type = type;
  c.cap = cap;
  c.value = value;
  return c;
}

// A dataspace through the allocator's factory protocol: the label (-9999 when
// the IPC itself failed), and in *got the size of what arrived (-1 for none).
inline long factory_ds(uint32_t size, long *got) {
  l4_utcb_t *u = l4_utcb();
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  u->mr.mr[0] = L4RE_PROTO_DATASPACE;
  u->mr.mr[1] = size;
  u->mr.mr[2] = 0;
  u->br.bdr = 0;
  u->br.br[0] = slot | L4_RCV_ITEM_SINGLE_CAP;
  const l4_msgtag_t t = l4_ipc_call(L4_BASE_MEM_ALLOC_CAP, u, l4_msgtag(L4_PROTO_FACTORY, 3, 0, 0), L4_IPC_NEVER);
  const long label = l4_ipc_error(t, u) != 0 ? -9999 : l4_msgtag_label(t);
  *got = label == 0 ? l4re_ds_size(slot) : -1;
  return label;
}

} // namespace testcaps
