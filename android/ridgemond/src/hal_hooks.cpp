// The HAL's hooks: each message becomes one one-way call on a callback. They
// run on the HAL's threads; the callbacks are taken as strong references
// under the service object's lock and called outside it.
#include "PelvarFingerprintDaemonProxy.h"
#include "ridgemond_log.h"

#include <cstring>
#include <string>

namespace android {

namespace {

// The test result as text, never past its length.
std::string boundedText(const uint8_t *bytes, uint32_t len) {
  // Null is tested first because memchr may not be given a null pointer, even with a length of 0.
  if (!bytes) return std::string();
  // The search stops at len, so the result needs no terminator. For the bytes 'o', 'k', 0, 'x'
  // with len 4 the zero is at index 2 and n is 2, giving "ok"; with no zero in range n is len.
  const void *nul = std::memchr(bytes, 0, len);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - bytes) : len;
  return std::string(reinterpret_cast<const char *>(bytes), n);
}

// One message to one callback; false for a type it does not handle.
bool dispatch(const pv_hal_msg *msg, const sp<IPelvarFingerprintDaemonCallback> &cb, int64_t dev,
              bool testResults) {
  const auto &d = msg->data;
  // The type decides which member of data is read, and a case returns true once it has called the
  // callback.
  switch (msg->type) {
    case PV_HAL_MSG_ACQUIRED:
      RLOGD("onAcquired(%d)", d.acquired.info);
      cb->onAcquired(dev, d.acquired.info);
      return true;
    case PV_HAL_MSG_ENROLLING:
      RLOGD("onEnrollResult(fid=%u, gid=%u, rem=%u)", d.enroll.fid, d.enroll.gid, d.enroll.samples_remaining);
      cb->onEnrollResult(dev, static_cast<int32_t>(d.enroll.fid), static_cast<int32_t>(d.enroll.gid),
                         static_cast<int32_t>(d.enroll.samples_remaining));
      return true;
    case PV_HAL_MSG_REMOVED:
      RLOGD("onRemove(fid=%u, gid=%u)", d.removed.fid, d.removed.gid);
      cb->onRemove(dev, static_cast<int32_t>(d.removed.fid), static_cast<int32_t>(d.removed.gid));
      return true;
    case PV_HAL_MSG_AUTHENTICATED:
      RLOGD("onAuthenticated(fid=%u, gid=%u)", d.authenticated.fid, d.authenticated.gid);
      // The token goes out at its constant size whatever the fid is; a fid of 0, which the phone
      // test takes as no match, still carries one.
      cb->onAuthenticated(dev, static_cast<int32_t>(d.authenticated.fid), static_cast<int32_t>(d.authenticated.gid),
                          d.authenticated.token, PV_HAL_AUTH_TOKEN_SIZE);
      return true;
    case PV_HAL_MSG_ENUMERATING:
      RLOGD("onEnumerate.");
      cb->onEnumerate(dev, static_cast<int32_t>(d.enumerated.fid), static_cast<int32_t>(d.enumerated.gid),
                      static_cast<int32_t>(d.enumerated.remaining));
      return true;
    case PV_HAL_MSG_TEST_RESULT:
      // With testResults false this type counts as unhandled, so ridgemond_notify logs it as
      // invalid and does not pass it on.
      if (!testResults) return false;
      // %s needs a terminated string, which the result may not be, so a bounded copy is logged;
      // the temporary lives until the log call ends. The callback below gets the full result_len,
      // zeros included.
      RLOGD("onTestCmd(cmd_id = %u, result = %s, result_len = %u)", d.test.cmd_id,
            boundedText(d.test.result, d.test.result_len).c_str(), d.test.result_len);
      cb->onTestCmd(dev, static_cast<int32_t>(d.test.cmd_id), d.test.result, static_cast<int32_t>(d.test.result_len));
      return true;
    case PV_HAL_MSG_HEART_BEAT:
      RLOGD("onHBD.");
      cb->onHBD(dev, d.hbd.first, d.hbd.second, d.hbd.values, d.hbd.count);
      return true;
    case PV_HAL_MSG_FIDO_AUTHENTICATED:
      RLOGD("Authenticated Fido fingerId: %d", static_cast<int32_t>(d.fido.fid));
      cb->onAuthenticatedFido(dev, static_cast<int32_t>(d.fido.fid), pv_hal_msg_fido_data(msg),
                              static_cast<int32_t>(d.fido.data_len));
      return true;
    case PV_HAL_MSG_ERROR:
      RLOGD("onError(%d)", d.error.code);
      cb->onError(dev, d.error.code);
      return true;
    default:
      return false;
  }
}

// The hook's callback, or null after logging that there is none.
sp<IPelvarFingerprintDaemonCallback> present(sp<IPelvarFingerprintDaemonCallback> cb, const char *missing) {
  if (cb == nullptr) RLOGE("%s", missing);
  return cb;
}

}  // namespace

// The main callback is a condition for everything here, even for the two types that go to the test
// callback: with mCallback null and a test callback set, a heartbeat is logged as "Invalid
// callback object" and dropped.
void ridgemond_notify(const pv_hal_msg *msg) {
  sp<PelvarFingerprintDaemonProxy> daemon = PelvarFingerprintDaemonProxy::getInstance();
  sp<IPelvarFingerprintDaemonCallback> callback = present(daemon->mainCallback(), "Invalid callback object");
  sp<IPelvarFingerprintDaemonCallback> testCallback = daemon->testCallback();
  if (callback == nullptr) return;
  // These two types go to the test callback and not to the main one. dispatch handles both, so its
  // result needs no check.
  if (msg->type == PV_HAL_MSG_HEART_BEAT || msg->type == PV_HAL_MSG_FIDO_AUTHENTICATED) {
    if (present(testCallback, "Invalid testCallback object") != nullptr)
      dispatch(msg, testCallback, daemon->deviceId(), false);
    return;
  }
  if (!dispatch(msg, callback, daemon->deviceId(), false)) RLOGE("invalid msg type: %u", msg->type);
}

// Needs the test callback alone, and passes true so that test results are delivered as well as the
// other types.
void ridgemond_test_notify(const pv_hal_msg *msg) {
  sp<PelvarFingerprintDaemonProxy> daemon = PelvarFingerprintDaemonProxy::getInstance();
  sp<IPelvarFingerprintDaemonCallback> testCallback = present(daemon->testCallback(), "Invalid callback object");
  if (testCallback == nullptr) return;
  if (!dispatch(msg, testCallback, daemon->deviceId(), true)) RLOGE("invalid msg type: %u", msg->type);
}

// Calls onDump directly, since dispatch takes a pv_hal_msg and this record has its own type.
void ridgemond_dump_notify(const pv_hal_dump_msg *msg) {
  sp<PelvarFingerprintDaemonProxy> daemon = PelvarFingerprintDaemonProxy::getInstance();
  sp<IPelvarFingerprintDaemonCallback> testCallback = present(daemon->testCallback(), "Invalid callback object");
  if (testCallback == nullptr) return;
  testCallback->onDump(daemon->deviceId(), static_cast<int32_t>(msg->cmd_id), msg->data,
                       static_cast<int32_t>(msg->data_len));
}

}  // namespace android
