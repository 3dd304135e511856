// IPelvarFingerprintDaemonCallback: the framework's callback object, called
// one-way with the daemon's device id first.
#pragma once

#include <binder/IInterface.h>

#include <cstdint>

namespace android {

// Calls go from the daemon to the framework through this interface. Their status reports the
// sending only, since nothing comes back from a one-way call.
class IPelvarFingerprintDaemonCallback : public IInterface {
public:
  // Wire numbers from 1 to 10, tied to their position: the receiver must use the same order, so
  // new codes go at the end.
  enum : uint32_t {
    ON_ENROLL_RESULT = IBinder::FIRST_CALL_TRANSACTION + 0,
    ON_ACQUIRED,
    ON_AUTHENTICATED,
    ON_ERROR,
    ON_REMOVED,
    ON_ENUMERATE,
    ON_TEST_CMD,
    ON_HBD,
    ON_DUMP,
    ON_AUTHENTICATED_FIDO,
  };

  virtual status_t onEnrollResult(int64_t devId, int32_t fpId, int32_t gpId, int32_t rem) = 0;
  virtual status_t onAcquired(int64_t devId, int32_t acquiredInfo) = 0;
  // A null token or a negative tokenLen is allowed and is sent as a missing block. The same holds
  // for the byte blocks of onTestCmd, onDump and onAuthenticatedFido.
  virtual status_t onAuthenticated(int64_t devId, int32_t fingerId, int32_t groupId, const uint8_t *token,
                                   int32_t tokenLen) = 0;
  virtual status_t onError(int64_t devId, int32_t error) = 0;
  virtual status_t onRemove(int64_t devId, int32_t fingerId, int32_t groupId) = 0;
  virtual status_t onEnumerate(int64_t devId, int32_t fingerId, int32_t groupId, int32_t rem) = 0;
  virtual status_t onTestCmd(int64_t devId, int32_t cmdId, const uint8_t *result, int32_t resultLen) = 0;
  // count is in int32 elements, not bytes; a negative one sends no array.
  virtual status_t onHBD(int64_t devId, int32_t first, int32_t second, const int32_t *values, int32_t count) = 0;
  virtual status_t onDump(int64_t devId, int32_t cmdId, const uint8_t *data, int32_t dataLen) = 0;
  virtual status_t onAuthenticatedFido(int64_t devId, int32_t fingerId, const uint8_t *data, int32_t dataLen) = 0;

  DECLARE_META_INTERFACE(PelvarFingerprintDaemonCallback)
};

}  // namespace android
