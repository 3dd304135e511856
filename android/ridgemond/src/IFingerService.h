// IFingerService: the daemon's client of the framework's fingerprint
// service, found under the name "fingerprint".
#pragma once

#include <binder/IInterface.h>

#include <cstdint>

namespace android {

class IFingerService : public IInterface {
public:
  enum : uint32_t { GET_ENROLLED_FINGERPRINTS = 7 };
  // The number of fingers enrolled in the group; *list gets their finger
  // ids (the caller frees it with free). -1 on failure, 0 with no list.
  virtual int32_t getEnrolledFingerIds(uint32_t groupId, int32_t **list) = 0;

  DECLARE_META_INTERFACE(FingerService)
};

}  // namespace android
