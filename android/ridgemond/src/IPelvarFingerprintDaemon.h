// IPelvarFingerprintDaemon: the binder interface the fingerprint framework
// drives the daemon through, and its server side (onTransact).
#pragma once

#include "IPelvarFingerprintDaemonCallback.h"

#include <binder/IInterface.h>

#include <sys/types.h>

#include <cstdint>

namespace android {

// The contract between onTransact, which unpacks requests, and the object that carries them out.
// Pointer arguments that come from a request point into its parcel, so an implementation may use
// them only until it returns.
class IPelvarFingerprintDaemon : public IInterface {
public:
  // These numbers are the wire protocol, counted up from 1. A new code belongs at the end: one
  // inserted in the middle would renumber those after it, and clients would reach the wrong
  // operation. onTransact uses the first and last names as its range, so a new last code must be
  // put there too.
  enum : uint32_t {
    AUTHENTICATE = IBinder::FIRST_CALL_TRANSACTION + 0,
    CANCEL_AUTHENTICATION,
    ENROLL,
    CANCEL_ENROLLMENT,
    PRE_ENROLL,
    REMOVE,
    GET_AUTHENTICATOR_ID,
    SET_ACTIVE_GROUP,
    OPEN_HAL,
    CLOSE_HAL,
    INIT,
    POST_ENROLL,
    SET_SAFE_CLASS,
    NAVIGATE,
    STOP_NAVIGATION,
    ENABLE_FINGERPRINT_MODULE,
    CAMERA_CAPTURE,
    STOP_CAMERA_CAPTURE,
    ENABLE_FF_FEATURE,
    INIT_TEST_CALLBACK,
    TEST_CMD,
    SCREEN_ON,
    SCREEN_OFF,
    START_HBD,
    STOP_HBD,
    ENUMERATE,
    RESET_LOCKOUT,
    ENABLE_BIO_ASSAY_FEATURE,
    SYNC_FINGER_LIST,
    DUMP_CMD,
    AUTHENTICATE_FIDO,
    STOP_AUTHENTICATE_FIDO,
    IS_ID_VALID,
    GET_ID_LIST,
    INVOKE_FIDO_COMMAND,
  };

  virtual void init(const sp<IPelvarFingerprintDaemonCallback> &callback) = 0;
  // token may be null while tokenLength is positive, or negative, since the request's count is
  // passed on as it came. The implementation has to check both.
  virtual int32_t enroll(const uint8_t *token, ssize_t tokenLength, int32_t groupId, int32_t timeout) = 0;
  virtual uint64_t preEnroll() = 0;
  virtual int32_t postEnroll() = 0;
  virtual int32_t stopEnrollment() = 0;
  virtual int32_t authenticate(uint64_t sessionId, uint32_t groupId) = 0;
  virtual int32_t stopAuthentication() = 0;
  virtual int32_t remove(int32_t fingerId, int32_t groupId) = 0;
  virtual uint64_t getAuthenticatorId() = 0;
  // path is a counted block with no terminating zero, and can be null under the same conditions as
  // the token of enroll.
  virtual int32_t setActiveGroup(int32_t groupId, const uint8_t *path, ssize_t pathLen) = 0;
  virtual int32_t setSafeClass(uint32_t safeClass) = 0;
  virtual int32_t navigate(uint32_t mode) = 0;
  virtual int32_t stopNavigation() = 0;
  virtual int32_t enableFingerprintModule(uint8_t enable) = 0;
  virtual int32_t cameraCapture() = 0;
  virtual int32_t stopCameraCapture() = 0;
  virtual int32_t enableFfFeature(uint8_t enable) = 0;
  virtual void initTestCallback(const sp<IPelvarFingerprintDaemonCallback> &callback) = 0;
  // Here param is non-null and paramLen was checked against the parcel, as for dumpCmd and both
  // blocks of authenticateFido.
  virtual int32_t testCmd(uint32_t cmdId, const uint8_t *param, uint32_t paramLen) = 0;
  virtual int32_t screenOn() = 0;
  virtual int32_t screenOff() = 0;
  virtual int32_t startHbd() = 0;
  virtual int32_t stopHbd() = 0;
  virtual int32_t enumerate() = 0;
  virtual int32_t reset_lockout(const uint8_t *token, ssize_t tokenLength) = 0;
  virtual int32_t enableBioAssayFeature(uint8_t enable) = 0;
  virtual void syncFingerList() = 0;
  virtual int32_t dumpCmd(uint32_t cmdId, const uint8_t *param, uint32_t paramLen) = 0;
  virtual int64_t nativeOpenHal() = 0;
  virtual int32_t nativeCloseHal() = 0;
  virtual int32_t authenticateFido(uint32_t groupId, const uint8_t *aaid, uint32_t aaidLen, const uint8_t *challenge,
                                   uint32_t challengeLen) = 0;
  virtual int32_t stopAuthenticateFido() = 0;
  virtual int32_t isIdValid(uint32_t groupId, uint32_t fingerId) = 0;
  // *count goes in as the number of entries ids can hold and comes out as the number of ids found.
  // onTransact clamps it before use.
  virtual int32_t getIdList(uint32_t groupId, int32_t *ids, int32_t *count) = 0;
  // *outLen goes in as the size of out and comes back as the bytes received. onTransact sends it
  // only when the result is 0.
  virtual int32_t invoke_fido_command(const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) = 0;

  // The daemon only serves this interface: it has no proxy of it.
  static const String16 descriptor;
  // Declared by hand, because the usual macro would also declare asInterface, whose definition
  // needs a proxy class.
  virtual const String16 &getInterfaceDescriptor() const;
  ~IPelvarFingerprintDaemon() override = default;
};

// Adds only the unpacking. The operations stay pure virtual, so the class that derives from this
// one has to supply them all.
class BnPelvarFingerprintDaemon : public BnInterface<IPelvarFingerprintDaemon> {
public:
  status_t onTransact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags = 0) override;

  // The largest receive buffer code 35 allocates for a caller.
  static constexpr int32_t kMaxFidoCapacity = 64 * 1024;
};

}  // namespace android
