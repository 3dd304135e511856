// The "time_client" device: one connection per thread, requests in device
// messages (opcode byte, big-endian numbers).
#include <cstdlib>
#include <cstring>

#include <l4host/l4.h>

#include "vmbridge/cap_lookup.h"
#include "vmbridge/device.h"
#include "zqcommon/byte_order.h"
#include "zqcommon/log.h"
#include "zqtime/time_client.h"

extern "C" {
// Carries each time request over a connection that the device reference keeps in a per-thread
// store. framed opens the connection, sends one request and closes it again. Opening stores a
// TimeConn and then sends the init opcode; closing sends the destroy opcode before the TimeConn is
// released. tvm_time_comm finds the connection through the store, so it works only between those
// two steps.
tvm_dev_ref tvm_ref_time = TVM_DEV_REF_INITIALIZER(tvm_ref_time);
}

namespace {

constexpr const char *kFile = "lib_tvm_time";
constexpr const char *kDevName = "time_client";
// Supplies the file, line and function that each format starts with; __VA_OPT__ drops the comma
// when no further values follow.
#define TIME_LOGE(fmt, ...) log_error(fmt, kFile, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// The per-thread store: the device and the thread's session on it.
struct TimeConn {
  uint32_t sel_obj_dev;
  uint32_t sel_obj_o;
};

// Open callback of the device reference; arg is the device name. The store is written only after
// every step has succeeded, and a failure frees the record first.
int tvm_time_open(void *arg, uintptr_t *store) {
  // Zeroed memory matters: tvm_time_close takes a 0 in either field as not open.
  TimeConn *conn = static_cast<TimeConn *>(std::calloc(1, sizeof(TimeConn)));
  if (conn == nullptr) {
    TIME_LOGE("[%s:%d/%s]Did not get an obj\n");
    return -1;
  }
  const char *name = static_cast<const char *>(arg);
  if (tvm_get(&conn->sel_obj_dev, name, 0) != 0 || tvm_lookup(conn->sel_obj_dev, 0) != 0) {
    TIME_LOGE("[%s:%d/%s]Did not find an time_server\n");
    std::free(conn);
    return -1;
  }
  if (tvm_open_dev(conn->sel_obj_dev, &conn->sel_obj_o, 0) != 0) {
    TIME_LOGE("[%s:%d/%s]open device fail !\n");
    std::free(conn);
    return -1;
  }
  *store = reinterpret_cast<uintptr_t>(conn);
  return 0;
}

// Close callback. If the device refuses to close, the record and the store stay as they were, so a
// later attempt still has both handles.
int tvm_time_close(void *, uintptr_t *store) {
  TimeConn *conn = reinterpret_cast<TimeConn *>(*store);
  if (conn == nullptr || conn->sel_obj_dev == 0 || conn->sel_obj_o == 0) {
    TIME_LOGE("[%s:%d/%s]time_objs->sel_obj_dev == NULL OR time_objs->sel_obj_o == NULL  is err------\n");
    return -1;
  }
  if (tvm_close_dev(conn->sel_obj_dev, conn->sel_obj_o, 0) != 0) {
    TIME_LOGE("[%s:%d/%s]close device fail !\n");
    return -1;
  }
  std::free(conn);
  *store = 0;
  return 0;
}

// Sends one request on the calling thread's connection. The result is the
// 32-bit word behind the echoed opcode; `extra` more words follow it.
int tvm_time_comm(uint8_t opcode, const uint32_t *args, unsigned nargs, uint32_t *extra, unsigned nextra) {
  const TimeConn *conn = reinterpret_cast<const TimeConn *>(tvm_dev_get_store(&tvm_ref_time));
  if (conn == nullptr)
    return -1;
  _ds_msg ds{};
  _user_msg um{};
  um.user_msg[0] = opcode;
  for (unsigned i = 0; i < nargs; ++i)
    put_be32(&um.user_msg[1 + 4 * i], args[i]);
  // One opcode byte plus four per argument: TimeWait(10) sends 04 00 00 00 0a with length 5.
  um.len = static_cast<uint8_t>(1 + 4 * nargs);
  d_msg msg{};
  if (int r = assemble_dev_msg(ds, um, &msg); r != 0) {
    TIME_LOGE("[%s:%d/%s]time Lib:did not assemble dev msg ! error = %d\n", r);
    return r < 0 ? r : -1;
  }
  // The reply comes back in the same msg that carried the request.
  if (int r = tvm_op_dev(conn->sel_obj_o, &msg, 0); r != 0) {
    TIME_LOGE("[%s:%d/%s]time Lib:did not get event\n");
    return r;
  }
  _user_msg reply{};
  if (int r = disassemble_dev_msg(&ds, &reply, msg); r != 0) {
    TIME_LOGE("[%s:%d/%s]time Lib:Did not  disassemble dev msg !! error = %d\n", r);
    return r;
  }
  // The length is tested first so that byte 0 is known to belong to the reply; the echo ties the
  // reply to this request.
  if (reply.len < 1 || reply.user_msg[0] != opcode) {
    if (opcode == TIME_OP_INIT)
      TIME_LOGE("[%s:%d/%s]time Lib: %d opcode is ERROR !\n", reply.user_msg[0]);
    else
      TIME_LOGE("[%s:%d/%s]time Lib: %d opcode is ERROR ! aicmd %d\n", reply.user_msg[0], opcode);
    return -1;
  }
  // A reply too short for its fields is malformed; read nothing from it.
  if (reply.len < 1 + 4 * (1 + nextra))
    return -1;
  // Bytes 1 to 4 hold the result, so extra words start at byte 5. Quick time reads two, at 5 and
  // 9, and needs at least 13 bytes.
  for (unsigned i = 0; i < nextra; ++i)
    extra[i] = get_be32(&reply.user_msg[5 + 4 * i]);
  // A result word of 0xFFFFFFFF becomes -1, which callers can't tell from a local failure.
  return static_cast<int>(get_be32(&reply.user_msg[1]));
}

int lib_time_open_once() {
  int func_rlt = 0;
  // Two results come back: r from the reference itself and func_rlt from tvm_time_open. Both must
  // be 0. The cast only fits the parameter type, as the callback reads the name as const.
  const int r = tvm_dev_ref_open_by_store(&tvm_ref_time, tvm_time_open, &func_rlt, const_cast<char *>(kDevName));
  if (r != 0) {
    TIME_LOGE("[%s:%d/%s]Tvm device reference is failed. result=%d.\n", r);
    return -1;
  }
  if (func_rlt != 0) {
    TIME_LOGE("[%s:%d/%s]Lib_timeOpen failed!! [result =%d]\n", func_rlt);
    return func_rlt;
  }
  const int init = tvm_time_comm(TIME_OP_INIT, nullptr, 0, nullptr, 0);
  if (init != 0) {
    TIME_LOGE("[%s:%d/%s]time Lib:tvm_time_init error\n");
    TIME_LOGE("[%s:%d/%s]Lib_timeOpen failed!! [result =%d]\n", init);
    int close_rlt = 0;
    // A failed init undoes the open. Trouble while closing is only logged, and the caller gets the
    // init error.
    const int c = tvm_dev_ref_close_by_store(&tvm_ref_time, tvm_time_close, &close_rlt, nullptr);
    if (c != 0 || close_rlt != 0)
      TIME_LOGE("[%s:%d/%s]Lib_timeOpen:tvm_time_close Failed!![result =%d]\n", c != 0 ? c : close_rlt);
    return init;
  }
  return 0;
}

int lib_time_close_once() {
  // Must go out while the connection still exists. On failure the function returns with the
  // connection kept, so framed's second try can send it again.
  const int destroy = tvm_time_comm(TIME_OP_DESTROY, nullptr, 0, nullptr, 0);
  if (destroy != 0) {
    TIME_LOGE("[%s:%d/%s]Lib_timeClose:tvm_time_Destroy failed!! [result =%d]\n", destroy);
    return destroy;
  }
  int close_rlt = 0;
  const int c = tvm_dev_ref_close_by_store(&tvm_ref_time, tvm_time_close, &close_rlt, nullptr);
  if (c != 0 || close_rlt != 0) {
    // An error of the reference takes precedence over one from the callback.
    const int r = c != 0 ? c : close_rlt;
    TIME_LOGE("[%s:%d/%s]Lib_timeClose:tvm_time_close Failed!! [result =%d]\n", r);
    return r;
  }
  return 0;
}

// Names of the three framed requests, for their failure lines.
struct Frame {
  const char *open_err;
  const char *req_err;
  const char *close_err;
};

// Open (tried twice), one request, close (tried twice).
int framed(const Frame &f, uint8_t opcode, const uint32_t *args, unsigned nargs, uint32_t *extra, unsigned nextra) {
  int r = Lib_timeOpen();
  if (r != 0)
    r = Lib_timeOpen();
  if (r != 0) {
    log_error(f.open_err, kFile, __LINE__, __func__, r);
    return r;
  }
  const int req = tvm_time_comm(opcode, args, nargs, extra, nextra);
  // No early return here, because the connection opened above still has to be closed.
  if (req != 0)
    log_error(f.req_err, kFile, __LINE__, __func__, req);
  r = Lib_timeClose();
  if (r != 0)
    r = Lib_timeClose();
  if (r != 0) {
    log_error(f.close_err, kFile, __LINE__, __func__, r);
    // The request's error wins over the close error: 5 and -1 give 5. A good request with a failed
    // close still reports the close error.
    return req != 0 ? req : r;
  }
  return req;
}

} // namespace

extern "C" {

int Lib_timeOpen(void) { return lib_time_open_once(); }
int Lib_timeClose(void) { return lib_time_close_once(); }

int GetSystemTimeQuick(TEE_Time *time) {
  static const Frame f{
      "[%s:%d/%s]lib_tvm_time--- GetSystemTimeQuick OPen err result = %d****C1--1***********err\n",
      "[%s:%d/%s]lib_tvm_time--- GetSystemTimeQuick err getsystemtime_result = %d-----err\n",
      "[%s:%d/%s]lib_tvm_time--- GetSystemTimeQuick Close err result = %d*****C2-1**********err\n"};
  uint32_t fields[2] = {0, 0};
  const int r = framed(f, TIME_OP_QUICK_TIME, nullptr, 0, fields, 2);
  // The caller's struct is filled only when the request and the close both succeeded, and stays
  // untouched otherwise. A null pointer is allowed.
  if (r == 0 && time != nullptr) {
    time->seconds = fields[0];
    time->millis = fields[1];
  }
  return r;
}

int SetSystemSwitchFlag(void) {
  static const Frame f{
      "[%s:%d/%s]lib_tvm_time--- SetSystemSwitchFlag OPen err result = %d****C1--1***********err\n",
      "[%s:%d/%s]lib_tvm_time--- SetSystemSwitchFlag err getsystemtime_result = %d-----err\n",
      "[%s:%d/%s]lib_tvm_time--- SetSystemSwitchFlag Close err result = %d*****C2-1**********err\n"};
  // With no arguments the message is the opcode byte alone.
  return framed(f, TIME_OP_SWITCH_FLAG, nullptr, 0, nullptr, 0);
}

int TimeWait(uint32_t argument) {
  static const Frame f{"[%s:%d/%s]lib_tvm_time--- TimeWait OPen err result = %d*****************err\n",
                       "[%s:%d/%s]lib_tvm_time--- TimeWait err timewait_result = %d-----err\n",
                       "[%s:%d/%s]lib_tvm_time--- TimeWait Close err result = %d*****************err\n"};
  // The argument travels as a single big-endian word, and its address stays valid because framed
  // returns before this function does.
  return framed(f, TIME_OP_WAIT, &argument, 1, nullptr, 0);
}

} // extern "C"
