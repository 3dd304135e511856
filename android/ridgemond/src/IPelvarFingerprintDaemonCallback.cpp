// The callback proxy: each call is one one-way transaction, interface token,
// device id, then its fields.
#include "IPelvarFingerprintDaemonCallback.h"

#include <binder/Parcel.h>

namespace android {

namespace {

// bytes(n): the count, then the bytes padded to 4; a missing block travels
// as the count -1 alone.
void writeBytes(Parcel &p, const uint8_t *bytes, int32_t len) {
  // The marker keeps a missing block apart from an empty one: null gives -1, while a non-null
  // pointer with length 0 gives the count 0.
  if (!bytes || len < 0) {
    p.writeInt32(-1);
    return;
  }
  p.writeInt32(len);
  // Parcel adds the padding itself. A block of 5 bytes takes 8, so 12 with its count.
  p.write(bytes, static_cast<size_t>(len));
}

// Each method builds a parcel with start, appends its fields and passes it to send. The order of
// the writes is the wire format, so it can't change without the receiver changing too.
class BpPelvarFingerprintDaemonCallback : public BpInterface<IPelvarFingerprintDaemonCallback> {
public:
  explicit BpPelvarFingerprintDaemonCallback(const sp<IBinder> &impl)
      : BpInterface<IPelvarFingerprintDaemonCallback>(impl) {}

  status_t onEnrollResult(int64_t devId, int32_t fpId, int32_t gpId, int32_t rem) override {
    Parcel data = start(devId);
    data.writeInt32(fpId);
    data.writeInt32(gpId);
    data.writeInt32(rem);
    return send(ON_ENROLL_RESULT, data);
  }
  status_t onAcquired(int64_t devId, int32_t acquiredInfo) override {
    Parcel data = start(devId);
    data.writeInt32(acquiredInfo);
    return send(ON_ACQUIRED, data);
  }
  status_t onAuthenticated(int64_t devId, int32_t fingerId, int32_t groupId, const uint8_t *token,
                           int32_t tokenLen) override {
    Parcel data = start(devId);
    data.writeInt32(fingerId);
    data.writeInt32(groupId);
    // The length needs no field of its own here: writeBytes puts it in front of the bytes.
    writeBytes(data, token, tokenLen);
    return send(ON_AUTHENTICATED, data);
  }
  status_t onError(int64_t devId, int32_t error) override {
    Parcel data = start(devId);
    data.writeInt32(error);
    return send(ON_ERROR, data);
  }
  status_t onRemove(int64_t devId, int32_t fingerId, int32_t groupId) override {
    Parcel data = start(devId);
    data.writeInt32(fingerId);
    data.writeInt32(groupId);
    return send(ON_REMOVED, data);
  }
  status_t onEnumerate(int64_t devId, int32_t fingerId, int32_t groupId, int32_t rem) override {
    Parcel data = start(devId);
    data.writeInt32(fingerId);
    data.writeInt32(groupId);
    data.writeInt32(rem);
    return send(ON_ENUMERATE, data);
  }
  status_t onTestCmd(int64_t devId, int32_t cmdId, const uint8_t *result, int32_t resultLen) override {
    Parcel data = start(devId);
    data.writeInt32(cmdId);
    writeBytes(data, result, resultLen);
    return send(ON_TEST_CMD, data);
  }
  status_t onHBD(int64_t devId, int32_t first, int32_t second, const int32_t *values, int32_t count) override {
    Parcel data = start(devId);
    data.writeInt32(first);
    data.writeInt32(second);
    // A negative count must not reach the size_t cast, where -1 would become a huge length. It is
    // sent as a null array instead, which Parcel writes as the count -1.
    data.writeInt32Array(count < 0 ? 0 : static_cast<size_t>(count), count < 0 ? nullptr : values);
    return send(ON_HBD, data);
  }
  status_t onDump(int64_t devId, int32_t cmdId, const uint8_t *bytes, int32_t dataLen) override {
    Parcel data = start(devId);
    data.writeInt32(cmdId);
    writeBytes(data, bytes, dataLen);
    return send(ON_DUMP, data);
  }
  status_t onAuthenticatedFido(int64_t devId, int32_t fingerId, const uint8_t *bytes, int32_t dataLen) override {
    Parcel data = start(devId);
    data.writeInt32(fingerId);
    writeBytes(data, bytes, dataLen);
    return send(ON_AUTHENTICATED_FIDO, data);
  }

private:
  // The interface token has to be the first item, because the receiver checks it before it reads
  // the device id and the fields.
  Parcel start(int64_t devId) {
    Parcel data;
    data.writeInterfaceToken(IPelvarFingerprintDaemonCallback::getInterfaceDescriptor());
    data.writeInt64(devId);
    return data;
  }
  // One-way means that transact doesn't wait for the receiver, so a slow framework can't hold up
  // the calling thread. reply stays empty, and the status says only whether the transaction could
  // be handed over, not what the receiver did with it.
  status_t send(uint32_t code, const Parcel &data) {
    Parcel reply;
    return remote()->transact(code, data, &reply, IBinder::FLAG_ONEWAY);
  }
};

}  // namespace

// Defines the descriptor that start writes, and the asInterface that interface_cast uses on the
// binder received by INIT. It names the proxy class, which is local to this file, so it has to
// stay here.
IMPLEMENT_META_INTERFACE(PelvarFingerprintDaemonCallback,
                         "android.hardware.fingerprint.IPelvarFingerprintDaemonCallback",
                         BpPelvarFingerprintDaemonCallback)

}  // namespace android
