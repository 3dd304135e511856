// BBinder: a local object that serves transactions in onTransact.
#pragma once

#include <binder/IBinder.h>

namespace android {

class BBinder : public IBinder {
public:
  BBinder() = default;
  const String16 &getInterfaceDescriptor() const override;
  status_t pingBinder() override { return OK; }
  status_t transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags = 0) final;
  // A local object has no death to report.
  status_t linkToDeath(const sp<DeathRecipient> &, void * = nullptr, uint32_t = 0) override {
    return INVALID_OPERATION;
  }
  status_t unlinkToDeath(const wp<DeathRecipient> &, void * = nullptr, uint32_t = 0,
                         wp<DeathRecipient> * = nullptr) override {
    return INVALID_OPERATION;
  }
  BBinder *localBinder() override { return this; }

protected:
  ~BBinder() override = default;
  // The base handling: the interface query and the ping; any other code is
  // UNKNOWN_TRANSACTION.
  virtual status_t onTransact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags = 0);
};

// The holder of a remote binder in a client proxy.
class BpRefBase : public virtual RefBase {
protected:
  explicit BpRefBase(const sp<IBinder> &o) : mRemote(o) {}
  ~BpRefBase() override = default;
  IBinder *remote() const { return mRemote.get(); }

private:
  sp<IBinder> mRemote;
  friend class IInterface;
  template <typename I> friend class BpInterface;
};

}  // namespace android
