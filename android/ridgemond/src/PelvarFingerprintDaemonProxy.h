// The daemon's one service object: forwards the framework's operations to
// libpv_hal and holds the callbacks that the HAL's hooks call.
#pragma once

#include "IPelvarFingerprintDaemon.h"

#include <pv_hal.h>

#include <utils/Mutex.h>

#include <atomic>

namespace android {

// Answers the framework's binder requests and, as a death recipient, hears when a linked
// callback's process dies. Requests arrive on binder threads while the hooks run on HAL threads,
// and the two sides meet in the state kept here: the HAL handle and session id are atomics read
// without the lock, and the two callbacks are strong pointers handed out under it. The hooks
// receive just a message, so they reach this object through getInstance() and then ask it for a
// callback and deviceId().
class PelvarFingerprintDaemonProxy : public BnPelvarFingerprintDaemon, public IBinder::DeathRecipient {
public:
  // The process-wide object, made on first use and never replaced.
  static sp<PelvarFingerprintDaemonProxy> getInstance();

  void init(const sp<IPelvarFingerprintDaemonCallback> &callback) override;
  int32_t enroll(const uint8_t *token, ssize_t tokenLength, int32_t groupId, int32_t timeout) override;
  uint64_t preEnroll() override;
  int32_t postEnroll() override;
  int32_t stopEnrollment() override;
  int32_t authenticate(uint64_t sessionId, uint32_t groupId) override;
  int32_t stopAuthentication() override;
  int32_t remove(int32_t fingerId, int32_t groupId) override;
  uint64_t getAuthenticatorId() override;
  int32_t setActiveGroup(int32_t groupId, const uint8_t *path, ssize_t pathLen) override;
  int32_t setSafeClass(uint32_t safeClass) override;
  int32_t navigate(uint32_t mode) override;
  int32_t stopNavigation() override;
  int32_t enableFingerprintModule(uint8_t enable) override;
  int32_t cameraCapture() override;
  int32_t stopCameraCapture() override;
  int32_t enableFfFeature(uint8_t enable) override;
  void initTestCallback(const sp<IPelvarFingerprintDaemonCallback> &callback) override;
  int32_t testCmd(uint32_t cmdId, const uint8_t *param, uint32_t paramLen) override;
  int32_t screenOn() override;
  int32_t screenOff() override;
  int32_t startHbd() override;
  int32_t stopHbd() override;
  int32_t enumerate() override;
  int32_t reset_lockout(const uint8_t *token, ssize_t tokenLength) override;
  int32_t enableBioAssayFeature(uint8_t enable) override;
  void syncFingerList() override;
  int32_t dumpCmd(uint32_t cmdId, const uint8_t *param, uint32_t paramLen) override;
  int64_t nativeOpenHal() override;
  int32_t nativeCloseHal() override;
  int32_t authenticateFido(uint32_t groupId, const uint8_t *aaid, uint32_t aaidLen, const uint8_t *challenge,
                           uint32_t challengeLen) override;
  int32_t stopAuthenticateFido() override;
  int32_t isIdValid(uint32_t groupId, uint32_t fingerId) override;
  int32_t getIdList(uint32_t groupId, int32_t *ids, int32_t *count) override;
  int32_t invoke_fido_command(const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) override;

  // The dead object comes as a weak reference, good for comparing with a stored callback but not
  // for calling through.
  void binderDied(const wp<IBinder> &who) override;

  // For the hooks: strong references to the callbacks, taken under the lock,
  // and the id of the current HAL session.
  sp<IPelvarFingerprintDaemonCallback> mainCallback();
  sp<IPelvarFingerprintDaemonCallback> testCallback();
  // Loads the id without mLock, so a hook reads it apart from the callback and the two are not one
  // snapshot.
  int64_t deviceId() const { return mDeviceId.load(); }

private:
  PelvarFingerprintDaemonProxy();
  ~PelvarFingerprintDaemonProxy() override;
  // slot is passed by reference so that one routine can serve both mCallback and mTestCallback.
  void registerCallback(sp<IPelvarFingerprintDaemonCallback> &slot, const sp<IPelvarFingerprintDaemonCallback> &cb);
  pv_hal_device device() const { return mDevice.load(); }

  std::atomic<pv_hal_callbacks *> mDevice{nullptr};
  std::atomic<int64_t> mDeviceId{0};
  // A plain integer, unlike mDeviceId, so threads that share it need a lock around it.
  int64_t mLastDeviceId = 0;
  Mutex mLock;
  // The strong reference keeps the callback's proxy alive until the slot is replaced or cleared.
  sp<IPelvarFingerprintDaemonCallback> mCallback;
  sp<IPelvarFingerprintDaemonCallback> mTestCallback;
  uint32_t mActiveGroup = 0;
};

// The three hooks placed in the HAL's record.
void ridgemond_notify(const pv_hal_msg *msg);
void ridgemond_test_notify(const pv_hal_msg *msg);
void ridgemond_dump_notify(const pv_hal_dump_msg *msg);

}  // namespace android
