// The service object's operations: each logs its line and calls the HAL.
#include "PelvarFingerprintDaemonProxy.h"

#include "IFingerService.h"
#include "ridgemond_log.h"

#include <binder/IServiceManager.h>

#include <cstdlib>
#include <cstring>

namespace android {

namespace {

// One less than the 4096-byte buffer in setActiveGroup, which leaves room for the terminating
// zero.
constexpr ssize_t kMaxPathLength = 4095;

// Looked up anew on each call, so a restarted fingerprint service is found again. The result is
// null when the service isn't registered, and both callers test for that.
sp<IFingerService> fingerService() {
  return interface_cast<IFingerService>(defaultServiceManager()->getService(String16("fingerprint")));
}

}  // namespace

// Clients write this string at the start of each request and enforceInterface compares it, so a
// change here makes every request fail.
const String16 IPelvarFingerprintDaemon::descriptor("android.hardware.fingerprint.IPelvarFingerprintDaemon");

const String16 &IPelvarFingerprintDaemon::getInterfaceDescriptor() const { return descriptor; }

// The local static is built once, even when several threads make the first call together, and its
// strong reference keeps the object alive from then on.
sp<PelvarFingerprintDaemonProxy> PelvarFingerprintDaemonProxy::getInstance() {
  static sp<PelvarFingerprintDaemonProxy> instance = new PelvarFingerprintDaemonProxy();
  return instance;
}

PelvarFingerprintDaemonProxy::PelvarFingerprintDaemonProxy() = default;

PelvarFingerprintDaemonProxy::~PelvarFingerprintDaemonProxy() {
  if (device()) nativeCloseHal();
}

// Returns a strong reference taken under the lock. The caller can then use the callback without
// the lock, and the object stays valid even if the slot is replaced or cleared meanwhile.
sp<IPelvarFingerprintDaemonCallback> PelvarFingerprintDaemonProxy::mainCallback() {
  Mutex::Autolock _l(mLock);
  return mCallback;
}

sp<IPelvarFingerprintDaemonCallback> PelvarFingerprintDaemonProxy::testCallback() {
  Mutex::Autolock _l(mLock);
  return mTestCallback;
}

// Shared by both slots; slot is a reference to the member itself and so is touched only under
// mLock. Callbacks are compared by their binder, since two interface objects can stand for the
// same remote one.
void PelvarFingerprintDaemonProxy::registerCallback(sp<IPelvarFingerprintDaemonCallback> &slot,
                                                    const sp<IPelvarFingerprintDaemonCallback> &cb) {
  sp<IBinder> binder = IInterface::asBinder(cb);
  if (binder == nullptr) return;  // the transaction layer refuses a null callback
  Mutex::Autolock _l(mLock);
  sp<IBinder> old = IInterface::asBinder(slot);
  if (old == binder) {
    slot = cb;  // already linked: once is enough
    return;
  }
  // The old binder is unlinked first, so that the later death of a client that has been replaced
  // isn't reported for this slot.
  if (old != nullptr) old->unlinkToDeath(this);
  binder->linkToDeath(this);
  slot = cb;
}

void PelvarFingerprintDaemonProxy::init(const sp<IPelvarFingerprintDaemonCallback> &callback) {
  registerCallback(mCallback, callback);
}

void PelvarFingerprintDaemonProxy::initTestCallback(const sp<IPelvarFingerprintDaemonCallback> &callback) {
  registerCallback(mTestCallback, callback);
}

int32_t PelvarFingerprintDaemonProxy::enroll(const uint8_t *token, ssize_t tokenLength, int32_t groupId,
                                             int32_t timeout) {
  RLOGV("enroll(gid=%d, timeout=%d)\n", groupId, timeout);
  // The HAL call takes the token without a length, so this exact-size test is what keeps it from
  // reading past the block.
  if (!token || tokenLength != PV_HAL_AUTH_TOKEN_SIZE) {
    RLOGV("enroll() : invalid token size %zu\n", static_cast<size_t>(tokenLength));
    return -1;
  }
  return pv_hal_enroll(device(), token, static_cast<uint32_t>(groupId), static_cast<uint32_t>(timeout));
}

uint64_t PelvarFingerprintDaemonProxy::preEnroll() { return pv_hal_pre_enroll(device()); }

int32_t PelvarFingerprintDaemonProxy::postEnroll() { return pv_hal_post_enroll(device()); }

int32_t PelvarFingerprintDaemonProxy::stopEnrollment() {
  RLOGV("google cancel\n");
  return pv_hal_cancel(device());
}

int32_t PelvarFingerprintDaemonProxy::authenticate(uint64_t sessionId, uint32_t groupId) {
  RLOGV("authenticate(gid=%d)\n", groupId);
  // The result is kept across syncFingerList, whose own failures are only logged and don't change
  // what the client gets.
  int32_t result = pv_hal_authenticate(device(), sessionId, groupId);
  syncFingerList();
  return result;
}

int32_t PelvarFingerprintDaemonProxy::stopAuthentication() {
  RLOGV("google cancel\n");
  return pv_hal_cancel(device());
}

int32_t PelvarFingerprintDaemonProxy::remove(int32_t fingerId, int32_t groupId) {
  RLOGV("remove(fid=%d, gid=%d)\n", fingerId, groupId);
  // The order turns round here: the interface has the finger first, the HAL the group first.
  return pv_hal_remove(device(), static_cast<uint32_t>(groupId), static_cast<uint32_t>(fingerId));
}

uint64_t PelvarFingerprintDaemonProxy::getAuthenticatorId() { return pv_hal_get_auth_id(device()); }

int32_t PelvarFingerprintDaemonProxy::setActiveGroup(int32_t groupId, const uint8_t *path, ssize_t pathLen) {
  // Checked before the copy below: 4095 bytes plus the zero just fill pathName, and a negative
  // length never reaches the size_t cast.
  if (!path || pathLen < 1 || pathLen > kMaxPathLength) {
    RLOGE("Bad path length: %zd", pathLen);
    return -1;
  }
  // These values stand when the service can't be found: the HAL then gets a null list with count
  // -1, which differs from the 0 of a group with no fingers.
  int32_t count = -1;
  int32_t *list = nullptr;
  sp<IFingerService> service = fingerService();
  if (service != nullptr) count = service->getEnrolledFingerIds(static_cast<uint32_t>(groupId), &list);
  else RLOGV("can't get IFingerService\n");
  // The copy only gives the log line a terminated string. The HAL call below gets the group and
  // the list, not the path.
  char pathName[kMaxPathLength + 1];
  std::memcpy(pathName, path, static_cast<size_t>(pathLen));
  pathName[pathLen] = '\0';
  RLOGV("setActiveGroup(%d, %s, %zu)", groupId, pathName, static_cast<size_t>(pathLen));
  // Set before the HAL call and kept even if that fails; syncFingerList asks for this group later.
  mActiveGroup = static_cast<uint32_t>(groupId);
  int32_t result = pv_hal_set_active_group(device(), static_cast<uint32_t>(groupId), list, count);
  // The list belongs to this method, so it is freed once the HAL call has returned. It may still
  // be null, which free accepts.
  std::free(list);
  return result;
}

int32_t PelvarFingerprintDaemonProxy::setSafeClass(uint32_t safeClass) {
  return pv_hal_set_safe_class(device(), safeClass);
}

int32_t PelvarFingerprintDaemonProxy::navigate(uint32_t mode) {
  RLOGD("navigate()\n");
  return pv_hal_navigate(device(), mode);
}

int32_t PelvarFingerprintDaemonProxy::stopNavigation() {
  RLOGD("stopNavigation()\n");
  // Navigation, camera capture, HBD and FIDO authentication are all stopped by this one call,
  // whereas enrollment and authentication use pv_hal_cancel.
  return pv_hal_test_cancel(device());
}

int32_t PelvarFingerprintDaemonProxy::enableFingerprintModule(uint8_t enable) {
  return pv_hal_enable_fingerprint_module(device(), enable);
}

int32_t PelvarFingerprintDaemonProxy::cameraCapture() { return pv_hal_camera_capture(device()); }

int32_t PelvarFingerprintDaemonProxy::stopCameraCapture() { return pv_hal_test_cancel(device()); }

int32_t PelvarFingerprintDaemonProxy::enableFfFeature(uint8_t enable) {
  return pv_hal_enable_ff_feature(device(), enable);
}

int32_t PelvarFingerprintDaemonProxy::testCmd(uint32_t cmdId, const uint8_t *param, uint32_t paramLen) {
  return pv_hal_test_cmd(device(), cmdId, param, paramLen);
}

// The screen calls take no device, unlike the other HAL calls here.
int32_t PelvarFingerprintDaemonProxy::screenOn() { return pv_hal_screen_on(); }

int32_t PelvarFingerprintDaemonProxy::screenOff() { return pv_hal_screen_off(); }

int32_t PelvarFingerprintDaemonProxy::startHbd() { return pv_hal_start_hbd(device()); }

int32_t PelvarFingerprintDaemonProxy::stopHbd() {
  RLOGV("stopHbd()\n");
  return pv_hal_test_cancel(device());
}

int32_t PelvarFingerprintDaemonProxy::enumerate() {
  RLOGV("enumerate()\n");
  return pv_hal_enumerate_with_callback(device());
}

int32_t PelvarFingerprintDaemonProxy::reset_lockout(const uint8_t *token, ssize_t tokenLength) {
  RLOGV("reset_lockout()\n");
  if (!token || tokenLength != PV_HAL_AUTH_TOKEN_SIZE) {
    RLOGV("enroll() : invalid token size %zu\n", static_cast<size_t>(tokenLength));
    return -1;
  }
  return pv_hal_reset_lockout(device(), token);
}

int32_t PelvarFingerprintDaemonProxy::enableBioAssayFeature(uint8_t enable) {
  return pv_hal_enable_bio_assay_feature(device(), enable);
}

void PelvarFingerprintDaemonProxy::syncFingerList() {
  RLOGV("syncFingerList()\n");
  sp<IFingerService> service = fingerService();
  if (service == nullptr) {
    RLOGV("can't get IFingerService\n");
    return;
  }
  int32_t *list = nullptr;
  int32_t n = service->getEnrolledFingerIds(mActiveGroup, &list);
  if (n < 0) {
    RLOGV("can't get list\n");
    std::free(list);
    return;
  }
  int32_t ids[10] = {};
  // Goes in as the capacity of ids, so it must match the array's size.
  int32_t count = 10;
  if (pv_hal_get_id_list(device(), mActiveGroup, ids, &count) != 0) RLOGV("get id list error\n");
  std::free(list);
}

int32_t PelvarFingerprintDaemonProxy::dumpCmd(uint32_t cmdId, const uint8_t *param, uint32_t paramLen) {
  return pv_hal_dump_cmd(device(), cmdId, param, paramLen);
}

int64_t PelvarFingerprintDaemonProxy::nativeOpenHal() {
  RLOGV("nativeOpenHal()\n");
  // One session at a time: an open HAL is closed before the next opens.
  if (device()) nativeCloseHal();
  // Zeroed, so a field of the record that isn't set below is null or 0.
  auto *record = static_cast<pv_hal_callbacks *>(std::calloc(1, sizeof(pv_hal_callbacks)));
  if (!record) return -22;
  record->notify = ridgemond_notify;
  record->test_notify = ridgemond_test_notify;
  record->dump_notify = ridgemond_dump_notify;
  // Each attempt takes a new id, failed ones included, so a later session never reuses the id of
  // an earlier one. Id and record are published before pv_hal_open, so a hook that fires during
  // the open already finds them.
  mDeviceId.store(++mLastDeviceId);
  mDevice.store(record);
  if (pv_hal_open(record) != 0) {
    // Both are withdrawn before the record is freed, so device() doesn't go on returning freed
    // memory.
    mDevice.store(nullptr);
    mDeviceId.store(0);
    std::free(record);
    return -22;
  }
  return 0;
}

int32_t PelvarFingerprintDaemonProxy::nativeCloseHal() {
  RLOGV("nativeCloseHal()\n");
  pv_hal_callbacks *record = device();
  // The close comes first because it waits for hooks in flight, which may still need the record
  // and the id. Only then are these cleared and the memory freed.
  pv_hal_close(record);
  mDevice.store(nullptr);
  mDeviceId.store(0);
  std::free(record);
  return 0;
}

int32_t PelvarFingerprintDaemonProxy::authenticateFido(uint32_t groupId, const uint8_t *aaid, uint32_t aaidLen,
                                                       const uint8_t *challenge, uint32_t challengeLen) {
  RLOGV("authenticateFido()\n");
  return pv_hal_authenticate_fido(device(), groupId, aaid, aaidLen, challenge, challengeLen);
}

int32_t PelvarFingerprintDaemonProxy::stopAuthenticateFido() {
  RLOGV("stopAuthenticateFido()\n");
  return pv_hal_test_cancel(device());
}

int32_t PelvarFingerprintDaemonProxy::isIdValid(uint32_t groupId, uint32_t fingerId) {
  RLOGV("isIdValid()\n");
  return pv_hal_is_id_valid(device(), groupId, fingerId);
}

int32_t PelvarFingerprintDaemonProxy::getIdList(uint32_t groupId, int32_t *ids, int32_t *count) {
  RLOGV("getIdList()\n");
  return pv_hal_get_id_list(device(), groupId, ids, count);
}

// Returns 0 without touching the output buffer or its length, so onTransact answers with the full
// capacity in zero bytes.
int32_t PelvarFingerprintDaemonProxy::invoke_fido_command(const uint8_t *, uint32_t, uint8_t *, uint32_t *) {
  RLOGD("fido is not supported.");
  return 0;
}

void PelvarFingerprintDaemonProxy::binderDied(const wp<IBinder> &who) {
  RLOGD("binder died");
  // Only the address is wanted, for comparison with the slots; the pointer is never dereferenced.
  IBinder *dead = who.unsafe_get();
  {
    Mutex::Autolock _l(mLock);
    // The end of the test client empties its slot and leaves the HAL session open.
    if (mTestCallback != nullptr && IInterface::asBinder(mTestCallback).get() == dead) {
      mTestCallback.clear();
      return;
    }
    // Only the current main callback's death ends the session: a binder
    // that was replaced, or any other, changes nothing.
    if (mCallback == nullptr || IInterface::asBinder(mCallback).get() != dead) return;
  }
  // Closed outside the lock: the HAL waits for hooks in flight, and they
  // take it.
  int32_t err = nativeCloseHal();
  if (err != 0) RLOGE("Can't close fingerprint device, error: %d", err);
  // The lock was released during the close, so init may have stored a new callback by now. The
  // second comparison clears the slot only if it still holds the dead one.
  Mutex::Autolock _l(mLock);
  if (mCallback != nullptr && IInterface::asBinder(mCallback).get() == dead) mCallback.clear();
}

}  // namespace android
