// The framework's side of the daemon's tests.
#include "framework.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>

#include <thread>

namespace fw {

using namespace android;

// Plays the framework at both ends of the binder. Requests are built by request() and sent by
// call(), which looks the daemon up by name for each transaction. What arrives at a recording
// callback is decoded into an Event and added under its lock, which wakes waitFor(). The fake
// finger service answers transaction 7 from what script() last stored.
const char16_t *const kDaemonName = u"android.hardware.fingerprint.IPelvarFingerprintDaemon";
const char16_t *const kCallbackDescriptor = u"android.hardware.fingerprint.IPelvarFingerprintDaemonCallback";
const char16_t *const kFingerServiceDescriptor = u"android.hardware.fingerprint.IFingerprintService";

namespace {
void readBytes(const Parcel &data, Event &e) {
  // bytesLen keeps n as sent, even 0 or negative, and bytes then stays empty. It also stays empty
  // if the parcel holds fewer than n bytes, because readInplace returns null.
  e.bytesLen = data.readInt32();
  if (e.bytesLen <= 0) return;
  auto *p = static_cast<const uint8_t *>(data.readInplace(static_cast<size_t>(e.bytesLen)));
  if (p) e.bytes.assign(p, p + e.bytesLen);
}
}  // namespace

status_t RecordingCallback::onTransact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
  if (code < 1 || code > 10) return BBinder::onTransact(code, data, reply, flags);
  Event e;
  e.code = code;
  // The token must be read first to reach the fields behind it. A mismatch is recorded and not
  // refused, so a test can check it.
  e.tokenOk = data.enforceInterface(String16(kCallbackDescriptor));
  e.devId = data.readInt64();
  switch (code) {
    // A braced list is evaluated from left to right, so the reads follow the order in the parcel.
    case 1: case 6: e.ints = {data.readInt32(), data.readInt32(), data.readInt32()}; break;
    case 2: case 4: e.ints = {data.readInt32()}; break;
    case 3: e.ints = {data.readInt32(), data.readInt32()}; readBytes(data, e); break;
    case 5: e.ints = {data.readInt32(), data.readInt32()}; break;
    case 7: case 9: case 10: e.ints = {data.readInt32()}; readBytes(data, e); break;
    case 8:
      e.ints = {data.readInt32(), data.readInt32()};
      e.arrayCount = data.readInt32();
      // A count of -1 reads nothing, and a count larger than the data stops at the last whole
      // int32, so array may hold fewer than arrayCount.
      for (int32_t i = 0; i < e.arrayCount && data.dataAvail() >= 4; i++) e.array.push_back(data.readInt32());
      break;
  }
  if (mDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(mDelayMs));
  std::lock_guard<std::mutex> g(mLock);
  mEvents.push_back(std::move(e));
  mCond.notify_all();
  return OK;
}

std::vector<Event> RecordingCallback::waitFor(size_t n, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lk(mLock);
  // A timeout is not reported: the caller gets the events so far and must check how many there
  // are.
  mCond.wait_for(lk, limit, [&] { return mEvents.size() >= n; });
  return mEvents;
}

std::vector<Event> RecordingCallback::events() {
  std::lock_guard<std::mutex> g(mLock);
  return mEvents;
}

void FakeFingerService::script(int32_t exception, std::vector<Entry> entries, int32_t countOverride) {
  std::lock_guard<std::mutex> g(mLock);
  mException = exception;
  mEntries = std::move(entries);
  mCount = countOverride;
}

int FakeFingerService::calls() {
  std::lock_guard<std::mutex> g(mLock);
  return mCalls;
}

status_t FakeFingerService::onTransact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
  if (code != 7) return BBinder::onTransact(code, data, reply, flags);
  if (!data.enforceInterface(String16(kFingerServiceDescriptor))) return PERMISSION_DENIED;
  int32_t gid = data.readInt32();
  String16 package = data.readString16();
  std::lock_guard<std::mutex> g(mLock);
  // Counted after the token check but before the package check, so a call with a wrong package is
  // in the count and one with a wrong token is not.
  mCalls++;
  if (package != String16("system")) return BAD_VALUE;
  reply->writeInt32(mException);
  if (mException) return OK;
  // The override may disagree with what follows: two entries with countOverride 5 send a count of
  // 5 and then two entries.
  reply->writeInt32(mCount == -2 ? static_cast<int32_t>(mEntries.size()) : mCount);
  for (const Entry &e : mEntries) {
    reply->writeInt32(e.marker);
    if (e.marker != 1) continue;
    reply->writeString16(String16("finger"));
    reply->writeInt32(gid);
    reply->writeInt32(e.fid);
    reply->writeInt64(0x1122334455667788);
  }
  return OK;
}

status_t WhoAmI::onTransact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
  if (code != 1) return BBinder::onTransact(code, data, reply, flags);
  reply->writeInt32(static_cast<int32_t>(IPCThreadState::self()->getCallingUid()));
  reply->writeInt32(IPCThreadState::self()->getCallingPid());
  return OK;
}

Parcel request(bool goodToken) {
  Parcel p;
  p.writeInterfaceToken(String16(goodToken ? u"android.hardware.fingerprint.IPelvarFingerprintDaemon"
                                           : u"android.hardware.fingerprint.IPelvarFingerprintDaemoX"));
  return p;
}

// checkService answers at once, null included, which the polling loops in phone.cpp rely on.
sp<IBinder> daemon() { return defaultServiceManager()->checkService(String16(kDaemonName)); }

status_t call(uint32_t code, const Parcel &data, Parcel *reply) {
  sp<IBinder> d = daemon();
  if (d == nullptr) return NAME_NOT_FOUND;
  return d->transact(code, data, reply, 0);
}

sp<FakeFingerService> fingerprintService() {
  static sp<FakeFingerService> svc = [] {
    sp<FakeFingerService> s = new FakeFingerService();
    defaultServiceManager()->addService(String16("fingerprint"), s);
    return s;
  }();
  return svc;
}

}  // namespace fw
