// One device-message round trip: pack, call, unpack.
#include "vmbridge/dev_exchange.h"

#include "vmbridge/device.h"
#include "vm_log.h"

// Packs the caller's records into message, sends it on the session and unpacks the reply into the
// same records, stopping at the first failure.
extern "C" int tvm_dev_exchange(_ds_msg *caps, _user_msg *user, d_msg *message, uint32_t session, const char *file,
                                const char *func) {
  int rc = assemble_dev_msg(*caps, *user, message);
  if (rc != 0) {
    VM_LOGE_FN(file, func, "[%s:%d/%s]Did not assemble dev msg ! error = %d \n", rc);
    return rc;
  }
  // Flag 0 means no timeout, so this blocks until the service answers or the call fails.
  rc = tvm_op_dev(session, message, 0);
  if (rc < 0) {
    VM_LOGE_FN(file, func, "[%s:%d/%s]Did not dev_msg.cmd  \n");
    return rc;
  }
  rc = disassemble_dev_msg(caps, user, *message);
  if (rc != 0)
    VM_LOGE_FN(file, func, "[%s:%d/%s]Did not  disassemble dev msg ! error = %d \n", rc);
  return rc;
}
