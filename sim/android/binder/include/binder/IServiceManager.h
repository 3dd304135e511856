// The service manager's client: services by name.
#pragma once

#include <binder/IInterface.h>

namespace android {

class IServiceManager : public IInterface {
public:
  DECLARE_META_INTERFACE(ServiceManager)
  // Waits briefly for the service to appear, as Android's does.
  virtual sp<IBinder> getService(const String16 &name) const = 0;
  virtual sp<IBinder> checkService(const String16 &name) const = 0;
  virtual status_t addService(const String16 &name, const sp<IBinder> &service, bool allowIsolated = false) = 0;
};

sp<IServiceManager> defaultServiceManager();

template <typename I>
status_t getService(const String16 &name, sp<I> *out) {
  *out = interface_cast<I>(defaultServiceManager()->getService(name));
  return *out != nullptr ? OK : NAME_NOT_FOUND;
}

}  // namespace android
