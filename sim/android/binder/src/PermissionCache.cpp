// Permission checks: asked of the service manager, which holds the table.
#include <binder/PermissionCache.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder_sim/wire.h>

#include <unistd.h>

namespace android {

// Decides whether a process may use a permission, letting uid 0 and this process through locally
// and asking the service manager for the rest. Answers are not kept, so each such check is a round
// trip. A failed call, a short reply or a value other than 1 denies.
bool PermissionCache::checkPermission(const String16 &permission, pid_t pid, uid_t uid) {
  if (uid == 0 || pid == ::getpid()) return true;
  Parcel data, reply;
  data.writeInterfaceToken(IServiceManager::descriptor);
  data.writeString16(permission);
  data.writeInt32(pid);
  data.writeInt32(static_cast<int32_t>(uid));
  sp<IBinder> sm = IInterface::asBinder(defaultServiceManager());
  if (sm->transact(binder_sim::kCheckPermission, data, &reply) != OK) return false;
  int32_t granted = 0;
  return reply.readInt32(&granted) == OK && granted == 1;
}

// Outside a served transaction the calling pid is this process's own, so the check passes without
// a call.
bool PermissionCache::checkCallingPermission(const String16 &permission) {
  IPCThreadState *ipc = IPCThreadState::self();
  return checkPermission(permission, ipc->getCallingPid(), ipc->getCallingUid());
}

}  // namespace android
