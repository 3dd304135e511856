// BBinder's base handling, BpBinder's calls and death notices, IInterface.
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

namespace android {

// Runs calls on local objects in place and forwards calls on remote ones. A local transact rewinds
// the parcels and hands over to onTransact, whose base version answers the descriptor and ping
// codes; a proxy's transact goes through ProcessState with its handle. Under mLock each proxy
// keeps a dead flag, which nothing here resets, and its death recipients, which sendObituary takes
// out when the death notice is served.
sp<IInterface> IBinder::queryLocalInterface(const String16 &) { return nullptr; }

const String16 &BBinder::getInterfaceDescriptor() const {
  static const String16 empty;
  return empty;
}

status_t BBinder::transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
  data.setDataPosition(0);
  // The base onTransact writes to the reply without a null check, so a caller that passes null
  // gets a throwaway parcel.
  Parcel scratch;
  status_t st = onTransact(code, data, reply ? reply : &scratch, flags);
  if (reply) reply->setDataPosition(0);
  return st;
}

status_t BBinder::onTransact(uint32_t code, const Parcel &, Parcel *reply, uint32_t) {
  switch (code) {
    case INTERFACE_TRANSACTION:
      return reply->writeString16(getInterfaceDescriptor());
    case PING_TRANSACTION:
      return pingBinder();
    default:
      return UNKNOWN_TRANSACTION;
  }
}

const String16 &BpBinder::getInterfaceDescriptor() const {
  std::lock_guard<std::mutex> g(mLock);
  if (mDescriptorCache.size() == 0) {
    Parcel data, reply;
    // Goes straight to ProcessState because BpBinder::transact would lock mLock again, which this
    // thread already holds. A failed call leaves the cache empty, so the next caller asks again.
    if (ProcessState::self()->transact(mHandle, INTERFACE_TRANSACTION, data, &reply, 0) == OK)
      mDescriptorCache = reply.readString16();
  }
  return mDescriptorCache;
}

status_t BpBinder::pingBinder() {
  Parcel data, reply;
  return transact(PING_TRANSACTION, data, &reply, 0);
}

status_t BpBinder::transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
  if (isDead()) return DEAD_OBJECT;
  status_t st = ProcessState::self()->transact(mHandle, code, data, reply, flags);
  // Death is remembered, so later calls fail at once without a round trip.
  if (st == DEAD_OBJECT) {
    std::lock_guard<std::mutex> g(mLock);
    mDead = true;
  }
  return st;
}

bool BpBinder::isDead() const {
  std::lock_guard<std::mutex> g(mLock);
  return mDead;
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient> &recipient, void *cookie, uint32_t) {
  if (recipient == nullptr) return BAD_VALUE;
  bool request = false;
  {
    std::lock_guard<std::mutex> g(mLock);
    if (mDead) return DEAD_OBJECT;
    mObituaries.push_back({recipient, cookie});
    // Only the first recipient sends a request: three links in a row give one message. It is sent
    // after mLock is released.
    if (!mObitRequested) request = mObitRequested = true;
  }
  return request ? ProcessState::self()->requestDeath(mHandle) : OK;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient> &recipient, void *cookie, uint32_t,
                                 wp<DeathRecipient> *outRecipient) {
  bool clear = false;
  {
    std::lock_guard<std::mutex> g(mLock);
    if (mDead) return DEAD_OBJECT;
    auto it = mObituaries.begin();
    // A null cookie matches any cookie, and only the first match is removed. When the last
    // recipient goes, the request is withdrawn.
    for (; it != mObituaries.end(); ++it)
      if (it->recipient == recipient && (cookie == nullptr || it->cookie == cookie)) break;
    if (it == mObituaries.end()) return NAME_NOT_FOUND;
    if (outRecipient) *outRecipient = it->recipient;
    mObituaries.erase(it);
    if (mObituaries.empty() && mObitRequested) {
      mObitRequested = false;
      clear = true;
    }
  }
  return clear ? ProcessState::self()->clearDeath(mHandle) : OK;
}

void BpBinder::sendObituary() {
  std::vector<Obituary> obits;
  {
    std::lock_guard<std::mutex> g(mLock);
    mDead = true;
    mObitRequested = false;
    // Taking the list out under the lock notifies each recipient at most once and lets binderDied
    // call back into this proxy without deadlock.
    obits.swap(mObituaries);
  }
  wp<IBinder> self(this);
  for (auto &o : obits) {
    sp<DeathRecipient> r = o.recipient.promote();
    if (r != nullptr) r->binderDied(self);
  }
}

sp<IBinder> IInterface::asBinder(const IInterface *iface) {
  if (!iface) return nullptr;
  return const_cast<IInterface *>(iface)->onAsBinder();
}

}  // namespace android
