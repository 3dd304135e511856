// The process's connection to the service manager: sending, the reader
// thread that sorts incoming messages, and the binder threads' work queue.
#include <binder/ProcessState.h>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace android {

using binder_sim::Reply;
using binder_sim::Transaction;

// Carries this process's binder traffic over one socket. transact registers a waiter under a fresh
// id, sends, and sleeps until the reader thread completes it; the reader routes incoming
// transactions to a waiter or to the shared queue that pool threads drain through serve. The
// connection opens on first use and is not reopened once it has ended. mLock guards the waiters,
// the queue and the connection flags, mSendLock guards sending, and mNodeLock guards the node and
// proxy tables.
sp<ProcessState> ProcessState::self() {
  // Never destroyed: binder threads and the reader may outlive main().
  static ProcessState *const instance = [] {
    auto *p = new ProcessState();
    p->incStrong(p);
    return p;
  }();
  return instance;
}

ProcessState::ProcessState() = default;

ProcessState::~ProcessState() = default;  // never runs: self() keeps it

bool ProcessState::connectLocked() {
  // After a lost connection mConnected stays true, so this keeps returning false. A failed attempt
  // leaves it false, and the next call tries again.
  if (mConnected) return !mClosed;
  std::string path = binder_sim::socketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must leave room for the terminating NUL.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  mFd = fd;
  mConnected = true;
  // The reader lives as long as the process, like the connection.
  std::thread([this] { readerLoop(); }).detach();
  return true;
}

bool ProcessState::send(const std::vector<uint8_t> &m) {
  // A message larger than one packet goes out in several, and the lock keeps two threads from
  // interleaving theirs. It is separate from mLock, so a blocked send does not stop the reader
  // from delivering.
  std::lock_guard<std::mutex> g(mSendLock);
  return binder_sim::sendMessage(mFd, m);
}

void ProcessState::readerLoop() {
  std::vector<uint8_t> buf(binder_sim::kPacketMax);
  binder_sim::Assembler assembler;
  for (;;) {
    ssize_t n = ::recv(mFd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto r = assembler.add(buf.data(), static_cast<size_t>(n));
    if (r == binder_sim::Assembler::kBad) break;
    if (r == binder_sim::Assembler::kNeedMore) continue;
    const std::vector<uint8_t> &m = assembler.message();
    uint32_t cmd = 0;
    if (!binder_sim::messageCommand(m, &cmd)) continue;
    std::lock_guard<std::mutex> g(mLock);
    if (cmd == binder_sim::kReply) {
      Reply reply;
      if (!binder_sim::decodeReply(m, &reply)) continue;
      auto it = mWaiters.find(reply.txn);
      if (it == mWaiters.end()) continue;
      it->second->reply = std::move(reply);
      it->second->done = true;
    } else if (cmd == binder_sim::kTransactionComplete) {
      uint64_t txn;
      int32_t status;
      if (!binder_sim::decodeComplete(m, &txn, &status)) continue;
      auto it = mWaiters.find(txn);
      if (it == mWaiters.end()) continue;
      it->second->reply.status = status;
      it->second->done = true;
    } else if (cmd == binder_sim::kTransaction) {
      Work w;
      if (!binder_sim::decodeTransaction(m, true, &w.txn)) continue;
      // A link names the call one of our threads is waiting in, so that thread serves the nested
      // transaction itself. If the call has already ended, the pool takes the work.
      auto it = w.txn.link ? mWaiters.find(w.txn.link) : mWaiters.end();
      if (it != mWaiters.end()) it->second->nested.push_back(std::move(w));
      else mWork.push_back(std::move(w));
    } else if (cmd == binder_sim::kDeadBinder) {
      uint64_t handle;
      if (!binder_sim::decodeWord(m, &handle)) continue;
      Work w;
      w.death = true;
      w.handle = static_cast<uint32_t>(handle);
      mWork.push_back(std::move(w));
    } else {
      continue;
    }
    // Waiting callers and pool threads share mCond, so all are woken and each tests its own
    // condition; waking one could pick the wrong thread.
    mCond.notify_all();
  }
  std::lock_guard<std::mutex> g(mLock);
  mClosed = true;
  // No reply can arrive any more, so every waiting call is ended with DEAD_OBJECT. mClosed is set
  // under the same lock, which stops later calls from adding a waiter nobody would finish.
  for (auto &[id, w] : mWaiters) {
    w->reply = Reply{};
    w->reply.status = DEAD_OBJECT;
    w->done = true;
  }
  mCond.notify_all();
}

void ProcessState::waitFor(std::unique_lock<std::mutex> &lk, Waiter &w, bool serveNested) {
  while (!w.done) {
    if (serveNested && !w.nested.empty()) {
      Work item = std::move(w.nested.front());
      w.nested.pop_front();
      // serve runs unlocked, because the target may make calls of its own, which need mLock.
      lk.unlock();
      serve(item);
      lk.lock();
      continue;
    }
    mCond.wait(lk);
  }
}

status_t ProcessState::transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) {
  const bool oneway = flags & IBinder::FLAG_ONEWAY;
  Transaction t;
  t.target = handle;
  t.code = code;
  t.flags = flags & IBinder::FLAG_ONEWAY;
  // Names the transaction this thread is serving, or 0 for none, so that a call back into a
  // waiting process can be tied to its waiting thread.
  t.link = IPCThreadState::self()->servedTransaction();
  t.data.assign(data.data(), data.data() + data.dataSize());
  t.objects = data.objects();
  Waiter w;
  {
    std::lock_guard<std::mutex> g(mLock);
    if (!connectLocked()) return DEAD_OBJECT;
    t.txn = mNextTxn++;
    // The map points at a local variable, so the entry must be erased before this method returns.
    // It is added before sending, as the reply may arrive before send returns.
    mWaiters[t.txn] = &w;
  }
  bool sent = send(binder_sim::encodeTransaction(t, false));
  std::unique_lock<std::mutex> lk(mLock);
  // The reader may have finished the waiter while mLock was free; its result is then kept.
  if (!sent && !w.done) {
    w.done = true;
    w.reply.status = DEAD_OBJECT;
  }
  // A one-way call waits only for the completion message, and serves no nested work meanwhile.
  waitFor(lk, w, !oneway);
  mWaiters.erase(t.txn);
  // Work nested in a call that ended is served by the pool.
  for (auto &item : w.nested) mWork.push_back(std::move(item));
  // Moving the items out leaves the emptied elements in the deque, so its size still tells whether
  // the pool got work.
  if (!w.nested.empty()) mCond.notify_all();
  lk.unlock();
  if (reply) {
    reply->freeData();
    if (!oneway && w.reply.status == OK && !parcelFrom(w.reply.data, w.reply.objects, reply)) return BAD_VALUE;
  }
  return w.reply.status;
}

bool ProcessState::parcelFrom(const std::vector<uint8_t> &data, const std::vector<uint32_t> &objects, Parcel *p) {
  return p->setData(data.data(), data.size(), objects.data(), objects.size()) == OK;
}

void ProcessState::serve(Work &w) {
  if (w.death) {
    // If the old proxy is gone this makes a fresh one, which has no recipients to notify.
    sp<IBinder> b = binderForHandle(w.handle);
    if (b != nullptr && b->remoteBinder()) b->remoteBinder()->sendObituary();
    return;
  }
  const Transaction &t = w.txn;
  const bool oneway = t.flags & IBinder::FLAG_ONEWAY;
  Parcel data;
  Parcel reply;
  status_t status = UNKNOWN_TRANSACTION;
  sp<IBinder> target = localNode(t.target);
  if (!parcelFrom(t.data, t.objects, &data)) status = BAD_VALUE;
  else if (target == nullptr) status = DEAD_OBJECT;
  else {
    IPCThreadState *ipc = IPCThreadState::self();
    // The sender's identity is visible to the target only during its transact. Restoring the saved
    // one matters when this transaction is nested in another on the same thread.
    auto saved = ipc->swapCaller({t.pid, static_cast<uid_t>(t.uid), true, t.txn});
    status = target->transact(t.code, data, &reply, t.flags);
    ipc->swapCaller(saved);
  }
  // The sender of a one-way call gets no status, but the manager is still told that serving ended,
  // even when the target was missing.
  if (oneway) {
    send(binder_sim::encodeWord(binder_sim::kOnewayDone, t.txn));
    return;
  }
  Reply r;
  r.txn = t.txn;
  r.status = status;
  if (status == OK) {
    r.data.assign(reply.data(), reply.data() + reply.dataSize());
    r.objects = reply.objects();
  }
  send(binder_sim::encodeReply(r));
}

void ProcessState::joinThreadPool() {
  std::unique_lock<std::mutex> lk(mLock);
  if (!connectLocked()) return;
  for (;;) {
    while (mWork.empty() && !mClosed) mCond.wait(lk);
    // Queued work is finished first: the loop returns only when the connection has ended and
    // nothing is left.
    if (mWork.empty()) return;  // the connection ended
    Work w = std::move(mWork.front());
    mWork.pop_front();
    lk.unlock();
    serve(w);
    lk.lock();
  }
}

void ProcessState::startThreadPool() {
  std::thread([] { IPCThreadState::self()->joinThreadPool(false); }).detach();
}

status_t ProcessState::requestDeath(uint32_t handle) {
  {
    std::lock_guard<std::mutex> g(mLock);
    if (!connectLocked()) return DEAD_OBJECT;
  }
  return send(binder_sim::encodeWord(binder_sim::kRequestDeath, handle)) ? OK : DEAD_OBJECT;
}

status_t ProcessState::clearDeath(uint32_t handle) {
  {
    std::lock_guard<std::mutex> g(mLock);
    if (!connectLocked()) return DEAD_OBJECT;
  }
  return send(binder_sim::encodeWord(binder_sim::kClearDeath, handle)) ? OK : DEAD_OBJECT;
}

uint64_t ProcessState::localNodeId(const sp<IBinder> &local) {
  std::lock_guard<std::mutex> g(mNodeLock);
  auto it = mNodeIds.find(local.get());
  if (it != mNodeIds.end()) return it->second;
  uint64_t id = mNextNode++;
  mNodeIds[local.get()] = id;
  // The strong reference keeps the object's address from being reused, so the pointer key in
  // mNodeIds stays unique. Sending the same object twice gives the same id.
  mNodes[id] = local;
  return id;
}

sp<IBinder> ProcessState::localNode(uint64_t id) {
  std::lock_guard<std::mutex> g(mNodeLock);
  auto it = mNodes.find(id);
  return it == mNodes.end() ? nullptr : it->second;
}

sp<IBinder> ProcessState::binderForHandle(uint32_t handle) {
  std::lock_guard<std::mutex> g(mNodeLock);
  auto it = mProxies.find(handle);
  if (it != mProxies.end()) {
    // While someone holds the proxy, each lookup returns that same one, so its dead flag and
    // recipients are shared. Once it is gone, promotion fails and a new proxy takes its place.
    sp<BpBinder> p = it->second.promote();
    if (p != nullptr) return p;
  }
  sp<BpBinder> p = new BpBinder(handle);
  mProxies[handle] = p;
  return p;
}

}  // namespace android
