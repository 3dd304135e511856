// The binder stand-in's wire: messages between a process and the service
// manager over one SOCK_SEQPACKET connection, packed little-endian. A message
// travels as one or more packets; each packet starts with a 32-bit word whose
// bit 0 says that more packets of the same message follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace binder_sim {

// The socket below the phone's data directory.
std::string socketPath();
std::string permissionsPath();

constexpr size_t kPacketMax = 60 * 1024;  // fits the default socket buffer
constexpr uint32_t kPacketMore = 1;
// A parcel's bytes, its object offsets and the header.
constexpr size_t kMessageMax = (1u << 20) + (1u << 18) + 64;

enum Command : uint32_t {
  // process -> manager: handle, code, flags, txn, parent, data, offsets
  // manager -> process: node, code, flags, txn, waiter, pid, uid, data, offsets
  // parent: the manager's id of the transaction the sending thread serves;
  // waiter: the receiver's id of the two-way call its thread waits in, when
  // this transaction is nested in it (0: for any binder thread).
  kTransaction = 1,
  // either way: txn, status, data, offsets
  kReply = 2,
  // manager -> process, for a one-way transaction: txn, status
  kTransactionComplete = 3,
  // process -> manager, after a one-way transaction was served: txn
  kOnewayDone = 4,
  // process -> manager: handle
  kRequestDeath = 5,
  kClearDeath = 6,
  // manager -> process: handle
  kDeadBinder = 7,
};

// Codes of the service manager's own object, handle 0.
enum ManagerCode : uint32_t {
  kGetService = 1,
  kCheckService = 2,
  kAddService = 3,
  kCheckPermission = 100,
};
constexpr const char16_t *kManagerDescriptor = u"android.os.IServiceManager";

struct Transaction {
  uint64_t target = 0;  // handle (to the manager) or node id (from it)
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t txn = 0;
  uint64_t link = 0;  // parent (to the manager) or waiter (from it)
  int32_t pid = 0;
  uint32_t uid = 0;
  std::vector<uint8_t> data;
  std::vector<uint32_t> objects;
};

struct Reply {
  uint64_t txn = 0;
  int32_t status = 0;
  std::vector<uint8_t> data;
  std::vector<uint32_t> objects;
};

// Builders: a whole message. The direction decides whether the sender's
// identity is carried (only the manager writes it).
std::vector<uint8_t> encodeTransaction(const Transaction &t, bool fromManager);
std::vector<uint8_t> encodeReply(const Reply &r);
std::vector<uint8_t> encodeComplete(uint64_t txn, int32_t status);
std::vector<uint8_t> encodeWord(Command cmd, uint64_t value);

// Readers: false for a message that is not exactly of its form.
bool messageCommand(const std::vector<uint8_t> &m, uint32_t *cmd);
bool decodeTransaction(const std::vector<uint8_t> &m, bool fromManager, Transaction *t);
bool decodeReply(const std::vector<uint8_t> &m, Reply *r);
bool decodeComplete(const std::vector<uint8_t> &m, uint64_t *txn, int32_t *status);
bool decodeWord(const std::vector<uint8_t> &m, uint64_t *value);

// Splits a message into packets.
std::vector<std::vector<uint8_t>> packetize(const std::vector<uint8_t> &m);

// Reassembles packets of one connection.
class Assembler {
public:
  enum Result { kNeedMore, kComplete, kBad };
  // Takes one packet; kComplete leaves the message in message().
  Result add(const uint8_t *p, size_t len);
  std::vector<uint8_t> &message() { return mMsg; }

private:
  std::vector<uint8_t> mMsg;
  bool mDone = true;
};

// Blocking send of a whole message on a connected socket; false on failure.
bool sendMessage(int fd, const std::vector<uint8_t> &m);

}  // namespace binder_sim
