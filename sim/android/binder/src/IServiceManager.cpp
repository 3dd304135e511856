// The service manager's client proxy (handle 0).
#include <binder/IServiceManager.h>

#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder_sim/wire.h>

#include <chrono>
#include <thread>

namespace android {

namespace {

// Turns service lookups and registrations into transactions on handle 0. Each call packs the
// interface token and then its arguments in a fixed order, and unpacks the reply. getService is
// built on checkService, and defaultServiceManager hands out one shared proxy.
class BpServiceManager : public BpInterface<IServiceManager> {
public:
  explicit BpServiceManager(const sp<IBinder> &impl) : BpInterface<IServiceManager>(impl) {}

  sp<IBinder> getService(const String16 &name) const override {
    // Like Android's, a few tries spread over about a second.
    for (int n = 0; n < 10; n++) {
      sp<IBinder> svc = checkService(name);
      if (svc != nullptr) return svc;
      // The pause also follows the tenth miss, so a failed lookup sleeps 10 x 100 ms = 1 s in
      // total.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  sp<IBinder> checkService(const String16 &name) const override {
    Parcel data, reply;
    data.writeInterfaceToken(IServiceManager::descriptor);
    data.writeString16(name);
    // A failed transaction and an unknown name both come back as null.
    if (remote()->transact(binder_sim::kCheckService, data, &reply) != OK) return nullptr;
    return reply.readStrongBinder();
  }

  status_t addService(const String16 &name, const sp<IBinder> &service, bool allowIsolated) override {
    Parcel data, reply;
    data.writeInterfaceToken(IServiceManager::descriptor);
    data.writeString16(name);
    data.writeStrongBinder(service);
    data.writeInt32(allowIsolated ? 1 : 0);
    status_t st = remote()->transact(binder_sim::kAddService, data, &reply);
    return st == OK ? reply.readExceptionCode() : st;
  }
};

}  // namespace

// Has to follow the class, since the asInterface it defines creates a BpServiceManager.
IMPLEMENT_META_INTERFACE(ServiceManager, binder_sim::kManagerDescriptor, BpServiceManager)

sp<IServiceManager> defaultServiceManager() {
  // ProcessState holds proxies only weakly; this static reference keeps the one for handle 0
  // alive.
  static sp<IServiceManager> sm = interface_cast<IServiceManager>(ProcessState::self()->binderForHandle(0));
  return sm;
}

}  // namespace android
