// Interfaces over binders: a local object (BnInterface) answers for its
// descriptor and is used directly; any other binder is wrapped in a proxy
// (BpInterface); a null binder gives null.
#pragma once

#include <binder/Binder.h>

namespace android {

class IInterface : public virtual RefBase {
public:
  static sp<IBinder> asBinder(const IInterface *iface);
  static sp<IBinder> asBinder(const sp<IInterface> &iface) { return asBinder(iface.get()); }

protected:
  ~IInterface() override = default;
  virtual IBinder *onAsBinder() = 0;
};

template <typename I>
inline sp<I> interface_cast(const sp<IBinder> &obj) {
  return I::asInterface(obj);
}

template <typename I>
class BnInterface : public I, public BBinder {
public:
  sp<IInterface> queryLocalInterface(const String16 &descriptor) override {
    if (descriptor == I::descriptor) return sp<IInterface>(this);
    return nullptr;
  }
  const String16 &getInterfaceDescriptor() const override { return I::descriptor; }

protected:
  ~BnInterface() override = default;
  IBinder *onAsBinder() override { return this; }
};

template <typename I>
class BpInterface : public I, public BpRefBase {
public:
  explicit BpInterface(const sp<IBinder> &remote) : BpRefBase(remote) {}

protected:
  ~BpInterface() override = default;
  IBinder *onAsBinder() override { return remote(); }
};

// In the interface's class: its descriptor and the conversion from a binder.
#define DECLARE_META_INTERFACE(INTERFACE)                                   \
  static const ::android::String16 descriptor;                              \
  static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder> &obj); \
  virtual const ::android::String16 &getInterfaceDescriptor() const;       \
  I##INTERFACE();                                                           \
  ~I##INTERFACE() override;

// In one source file: the descriptor's text and the proxy class to make.
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME, PROXY)                                          \
  const ::android::String16 I##INTERFACE::descriptor(NAME);                                       \
  const ::android::String16 &I##INTERFACE::getInterfaceDescriptor() const { return descriptor; } \
  ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(const ::android::sp<::android::IBinder> &obj) { \
    if (obj == nullptr) return nullptr;                                                           \
    ::android::sp<::android::IInterface> local = obj->queryLocalInterface(descriptor);            \
    if (local != nullptr) return static_cast<I##INTERFACE *>(local.get());                       \
    return new PROXY(obj);                                                                        \
  }                                                                                               \
  I##INTERFACE::I##INTERFACE() {}                                                                 \
  I##INTERFACE::~I##INTERFACE() {}

}  // namespace android
