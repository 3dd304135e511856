// The daemon's transactions: token, permission, request, operation, reply.
#include "IPelvarFingerprintDaemon.h"

#include "ridgemond_log.h"

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/PermissionCache.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace android {

namespace {

// Built once at load, so a transaction only takes a reference to the name it has to check.
const String16 MANAGE_FINGERPRINT("android.permission.MANAGE_FINGERPRINT");
const String16 DUMP("android.permission.DUMP");
// Used three times for GET_ID_LIST: as the size of the stack array, as the capacity passed to
// getIdList and as the upper bound of the count sent back.
constexpr int32_t kIdListCapacity = 20;

// An in-place block whose count the request gives; false for a negative
// count or a block the parcel does not hold (the operation is not called).
bool readBlock(const Parcel &data, const uint8_t **block, int32_t *len) {
  *len = data.readInt32();
  // This test has to come before the cast: -1 as a size_t would be the largest possible length.
  if (*len < 0) return false;
  *block = static_cast<const uint8_t *>(data.readInplace(static_cast<size_t>(*len)));
  // The block is not copied. It points into the request parcel, so it is valid only while the
  // transaction runs, and an operation that needs it longer must copy it.
  return *block != nullptr;
}

// An in-place block handed on as the operation finds it: null when the
// parcel holds fewer bytes, and the count as given.
const uint8_t *readLooseBlock(const Parcel &data, int32_t *len) {
  *len = data.readInt32();
  // After a negative count no block is skipped, so the next field is read right behind the count.
  // In ENROLL a count of -1 is followed directly by the group id.
  if (*len < 0) return nullptr;
  // On a short parcel the result is null while *len keeps its positive value, so the operation has
  // to test the pointer and not just the length.
  return static_cast<const uint8_t *>(data.readInplace(static_cast<size_t>(*len)));
}

// The no-exception marker, then an operation's int32 result.
status_t replyInt32(Parcel *reply, int32_t result) {
  // The marker comes first because the client reads the exception code before any result. An
  // operation's failure such as -1 therefore travels as a normal result, while the transaction
  // itself returns OK.
  reply->writeNoException();
  reply->writeInt32(result);
  return OK;
}

// The flag is a raw byte, not an int32. Parcel pads it, so it still takes four bytes of the
// request.
uint8_t readFlag(const Parcel &data) {
  uint8_t value = 0;  // 0 when the request carries none
  data.read(&value, 1);
  return value;
}

}  // namespace

// Serves one request in fixed steps: range of the code, interface token, caller's permission, then
// the case that reads the fields in wire order, calls the virtual operation and writes the reply.
// Nothing of the request's own fields is read before the three checks have passed. A BAD_VALUE or
// PERMISSION_DENIED return is a failed transaction, unlike an operation's negative result, which
// is sent in the reply.
status_t BnPelvarFingerprintDaemon::onTransact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
  // The codes run without gaps from 1 to 35, so two comparisons cover them. Others, such as
  // binder's own ping and descriptor queries, go to the base class without the token and
  // permission checks below.
  if (code < AUTHENTICATE || code > INVOKE_FIDO_COMMAND) return BBinder::onTransact(code, data, reply, flags);
  if (code == INVOKE_FIDO_COMMAND) RLOG_UNTAGGED(ANDROID_LOG_DEBUG, " server, invoke_fido_command");
  // This also moves the read position past the token, so it must precede every field read.
  if (!data.enforceInterface(IPelvarFingerprintDaemon::getInterfaceDescriptor())) return PERMISSION_DENIED;
  IPCThreadState *ipc = IPCThreadState::self();
  // DUMP_CMD is the one code checked against DUMP; the other 34 need MANAGE_FINGERPRINT.
  const String16 &permission = code == DUMP_CMD ? DUMP : MANAGE_FINGERPRINT;
  // The pid and uid are those of the client whose transaction this thread is serving, so the check
  // must run on this thread and within the call.
  if (!PermissionCache::checkPermission(permission, ipc->getCallingPid(), ipc->getCallingUid()))
    return PERMISSION_DENIED;

  switch (code) {
    case AUTHENTICATE: {
      // The fields go into locals one by one because C++ leaves the order of argument evaluation
      // open. Reading two of them inside the call could swap them.
      uint64_t sessionId = data.readUint64();
      uint32_t groupId = data.readUint32();
      int32_t ret = authenticate(sessionId, groupId);
      return replyInt32(reply, ret);
    }
    case CANCEL_AUTHENTICATION:
      return replyInt32(reply, stopAuthentication());
    case ENROLL: {
      int32_t len;
      // A missing token doesn't end the transaction: enroll is still called with null and decides
      // on the result the client gets.
      const uint8_t *token = readLooseBlock(data, &len);
      int32_t groupId = data.readInt32();
      int32_t timeout = data.readInt32();
      int32_t ret = enroll(token, len, groupId, timeout);
      return replyInt32(reply, ret);
    }
    case CANCEL_ENROLLMENT:
      return replyInt32(reply, stopEnrollment());
    case PRE_ENROLL:
      reply->writeNoException();
      // The 64-bit value keeps its bits in the cast; values from 2^63 up just appear negative on
      // the wire.
      reply->writeInt64(static_cast<int64_t>(preEnroll()));
      return OK;
    case REMOVE: {
      int32_t fingerId = data.readInt32();
      int32_t groupId = data.readInt32();
      int32_t ret = remove(fingerId, groupId);
      return replyInt32(reply, ret);
    }
    case GET_AUTHENTICATOR_ID:
      reply->writeNoException();
      reply->writeInt64(static_cast<int64_t>(getAuthenticatorId()));
      return OK;
    case SET_ACTIVE_GROUP: {
      int32_t groupId = data.readInt32();
      int32_t len;
      const uint8_t *path = readLooseBlock(data, &len);
      int32_t ret = setActiveGroup(groupId, path, len);
      return replyInt32(reply, ret);
    }
    case OPEN_HAL:
      reply->writeNoException();
      reply->writeInt64(nativeOpenHal());
      return OK;
    case CLOSE_HAL:
      return replyInt32(reply, nativeCloseHal());
    case INIT:
    case INIT_TEST_CALLBACK: {
      sp<IPelvarFingerprintDaemonCallback> callback =
          interface_cast<IPelvarFingerprintDaemonCallback>(data.readStrongBinder());
      // A death recipient needs a binder: no callback leaves the slot as it is.
      if (callback == nullptr) return BAD_VALUE;
      // Both codes carry a single binder and differ only in the slot that the callback goes to.
      if (code == INIT) init(callback);
      else initTestCallback(callback);
      reply->writeNoException();
      return OK;
    }
    case POST_ENROLL:
      return replyInt32(reply, postEnroll());
    case SET_SAFE_CLASS: {
      int32_t ret = setSafeClass(data.readUint32());
      return replyInt32(reply, ret);
    }
    case NAVIGATE: {
      int32_t ret = navigate(data.readUint32());
      return replyInt32(reply, ret);
    }
    case STOP_NAVIGATION:
      return replyInt32(reply, stopNavigation());
    case ENABLE_FINGERPRINT_MODULE: {
      int32_t ret = enableFingerprintModule(readFlag(data));
      return replyInt32(reply, ret);
    }
    case CAMERA_CAPTURE:
      return replyInt32(reply, cameraCapture());
    case STOP_CAMERA_CAPTURE:
      return replyInt32(reply, stopCameraCapture());
    case ENABLE_FF_FEATURE: {
      int32_t ret = enableFfFeature(readFlag(data));
      return replyInt32(reply, ret);
    }
    case TEST_CMD:
    case DUMP_CMD: {
      uint32_t cmdId = data.readUint32();
      const uint8_t *param;
      int32_t len;
      // Unlike the token and path blocks, a bad parameter block fails the transaction, so the
      // operation can rely on a pointer that holds len bytes.
      if (!readBlock(data, &param, &len)) return BAD_VALUE;
      int32_t ret = code == TEST_CMD ? testCmd(cmdId, param, static_cast<uint32_t>(len))
                                     : dumpCmd(cmdId, param, static_cast<uint32_t>(len));
      return replyInt32(reply, ret);
    }
    case SCREEN_ON:
      return replyInt32(reply, screenOn());
    case SCREEN_OFF:
      return replyInt32(reply, screenOff());
    case START_HBD:
      return replyInt32(reply, startHbd());
    case STOP_HBD:
      return replyInt32(reply, stopHbd());
    case ENUMERATE:
      return replyInt32(reply, enumerate());
    case RESET_LOCKOUT: {
      int32_t len;
      const uint8_t *token = readLooseBlock(data, &len);
      int32_t ret = reset_lockout(token, len);
      return replyInt32(reply, ret);
    }
    case ENABLE_BIO_ASSAY_FEATURE: {
      int32_t ret = enableBioAssayFeature(readFlag(data));
      return replyInt32(reply, ret);
    }
    case SYNC_FINGER_LIST:
      syncFingerList();
      // The operation returns nothing, so the client gets the marker alone and can't tell whether
      // the lists were read.
      reply->writeNoException();
      return OK;
    case AUTHENTICATE_FIDO: {
      uint32_t groupId = data.readUint32();
      const uint8_t *aaid, *challenge;
      int32_t aaidLen, challengeLen;
      // The || keeps the order of the two reads, aaid before challenge, and skips the second when
      // the first fails.
      if (!readBlock(data, &aaid, &aaidLen) || !readBlock(data, &challenge, &challengeLen)) return BAD_VALUE;
      int32_t ret = authenticateFido(groupId, aaid, static_cast<uint32_t>(aaidLen), challenge,
                                     static_cast<uint32_t>(challengeLen));
      return replyInt32(reply, ret);
    }
    case STOP_AUTHENTICATE_FIDO:
      return replyInt32(reply, stopAuthenticateFido());
    case IS_ID_VALID: {
      uint32_t groupId = data.readUint32();
      uint32_t fingerId = data.readUint32();
      int32_t ret = isIdValid(groupId, fingerId);
      return replyInt32(reply, ret);
    }
    case GET_ID_LIST: {
      uint32_t groupId = data.readUint32();
      // Zeroed, so that an entry getIdList doesn't fill is sent as 0 and not as leftover stack
      // content.
      int32_t ids[kIdListCapacity] = {};
      int32_t count = kIdListCapacity;
      int32_t ret = getIdList(groupId, ids, &count);
      RLOG_UNTAGGED(ANDROID_LOG_DEBUG, "server call getIdList return:%d", ret);
      // Never more than the array holds, whatever count the HAL reports.
      count = std::clamp(count, 0, kIdListCapacity);
      // The reply is the marker, the count, then that many ids; ret is only logged. With a count
      // of 3 the client reads four int32 values after the marker.
      reply->writeNoException();
      reply->writeInt32(count);
      for (int32_t i = 0; i < count; i++) reply->writeInt32(ids[i]);
      return OK;
    }
    case INVOKE_FIDO_COMMAND: {
      const uint8_t *in;
      int32_t inLen;
      if (!readBlock(data, &in, &inLen)) return BAD_VALUE;
      int32_t capacity = data.readInt32();
      // The caller chooses this number, so it is bounded before it sizes an allocation: 65536
      // passes, 65537 is refused.
      if (capacity < 0 || capacity > kMaxFidoCapacity) return BAD_VALUE;
      // One byte at least, so that a capacity of 0 still has a buffer.
      auto *buf = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(capacity) + 1, 1));
      // Carries the capacity in and the received length out. An operation that leaves it alone and
      // returns 0 reports the full capacity: 16 in gives a length of 16 and 16 zero bytes.
      uint32_t outLen = static_cast<uint32_t>(capacity);
      int32_t ret = 0;
      if (buf) {
        ret = invoke_fido_command(in, static_cast<uint32_t>(inLen), buf, &outLen);
        RLOG_UNTAGGED(ANDROID_LOG_DEBUG, " server call invoke_fido_command return:0x%x, receiveLen:%d", ret,
                      static_cast<int32_t>(outLen));
      } else {
        RLOGE("server failed to malloc pReceiverBuf");
      }
      reply->writeNoException();
      // Three parts follow the marker: the received length (0 when the command failed), the
      // capacity, and a block of capacity bytes whatever the length is.
      reply->writeInt32(ret == 0 ? static_cast<int32_t>(outLen) : 0);
      reply->writeInt32(capacity);
      void *block = buf ? reply->writeInplace(static_cast<size_t>(capacity)) : nullptr;
      // outLen comes from the operation and may exceed the capacity, so the copy is cut to what
      // both buffers hold.
      if (block) std::memcpy(block, buf, std::min<size_t>(outLen, static_cast<size_t>(capacity)));
      else RLOGE(" failed to malloc memory when writeInPlace.");
      std::free(buf);
      return OK;
    }
  }
  // Every code in the range has a case that returns. Only a code added to the enum without its own
  // case would get here.
  return BBinder::onTransact(code, data, reply, flags);
}

}  // namespace android
