// The calling thread's transaction identity and the binder thread loop.
#include <binder/IPCThreadState.h>

#include <binder/ProcessState.h>

#include <unistd.h>

namespace android {

// Gives each thread its own caller identity, which the transport swaps in around a served
// transaction and the getters read, falling back to this process's ids.
IPCThreadState *IPCThreadState::self() {
  thread_local IPCThreadState state;
  return &state;
}

pid_t IPCThreadState::getCallingPid() const { return mCaller.set ? mCaller.pid : ::getpid(); }

uid_t IPCThreadState::getCallingUid() const { return mCaller.set ? mCaller.uid : ::getuid(); }

void IPCThreadState::joinThreadPool(bool) { ProcessState::self()->joinThreadPool(); }

// The old value is returned so that serving a nested transaction can restore the outer caller
// afterwards.
IPCThreadState::Caller IPCThreadState::swapCaller(Caller c) {
  Caller old = mCaller;
  mCaller = c;
  return old;
}

}  // namespace android
