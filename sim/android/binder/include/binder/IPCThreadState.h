// IPCThreadState: the calling thread's view of binder: who sent the
// transaction it is serving, and the binder thread loop.
#pragma once

#include <utils/Errors.h>

#include <sys/types.h>

namespace android {

class IPCThreadState {
public:
  static IPCThreadState *self();

  // The sender of the transaction being served, as the transport saw its
  // socket peer; this process's own ids outside a transaction.
  pid_t getCallingPid() const;
  uid_t getCallingUid() const;
  // The calling thread becomes a binder thread until the connection ends.
  void joinThreadPool(bool isMain = true);

  // Set by the transport around one served transaction.
  struct Caller {
    pid_t pid;
    uid_t uid;
    bool set;
    unsigned long long txn;  // the manager's id of the served transaction
  };
  Caller swapCaller(Caller c);
  unsigned long long servedTransaction() const { return mCaller.set ? mCaller.txn : 0; }

private:
  Caller mCaller{0, 0, false, 0};
};

}  // namespace android
