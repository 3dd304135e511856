// The service manager: stands in for the binder driver and Android's service
// manager. It accepts connections on one SOCK_SEQPACKET socket, keeps a
// handle table of nodes per process, routes transactions and replies, stamps
// each transaction with the sender's SO_PEERCRED identity, delivers death
// notices when a connection closes, and serves the names of services and the
// permission table as the object behind handle 0.
#pragma once

#include <binder_sim/wire.h>

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace servicemanager {

struct Limits {
  size_t onewayPending = 64;        // one-way transactions queued per process
  size_t outBytes = 8u << 20;       // bytes queued towards one process
  size_t connections = 1024;
};

class Manager {
public:
  Manager(int listenFd, std::string permissionsPath, Limits limits = {});
  // Serves until the listening socket fails.
  void run();

private:
  struct Node {
    uint64_t owner;    // process key
    uint64_t localId;  // the owner's id of the object
    bool dead = false;
    std::set<std::pair<uint64_t, uint32_t>> watchers;  // (process, handle)
  };
  struct Proc {
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
    binder_sim::Assembler assembler;
    std::deque<std::vector<uint8_t>> out;
    size_t outBytes = 0;
    std::vector<uint64_t> handles{0};  // handle -> node key; 0 is the manager
    std::map<uint64_t, uint32_t> handleOf;
    std::map<uint64_t, uint64_t> owned;  // local id -> node key
    std::set<uint32_t> watching;
    std::set<uint64_t> oneway;  // one-way transactions not yet served
  };
  struct Pending {
    uint64_t caller;
    uint64_t callerTxn;
    uint64_t target;
    uint64_t parent;
  };

  void accept();
  void readFrom(uint64_t key);
  void flush(Proc &p);
  void drop(uint64_t key);
  bool handle(uint64_t key, const std::vector<uint8_t> &m);
  void transaction(uint64_t key, binder_sim::Transaction &t);
  void reply(uint64_t key, binder_sim::Reply &r);
  void managerCall(uint64_t key, binder_sim::Transaction &t);
  void answer(uint64_t key, const binder_sim::Transaction &t, int32_t status, std::vector<uint8_t> data = {},
              std::vector<uint32_t> objects = {});
  bool enqueue(uint64_t key, const std::vector<uint8_t> &m, bool bounded);

  // Objects: a sender's flat object to a node key (0: not a valid object),
  // and a node as a flat object for the receiver.
  uint64_t resolve(Proc &from, uint64_t fromKey, uint32_t type, uint64_t value);
  void encodeFor(uint64_t toKey, uint64_t node, uint32_t *type, uint64_t *value);
  bool translate(uint64_t fromKey, uint64_t toKey, std::vector<uint8_t> &data, const std::vector<uint32_t> &objects);
  uint32_t handleFor(uint64_t procKey, uint64_t node);

  int mListen;
  std::string mPermissions;
  Limits mLimits;
  uint64_t mNextProc = 1;
  uint64_t mNextNode = 1;
  uint64_t mNextTxn = 1;
  std::map<uint64_t, Proc> mProcs;
  std::map<uint64_t, Node> mNodes;
  std::map<uint64_t, Pending> mPending;
  std::map<std::u16string, uint64_t> mServices;
  std::vector<uint8_t> mReadBuffer;  // one packet
};

}  // namespace servicemanager
