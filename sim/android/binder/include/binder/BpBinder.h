// BpBinder: the proxy of an object in another process, by its handle in
// this process's table. One proxy stands for one handle, so two proxies of
// the same remote object compare equal as pointers.
#pragma once

#include <binder/IBinder.h>

#include <mutex>
#include <vector>

namespace android {

class BpBinder : public IBinder {
public:
  explicit BpBinder(uint32_t handle) : mHandle(handle) {}
  uint32_t handle() const { return mHandle; }

  const String16 &getInterfaceDescriptor() const override;
  status_t pingBinder() override;
  status_t transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags = 0) override;
  status_t linkToDeath(const sp<DeathRecipient> &recipient, void *cookie = nullptr, uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient> &recipient, void *cookie = nullptr, uint32_t flags = 0,
                         wp<DeathRecipient> *outRecipient = nullptr) override;
  BpBinder *remoteBinder() override { return this; }
  bool isDead() const;

  // The transport's notice that the object died: every linked recipient
  // hears of it once.
  void sendObituary();

private:
  struct Obituary {
    wp<DeathRecipient> recipient;
    void *cookie;
  };
  const uint32_t mHandle;
  mutable std::mutex mLock;
  std::vector<Obituary> mObituaries;
  bool mDead = false;
  bool mObitRequested = false;
  mutable String16 mDescriptorCache;
};

}  // namespace android
