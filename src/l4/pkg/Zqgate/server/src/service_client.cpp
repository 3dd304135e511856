// Device-protocol client of the fingerprint service behind its driver
// listener.
#include "service_client.h"

#include <cstring>

#include "gate.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/device.h"

// Wraps requests to a service session in device messages: each call assembles one, sends it with
// tvm_op_dev and takes the reply apart in the same structures. Creating a dataspace attaches the
// capability found in the reply and fills *ds only once everything succeeded.
int svc_create_dataspace(uint32_t session, svc_dataspace *ds) {
  if (ds == nullptr)
    return -22;
  _ds_msg caps{};
  caps.cap_count = 1;
  _user_msg user{};
  user.len = 1;
  user.user_msg[0] = SVC_SUBCODE_DATASPACE;
  d_msg m{};
  int rc = assemble_dev_msg(caps, user, &m);
  if (rc == 0)
    rc = tvm_op_dev(session, &m, 0);
  if (rc < 0)
    return rc;
  if (disassemble_dev_msg(&caps, &user, m) != 0 || caps.cap_count < 1)
    return -1;
  uint32_t pd = 0;
  tvm_get(&pd, "Current_PD");
  uint32_t cap = caps.caps[0], addr = 0, size = 0;
  rc = tvm_create_ds(&cap, pd, &addr, &size, 0);
  if (rc != 0)
    return rc;
  ds->cap = cap;
  ds->addr = addr;
  ds->size = size;
  return 0;
}

int svc_invoke(uint32_t session, uint8_t header[SVC_INVOKE_HEADER]) {
  _ds_msg caps{};
  _user_msg user{};
  user.len = SVC_INVOKE_HEADER;
  std::memcpy(user.user_msg, header, SVC_INVOKE_HEADER);
  d_msg m{};
  int rc = assemble_dev_msg(caps, user, &m);
  if (rc != 0)
    return -1;
  rc = tvm_op_dev(session, &m, 0);
  if (rc < 0)
    return rc;
  if (disassemble_dev_msg(&caps, &user, m) != 0)
    return -1;
  // A short reply changes only the front of the header: with 4 bytes returned, bytes 4 to 15 keep
  // what the caller sent.
  const unsigned n = user.len < SVC_INVOKE_HEADER ? user.len : unsigned(SVC_INVOKE_HEADER);
  std::memcpy(header, user.user_msg, n);
  return rc;
}

// Accepts null, and zeroes the record afterwards so that a second release finds addr 0 and
// detaches nothing.
void svc_release_dataspace(svc_dataspace *ds) {
  if (ds && ds->addr != 0)
    tvm_ds_ctrl(ds->cap, ds->addr, 0);
  if (ds)
    *ds = svc_dataspace{};
}

