// BpFingerService: transaction 7 of the framework's fingerprint service.
#include "IFingerService.h"

#include "ridgemond_log.h"

#include <binder/Parcel.h>

#include <cstdlib>

namespace android {

namespace {

class BpFingerService : public BpInterface<IFingerService> {
public:
  explicit BpFingerService(const sp<IBinder> &impl) : BpInterface<IFingerService>(impl) {}

  int32_t getEnrolledFingerIds(uint32_t groupId, int32_t **list) override {
    if (!list) return 0;
    Parcel data, reply;
    data.writeInterfaceToken(IFingerService::getInterfaceDescriptor());
    data.writeInt32(static_cast<int32_t>(groupId));
    data.writeString16(String16("system"));
    if (remote()->transact(GET_ENROLLED_FINGERPRINTS, data, &reply, 0) != OK) return -1;
    if (reply.readExceptionCode() != 0) return -1;
    int32_t n = reply.readInt32();
    if (n <= 0) return 0;
    // Every entry holds at least its marker: a count the reply cannot hold
    // is refused before anything is allocated for it.
    if (static_cast<size_t>(n) > reply.dataAvail() / 4) return -1;
    auto *ids = static_cast<int32_t *>(std::calloc(static_cast<size_t>(n), sizeof(int32_t)));
    if (!ids) return -1;
    for (int32_t i = 0; i < n; i++) {
      if (reply.readInt32() != 1) continue;
      reply.readString16();  // name
      reply.readInt32();     // group id
      ids[i] = reply.readInt32();
      reply.readInt64();     // device id
    }
    *list = ids;
    RLOG_UNTAGGED(ANDROID_LOG_VERBOSE, "count = %d", n);
    return n;
  }
};

}  // namespace

IMPLEMENT_META_INTERFACE(FingerService, "android.hardware.fingerprint.IFingerprintService", BpFingerService)

}  // namespace android
