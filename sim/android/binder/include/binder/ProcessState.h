// ProcessState: this process's one connection to the service manager, which
// stands in for the binder driver. It owns the table of local objects that
// were handed out, the proxies by handle, and the queue of work (incoming
// transactions and death notices) that binder threads serve.
#pragma once

#include <binder/IBinder.h>
#include <binder_sim/wire.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace android {

class ProcessState : public virtual RefBase {
public:
  static sp<ProcessState> self();

  // Starts one more thread that joins the pool.
  void startThreadPool();

  // For Parcel: the id under which a local object travels (it is kept alive
  // from then on), the proxy for a handle, the local object for an id.
  uint64_t localNodeId(const sp<IBinder> &local);
  sp<IBinder> binderForHandle(uint32_t handle);
  sp<IBinder> localNode(uint64_t id);

  // For IPCThreadState and BpBinder.
  status_t transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags);
  status_t requestDeath(uint32_t handle);
  status_t clearDeath(uint32_t handle);
  // Serves work until the connection ends (the binder thread's loop).
  void joinThreadPool();

  ProcessState();
  ~ProcessState() override;

private:
  struct Work {
    bool death = false;
    binder_sim::Transaction txn;
    uint32_t handle = 0;  // of a death
  };
  struct Waiter {
    bool done = false;
    binder_sim::Reply reply;
    std::deque<Work> nested;  // transactions nested in this call
  };

  bool connectLocked();
  void readerLoop();
  void serve(Work &w);
  bool send(const std::vector<uint8_t> &m);
  bool parcelFrom(const std::vector<uint8_t> &data, const std::vector<uint32_t> &objects, Parcel *p);
  // Waits for the waiter, serving work meanwhile.
  void waitFor(std::unique_lock<std::mutex> &lk, Waiter &w, bool serveNested);

  std::mutex mLock;
  std::condition_variable mCond;
  int mFd = -1;
  bool mConnected = false;
  bool mClosed = false;
  std::mutex mSendLock;
  uint64_t mNextTxn = 1;
  std::map<uint64_t, Waiter *> mWaiters;
  std::deque<Work> mWork;

  std::mutex mNodeLock;
  uint64_t mNextNode = 1;
  std::unordered_map<IBinder *, uint64_t> mNodeIds;
  std::unordered_map<uint64_t, sp<IBinder>> mNodes;
  std::unordered_map<uint32_t, wp<BpBinder>> mProxies;
};

}  // namespace android
