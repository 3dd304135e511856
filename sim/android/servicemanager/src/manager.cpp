// Routing of transactions, replies and death notices between processes.
#include "manager.h"

#include "permissions.h"

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder_sim/le.h>

#include <utils/Errors.h>
#include <utils/String8.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace servicemanager {

using android::Parcel;
using binder_sim::Reply;
using binder_sim::Transaction;

namespace {
// Routes messages between connected processes from a single poll loop, so its tables need no
// locks. Each connection is a Proc and each binder object a Node, which stays in the table as dead
// once its owner is gone. readFrom assembles a message, handle dispatches it, and translate
// rewrites its object references from the sender's numbering to the receiver's before enqueue puts
// it on the receiver's output. Two-way calls wait in mPending until reply answers them or drop
// fails them. drop is where the tables are brought back in step after a process leaves.
constexpr size_t kMaxNameUnits = 127;
// Limits the walk up a chain of nested calls, so each lookup has a bounded cost.
constexpr int kParentDepth = 32;
}  // namespace

Manager::Manager(int listenFd, std::string permissionsPath, Limits limits)
    : mListen(listenFd), mPermissions(std::move(permissionsPath)), mLimits(limits),
      mReadBuffer(binder_sim::kPacketMax) {}

// Rebuilds the poll list each turn from the live connections. It returns only when poll fails or
// the listening socket itself breaks.
void Manager::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> keys;
  for (;;) {
    fds.assign(1, pollfd{mListen, POLLIN, 0});
    // keys runs parallel to fds; the 0 is a placeholder for the listening socket.
    keys.assign(1, 0);
    for (auto &[key, p] : mProcs) {
      // POLLOUT is requested only with output waiting; an idle socket is nearly always writable
      // and would keep poll from sleeping.
      fds.push_back(pollfd{p.fd, static_cast<short>(POLLIN | (p.out.empty() ? 0 : POLLOUT)), 0});
      keys.push_back(key);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    for (size_t i = 1; i < fds.size(); i++) {
      if (!mProcs.count(keys[i])) continue;  // dropped while serving another
      if (fds[i].revents & POLLOUT) flush(mProcs.at(keys[i]));
      // Hang-ups and errors take the read path too, where recvmsg reports them and the process is
      // dropped.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(keys[i]);
    }
    if (fds[0].revents & POLLIN) accept();
  }
}

void Manager::accept() {
  int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies pid and uid here, and every transaction is stamped with them; a connection
  // without them, or over the limit, is closed.
  if (mProcs.size() >= mLimits.connections || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ::close(fd);
    return;
  }
  // Keys count up and are not reused, so a stale key finds nothing instead of another process.
  Proc &p = mProcs[mNextProc++];
  p.fd = fd;
  p.pid = cred.pid;
  p.uid = cred.uid;
}

void Manager::readFrom(uint64_t key) {
  std::vector<uint8_t> &buf = mReadBuffer;
  // A few packets per turn, so one busy sender cannot starve the others.
  for (int turn = 0; turn < 64; turn++) {
    Proc &p = mProcs.at(key);
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(p.fd, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // 0 is the peer's end of connection; a truncated packet was larger than the read buffer and
    // cannot be assembled.
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC)) return drop(key);
    auto r = p.assembler.add(buf.data(), static_cast<size_t>(n));
    if (r == binder_sim::Assembler::kBad) return drop(key);
    if (r == binder_sim::Assembler::kNeedMore) continue;
    std::vector<uint8_t> m = std::move(p.assembler.message());
    // A malformed message costs the sender its connection.
    if (!handle(key, m)) return drop(key);
    if (!mProcs.count(key)) return;
  }
}

void Manager::flush(Proc &p) {
  while (!p.out.empty()) {
    const auto &pkt = p.out.front();
    // One send per queued packet keeps the packet boundaries that the receiver's assembler works
    // on.
    ssize_t n = ::send(p.fd, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // full (or broken: the read side notices)
    p.outBytes -= pkt.size();
    p.out.pop_front();
  }
}

// Queues a message and tries to send it at once. Bounded messages are refused when the receiver's
// backlog is full; short notices such as statuses and death messages pass unbounded, since someone
// waits for them.
bool Manager::enqueue(uint64_t key, const std::vector<uint8_t> &m, bool bounded) {
  auto it = mProcs.find(key);
  if (it == mProcs.end()) return false;
  Proc &p = it->second;
  // Checked for the whole message before any packet is queued, so a receiver never gets the first
  // part of a refused one.
  if (bounded && p.outBytes + m.size() > mLimits.outBytes) return false;
  for (auto &pkt : binder_sim::packetize(m)) {
    p.outBytes += pkt.size();
    p.out.push_back(std::move(pkt));
  }
  flush(p);
  return true;
}

void Manager::drop(uint64_t key) {
  auto it = mProcs.find(key);
  if (it == mProcs.end()) return;
  Proc p = std::move(it->second);
  // Removed from the table first, so notices below that would go to the process itself find no
  // receiver.
  mProcs.erase(it);
  ::close(p.fd);
  // Its objects die: watchers hear of it, its services go.
  for (auto &[localId, nodeKey] : p.owned) {
    Node &n = mNodes.at(nodeKey);
    n.dead = true;
    for (auto &[watcher, h] : n.watchers) {
      auto w = mProcs.find(watcher);
      if (w == mProcs.end()) continue;
      w->second.watching.erase(h);
      enqueue(watcher, binder_sim::encodeWord(binder_sim::kDeadBinder, h), false);
    }
    n.watchers.clear();
  }
  // Relies on the dead marks set above; afterwards every registered name belongs to a live
  // process.
  for (auto s = mServices.begin(); s != mServices.end();)
    s = mNodes.at(s->second).dead ? mServices.erase(s) : std::next(s);
  for (uint32_t h : p.watching) mNodes.at(p.handles[h]).watchers.erase({key, h});
  // Calls it was serving fail; calls it made are forgotten.
  for (auto t = mPending.begin(); t != mPending.end();) {
    if (t->second.target == key) {
      Reply r;
      r.txn = t->second.callerTxn;
      r.status = android::DEAD_OBJECT;
      enqueue(t->second.caller, binder_sim::encodeReply(r), false);
    }
    // Entries go in both roles; a late reply to a forgotten call is then ignored by reply().
    t = (t->second.target == key || t->second.caller == key) ? mPending.erase(t) : std::next(t);
  }
}

// False means the message could not be decoded and makes readFrom drop the sender. Well-formed
// requests that cannot be met return true.
bool Manager::handle(uint64_t key, const std::vector<uint8_t> &m) {
  uint32_t cmd;
  if (!binder_sim::messageCommand(m, &cmd)) return false;
  Proc &p = mProcs.at(key);
  uint64_t value = 0;
  switch (cmd) {
    case binder_sim::kTransaction: {
      Transaction t;
      if (!binder_sim::decodeTransaction(m, false, &t)) return false;
      transaction(key, t);
      return true;
    }
    case binder_sim::kReply: {
      Reply r;
      if (!binder_sim::decodeReply(m, &r)) return false;
      reply(key, r);
      return true;
    }
    case binder_sim::kOnewayDone:
      if (!binder_sim::decodeWord(m, &value)) return false;
      // Frees one of the receiver's onewayPending slots.
      p.oneway.erase(value);
      return true;
    case binder_sim::kRequestDeath: {
      if (!binder_sim::decodeWord(m, &value)) return false;
      if (value == 0 || value >= p.handles.size()) return true;  // nothing to watch
      uint32_t h = static_cast<uint32_t>(value);
      Node &n = mNodes.at(p.handles[h]);
      // An object that is already dead will cause no later notice, so the watcher is told right
      // away.
      if (n.dead) {
        enqueue(key, binder_sim::encodeWord(binder_sim::kDeadBinder, h), false);
      } else {
        n.watchers.insert({key, h});
        p.watching.insert(h);
      }
      return true;
    }
    case binder_sim::kClearDeath:
      if (!binder_sim::decodeWord(m, &value)) return false;
      if (value == 0 || value >= p.handles.size()) return true;
      mNodes.at(p.handles[value]).watchers.erase({key, static_cast<uint32_t>(value)});
      p.watching.erase(static_cast<uint32_t>(value));
      return true;
    default:
      return false;
  }
}

// A handle is the node's index in the process's own list, and handleOf makes the same node give
// the same handle each time.
uint32_t Manager::handleFor(uint64_t procKey, uint64_t node) {
  Proc &p = mProcs.at(procKey);
  auto it = p.handleOf.find(node);
  if (it != p.handleOf.end()) return it->second;
  uint32_t h = static_cast<uint32_t>(p.handles.size());
  p.handles.push_back(node);
  p.handleOf[node] = h;
  return h;
}

// Turns a reference in the sender's numbering into a node key, creating the node when a local
// object is seen for the first time. 0 means null, an unknown handle, or handle 0, which stands
// for the manager and has no node.
uint64_t Manager::resolve(Proc &from, uint64_t fromKey, uint32_t type, uint64_t value) {
  if (type == Parcel::kTypeLocal) {
    if (value == 0) return 0;
    auto it = from.owned.find(value);
    if (it != from.owned.end()) return it->second;
    uint64_t node = mNextNode++;
    Node fresh;
    fresh.owner = fromKey;
    fresh.localId = value;
    mNodes[node] = fresh;
    from.owned[value] = node;
    return node;
  }
  if (type == Parcel::kTypeHandle && value != 0 && value < from.handles.size()) return from.handles[value];
  return 0;
}

// The owner gets its own local id back and others get a handle. If A's object 0x10 reaches B as
// handle 3, then B sending handle 3 to A arrives as local 0x10.
void Manager::encodeFor(uint64_t toKey, uint64_t node, uint32_t *type, uint64_t *value) {
  const Node &n = mNodes.at(node);
  if (n.owner == toKey) {
    *type = Parcel::kTypeLocal;
    *value = n.localId;
  } else {
    *type = Parcel::kTypeHandle;
    *value = handleFor(toKey, node);
  }
}

bool Manager::translate(uint64_t fromKey, uint64_t toKey, std::vector<uint8_t> &data,
                        const std::vector<uint32_t> &objects) {
  Parcel check;
  // The parcel's check of the offsets comes before they are used to index the data.
  if (check.setData(data.data(), data.size(), objects.data(), objects.size()) != android::OK) return false;
  Proc &from = mProcs.at(fromKey);
  std::vector<uint64_t> nodes;
  for (uint32_t off : objects) {
    uint64_t node = resolve(from, fromKey, binder_sim::getLe32(&data[off]), binder_sim::getLe64(&data[off + 8]));
    // All references are resolved before any is rewritten, so a bad one fails the message without
    // giving the receiver new handles.
    if (!node) return false;
    nodes.push_back(node);
  }
  for (size_t i = 0; i < objects.size(); i++) {
    uint32_t type;
    uint64_t value;
    encodeFor(toKey, nodes[i], &type, &value);
    binder_sim::putLe32(&data[objects[i]], type);
    // A reference is a 4-byte type, 4 bytes cleared here and an 8-byte value.
    binder_sim::putLe32(&data[objects[i] + 4], 0);
    binder_sim::putLe64(&data[objects[i] + 8], value);
  }
  return true;
}

void Manager::answer(uint64_t key, const Transaction &t, int32_t status, std::vector<uint8_t> data,
                     std::vector<uint32_t> objects) {
  // A oneway sender expects no reply, so it gets a completion with just the status.
  if (t.flags & 1) {
    enqueue(key, binder_sim::encodeComplete(t.txn, status), false);
    return;
  }
  Reply r;
  r.txn = t.txn;
  r.status = status;
  r.data = std::move(data);
  r.objects = std::move(objects);
  enqueue(key, binder_sim::encodeReply(r), false);
}

void Manager::transaction(uint64_t key, Transaction &t) {
  if (t.target == 0) return managerCall(key, t);
  Proc &p = mProcs.at(key);
  if (t.target >= p.handles.size()) return answer(key, t, android::FAILED_TRANSACTION);
  const Node &node = mNodes.at(p.handles[t.target]);
  // Past this check the owner is connected, because drop marks all objects of a leaving process
  // dead; the lookup of target below depends on it.
  if (node.dead) return answer(key, t, android::DEAD_OBJECT);
  uint64_t target = node.owner;
  uint64_t localId = node.localId;
  if (!translate(key, target, t.data, t.objects)) return answer(key, t, android::FAILED_TRANSACTION);

  Transaction out;
  out.target = localId;
  out.code = t.code;
  out.flags = t.flags & 1;
  // Processes number their calls independently, so the manager gives its own id and keeps the
  // caller's in mPending.
  out.txn = mNextTxn++;
  out.pid = p.pid;
  out.uid = p.uid;
  out.data = std::move(t.data);
  out.objects = std::move(t.objects);
  Proc &to = mProcs.at(target);
  if (out.flags & 1) {
    // Limits the oneway calls that the receiver has not yet reported done.
    if (to.oneway.size() >= mLimits.onewayPending) return answer(key, t, android::FAILED_TRANSACTION);
    if (!enqueue(target, binder_sim::encodeTransaction(out, true), true))
      return answer(key, t, android::FAILED_TRANSACTION);
    to.oneway.insert(out.txn);
    // The sender's completion means queued, not executed.
    return answer(key, t, android::OK);
  }
  // A call made while serving a call from the target's process goes to the
  // thread that waits in that call, as binder's transaction stacks do.
  uint64_t parent = 0;
  auto par = mPending.find(t.link);
  // The link counts only if it names a call that this sender is serving; otherwise the call starts
  // a new chain.
  if (par != mPending.end() && par->second.target == key) {
    parent = t.link;
    for (int depth = 0; par != mPending.end() && depth < kParentDepth; depth++) {
      // Example: A calls B, B calls C, and C calls A. The walk goes from B's call to C up to A's
      // call to B, and the link becomes A's own id for that call.
      if (par->second.caller == target) {
        out.link = par->second.callerTxn;
        break;
      }
      par = mPending.find(par->second.parent);
    }
  }
  if (!enqueue(target, binder_sim::encodeTransaction(out, true), true))
    return answer(key, t, android::FAILED_TRANSACTION);
  mPending[out.txn] = Pending{key, t.txn, target, parent};
}

void Manager::reply(uint64_t key, Reply &r) {
  auto it = mPending.find(r.txn);
  if (it == mPending.end() || it->second.target != key) return;  // stale, or not its call
  Pending pend = it->second;
  // Erased before anything else, so a second reply to the same call is ignored.
  mPending.erase(it);
  if (!mProcs.count(pend.caller)) return;
  Reply out;
  out.txn = pend.callerTxn;
  out.status = r.status;
  if (r.status == android::OK) {
    if (translate(key, pend.caller, r.data, r.objects)) {
      out.data = std::move(r.data);
      out.objects = std::move(r.objects);
    } else {
      out.status = android::FAILED_TRANSACTION;
    }
  }
  // The unbounded failure takes the place of a reply that does not fit, so the caller does not
  // wait forever.
  if (!enqueue(pend.caller, binder_sim::encodeReply(out), true)) {
    Reply failed;
    failed.txn = pend.callerTxn;
    failed.status = android::FAILED_TRANSACTION;
    enqueue(pend.caller, binder_sim::encodeReply(failed), false);
  }
}

void Manager::managerCall(uint64_t key, Transaction &t) {
  Parcel in;
  if (in.setData(t.data.data(), t.data.size(), t.objects.data(), t.objects.size()) != android::OK)
    return answer(key, t, android::FAILED_TRANSACTION);
  // Answered before the interface check, so a ping needs no descriptor.
  if (t.code == android::IBinder::PING_TRANSACTION) return answer(key, t, android::OK);
  if (!in.enforceInterface(android::String16(binder_sim::kManagerDescriptor)))
    return answer(key, t, android::PERMISSION_DENIED);
  Proc &p = mProcs.at(key);
  Parcel out;
  switch (t.code) {
    case binder_sim::kGetService:
    case binder_sim::kCheckService: {
      android::String16 name;
      if (!in.readString16(&name)) return answer(key, t, android::BAD_VALUE);
      auto it = mServices.find(std::u16string(name.string(), name.size()));
      if (it == mServices.end()) {
        out.writeFlatObject(Parcel::kTypeNull, 0);
      } else {
        uint32_t type;
        uint64_t value;
        // A process looking up its own service gets its local object, not a handle.
        encodeFor(key, it->second, &type, &value);
        out.writeFlatObject(type, value);
      }
      break;
    }
    case binder_sim::kAddService: {
      android::String16 name;
      uint32_t type;
      uint64_t value;
      if (!in.readString16(&name) || in.readFlatObject(&type, &value) != android::OK)
        return answer(key, t, android::BAD_VALUE);
      uint64_t node = resolve(p, key, type, value);
      std::u16string n(name.string(), name.size());
      auto held = mServices.find(n);
      if (!node || n.empty() || n.size() > kMaxNameUnits) {
        out.writeInt32(android::BAD_VALUE);
      } else if (held != mServices.end() && mNodes.at(held->second).owner != key) {
        // A name stays with the live process that registered it.
        out.writeInt32(android::ALREADY_EXISTS);
      } else {
        mServices[n] = node;
        out.writeInt32(android::OK);
      }
      break;
    }
    case binder_sim::kCheckPermission: {
      android::String16 perm;
      int32_t pid = 0, uid = 0;
      // The pid is read to get to the uid behind it; the decision rests on the uid and the name
      // alone.
      if (!in.readString16(&perm) || in.readInt32(&pid) != android::OK || in.readInt32(&uid) != android::OK)
        return answer(key, t, android::BAD_VALUE);
      // Uid 0 holds every permission without a table entry.
      bool granted = uid == 0 || tableGrants(mPermissions, static_cast<uint32_t>(uid),
                                             std::string(android::String8(perm).string()));
      out.writeInt32(granted ? 1 : 0);
      break;
    }
    default:
      return answer(key, t, android::UNKNOWN_TRANSACTION);
  }
  answer(key, t, android::OK, std::vector<uint8_t>(out.data(), out.data() + out.dataSize()), out.objects());
}

}  // namespace servicemanager
