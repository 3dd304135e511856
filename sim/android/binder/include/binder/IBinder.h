// IBinder: an object that takes transactions, here (BBinder) or in another
// process (BpBinder, by its handle in this process's table).
#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

#include <cstdint>

namespace android {

// Defines the interface shared by local objects and proxies: a caller sends a code and a parcel
// through transact without knowing which side it holds. Death recipients are linked and unlinked
// through the same interface.
class BBinder;
class BpBinder;
class IInterface;
class Parcel;

class IBinder : public virtual RefBase {
public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
    PING_TRANSACTION = 0x5f504e47,      // '_PNG'
    INTERFACE_TRANSACTION = 0x5f4e5446, // '_NTF'
    // Has the same value as FIRST_CALL_TRANSACTION but goes in the flags argument, never in the
    // code.
    FLAG_ONEWAY = 0x00000001,
  };

  class DeathRecipient : public virtual RefBase {
  public:
    virtual void binderDied(const wp<IBinder> &who) = 0;
  };

  virtual sp<IInterface> queryLocalInterface(const String16 &descriptor);
  virtual const String16 &getInterfaceDescriptor() const = 0;
  virtual status_t pingBinder() = 0;
  virtual status_t transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags = 0) = 0;
  virtual status_t linkToDeath(const sp<DeathRecipient> &recipient, void *cookie = nullptr, uint32_t flags = 0) = 0;
  virtual status_t unlinkToDeath(const wp<DeathRecipient> &recipient, void *cookie = nullptr, uint32_t flags = 0,
                                 wp<DeathRecipient> *outRecipient = nullptr) = 0;
  // Null unless overridden: BBinder answers here and BpBinder below, which tells the two apart
  // without a cast.
  virtual BBinder *localBinder() { return nullptr; }
  virtual BpBinder *remoteBinder() { return nullptr; }

protected:
  // Protected, so outside code drops its reference instead of deleting the object.
  ~IBinder() override = default;
};

}  // namespace android
