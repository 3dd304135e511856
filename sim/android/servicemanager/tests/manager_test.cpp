// The service manager under malformed, truncated and oversized frames and
// forged objects: the sender is answered or dropped, everyone else is served.
#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder_sim/le.h>
#include <binder_sim/wire.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace android;

namespace {

// One manager process serves the whole suite. The test process is an ordinary client of it through
// the binder library, and each case opens further connections of its own with raw() to send
// hand-made frames.
class ServiceManager : public ::testing::Test {
protected:
  // The order matters: the data directory is set before the fork so that the child inherits it,
  // and the first binder call waits for the ready line, as the manager would otherwise not yet be
  // serving.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/servicemanager-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("TEE_DATA_DIR", tmpl, 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sPid = ::fork();
    if (sPid == 0) {
      ::dup2(fds[1], 1);
      ::execl(SERVICEMANAGER_BIN, SERVICEMANAGER_BIN, nullptr);
      // Leaves the forked copy without running the test program's exit handlers. Its end of the
      // pipe closes with it, so the parent's read returns 0 and the setup fails instead of
      // hanging.
      _exit(127);
    }
    ::close(fds[1]);
    // Zero-filled and read one byte short, so the text stays terminated for the string comparison.
    char buf[64] = {};
    ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
    ASSERT_STREQ(buf, "servicemanager: ready\n");
    ::close(fds[0]);
    // Kept for the whole suite because TearDown compares against this very object: a process that
    // looks up its own service gets the local object back, not a proxy.
    sService = new BBinder();
    ASSERT_EQ(defaultServiceManager()->addService(String16("test.alive"), sService), OK);
  }
  static void TearDownTestSuite() {
    ::kill(sPid, SIGKILL);
    ::waitpid(sPid, nullptr, 0);
    std::filesystem::remove_all(::getenv("TEE_DATA_DIR"));
  }
  void TearDown() override {
    // Whatever the case sent, the manager still serves this process.
    EXPECT_EQ(defaultServiceManager()->checkService(String16("test.alive")), sService);
  }

  // Opens a connection that bypasses the binder library, so the manager sees it as a separate
  // process entry with its own handle table. The caller closes it.
  static int raw() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = binder_sim::socketPath();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    return fd;
  }
  static void sendPacket(int fd, const std::vector<uint8_t> &p) {
    ASSERT_EQ(::send(fd, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
  }
  // The next whole message, or empty when the manager closed the connection.
  static std::vector<uint8_t> receive(int fd) {
    // A fresh assembler for each call: it joins the packets of one message, and each recv on a
    // SOCK_SEQPACKET socket yields one packet.
    binder_sim::Assembler a;
    std::vector<uint8_t> buf(binder_sim::kPacketMax);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 5 second limit applies to each packet. The single byte makes the result non-empty, so
      // a silent manager is not mistaken for a closed connection.
      if (::poll(&p, 1, 5000) <= 0) return {0xff};  // neither answer nor close
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // An orderly close (0) and a reset (-1) both count as dropped.
      if (n <= 0) return {};
      if (a.add(buf.data(), static_cast<size_t>(n)) == binder_sim::Assembler::kComplete) return a.message();
    }
  }
  // 12345 stands for "no decodable reply", so a closed connection or a time-out fails the
  // comparison with the expected status.
  static int32_t replyStatus(int fd) {
    binder_sim::Reply r;
    std::vector<uint8_t> m = receive(fd);
    return binder_sim::decodeReply(m, &r) ? r.status : 12345;
  }
  static binder_sim::Transaction managerCall(uint32_t code, const Parcel &p) {
    binder_sim::Transaction t;
    t.target = 0;
    t.code = code;
    t.txn = 7;
    t.data.assign(p.data(), p.data() + p.dataSize());
    t.objects = p.objects();
    return t;
  }

  static pid_t sPid;
  static sp<IBinder> sService;
};

pid_t ServiceManager::sPid = -1;
sp<IBinder> ServiceManager::sService;

// Puts the little-endian flags word in front of the body. Flags 0 marks the last or only packet of
// a message; kPacketMore announces another.
std::vector<uint8_t> packet(uint32_t flags, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> p(4 + body.size());
  binder_sim::putLe32(p.data(), flags);
  std::copy(body.begin(), body.end(), p.begin() + 4);
  return p;
}

TEST_F(ServiceManager, MalformedFramesDropTheSender) {
  binder_sim::Transaction t;
  t.target = 1;
  std::vector<uint8_t> txn = binder_sim::encodeTransaction(t, false);
  std::vector<uint8_t> lying = txn;
  // With no data and no objects the encoding ends in its counts, which puts data_len eight bytes
  // before the end.
  binder_sim::putLe32(lying.data() + lying.size() - 8, 4096);  // data_len beyond the message
  std::vector<uint8_t> unknown(12, 0);
  binder_sim::putLe32(unknown.data(), 99);
  const std::vector<std::vector<uint8_t>> cases = {
      {1, 2},                                      // shorter than a packet header
      packet(6, txn),                              // unknown packet flags
      packet(0, unknown),                          // unknown command
      packet(0, lying),                            // counts beyond the message
      packet(0, std::vector<uint8_t>(txn.begin(), txn.begin() + 20)),  // truncated
      packet(0, {}),                               // empty message
      std::vector<uint8_t>(binder_sim::kPacketMax + 100, 0),  // packet too large
  };
  // Each case needs a new connection, since the expected outcome is that the manager closes it.
  for (size_t i = 0; i < cases.size(); i++) {
    int fd = raw();
    sendPacket(fd, cases[i]);
    EXPECT_TRUE(receive(fd).empty()) << "case " << i;
    ::close(fd);
  }
}

TEST_F(ServiceManager, OversizedMessageDropsTheSender) {
  int fd = raw();
  std::vector<uint8_t> body(binder_sim::kPacketMax - 4, 0);
  // The loop ends only once sent exceeds kMessageMax by more than one body, so the limit is passed
  // whatever the rounding. A failed send ends it early: the manager may close while packets are
  // still being sent, and MSG_NOSIGNAL turns that into an error rather than a signal.
  size_t sent = 0;
  // More packets than a message may hold, none of them the last.
  for (; sent <= binder_sim::kMessageMax + body.size(); sent += body.size()) {
    std::vector<uint8_t> p = packet(binder_sim::kPacketMore, body);
    if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
  }
  EXPECT_TRUE(receive(fd).empty());
  ::close(fd);
}

TEST_F(ServiceManager, BadHandlesAndObjectsFailTheTransaction) {
  int fd = raw();
  auto send = [&](binder_sim::Transaction t) { sendPacket(fd, packet(0, binder_sim::encodeTransaction(t, false))); };
  binder_sim::Transaction t;
  // A new connection holds only handle 0, the manager itself.
  t.target = 99;  // no such handle
  t.txn = 1;
  send(t);
  EXPECT_EQ(replyStatus(fd), FAILED_TRANSACTION);

  // Object lists the data cannot hold, and a handle this process was never given.
  Parcel forged;
  forged.writeInterfaceToken(String16(binder_sim::kManagerDescriptor));
  forged.writeString16(String16("test.forged"));
  forged.writeFlatObject(Parcel::kTypeHandle, 5);
  forged.writeInt32(0);
  binder_sim::Transaction add = managerCall(binder_sim::kAddService, forged);
  // The forged handle does not fail the transaction as a whole; the refusal travels in the reply's
  // data, and the lookup of "test.forged" below confirms that nothing was registered.
  send(add);
  EXPECT_EQ(replyStatus(fd), OK);  // answered: the status is in the reply
  // Offset 1 is not where the object was written, 4096 lies beyond this small parcel, and 0 and 4
  // both fall in the interface token, too close together for two objects.
  for (auto offsets : std::vector<std::vector<uint32_t>>{{1}, {4096}, {0, 4}}) {
    binder_sim::Transaction bad = add;
    bad.objects = offsets;
    send(bad);
    EXPECT_EQ(replyStatus(fd), FAILED_TRANSACTION);
  }
  EXPECT_EQ(defaultServiceManager()->checkService(String16("test.forged")), nullptr);

  // A reply to a call that is not pending is ignored, and the connection lives.
  binder_sim::Reply stray;
  // Messages on one connection arrive in order, so the next reply read belongs to the lookup that
  // follows; an answer to the stray reply would show up in its place.
  stray.txn = 4242;
  sendPacket(fd, packet(0, binder_sim::encodeReply(stray)));
  Parcel check;
  check.writeInterfaceToken(String16(binder_sim::kManagerDescriptor));
  check.writeString16(String16("test.alive"));
  send(managerCall(binder_sim::kCheckService, check));
  binder_sim::Reply r;
  ASSERT_TRUE(binder_sim::decodeReply(receive(fd), &r));
  EXPECT_EQ(r.status, OK);
  EXPECT_EQ(r.objects.size(), 1u);  // a handle, translated for this connection

  // Truncated requests and wrong tokens to the manager itself.
  Parcel truncated;
  // Only the token is written, so the manager finds no name to read. Here the error is the status
  // of the reply itself, unlike the refusal of the forged handle.
  truncated.writeInterfaceToken(String16(binder_sim::kManagerDescriptor));
  send(managerCall(binder_sim::kAddService, truncated));
  EXPECT_EQ(replyStatus(fd), BAD_VALUE);
  Parcel wrong;
  wrong.writeInterfaceToken(String16("android.os.IServiceManagerX"));
  send(managerCall(binder_sim::kCheckService, wrong));
  EXPECT_EQ(replyStatus(fd), PERMISSION_DENIED);
  ::close(fd);
}

// The raw connection counts as another owner although it belongs to the same Unix process, so it
// cannot take over a name whose holder is alive. The refusal is the first word of the reply's
// data; the transaction itself succeeds.
TEST_F(ServiceManager, ANameStaysWithItsLiveOwner) {
  int fd = raw();
  Parcel add;
  add.writeInterfaceToken(String16(binder_sim::kManagerDescriptor));
  add.writeString16(String16("test.alive"));
  add.writeFlatObject(Parcel::kTypeLocal, 1);
  add.writeInt32(0);
  sendPacket(fd, packet(0, binder_sim::encodeTransaction(managerCall(binder_sim::kAddService, add), false)));
  binder_sim::Reply r;
  ASSERT_TRUE(binder_sim::decodeReply(receive(fd), &r));
  Parcel reply;
  ASSERT_EQ(reply.setData(r.data.data(), r.data.size(), nullptr, 0), OK);
  EXPECT_EQ(reply.readInt32(), ALREADY_EXISTS);
  ::close(fd);
}

TEST_F(ServiceManager, OneWayQueueIsBoundedPerReceiver) {
  // A process that registers an object and then never serves it.
  int fd = raw();
  Parcel add;
  add.writeInterfaceToken(String16(binder_sim::kManagerDescriptor));
  add.writeString16(String16("test.stuck"));
  add.writeFlatObject(Parcel::kTypeLocal, 1);
  add.writeInt32(0);
  sendPacket(fd, packet(0, binder_sim::encodeTransaction(managerCall(binder_sim::kAddService, add), false)));
  binder_sim::Reply r;
  ASSERT_TRUE(binder_sim::decodeReply(receive(fd), &r));
  // The lookup runs on the library's own connection, so the object registered by the raw one comes
  // back as a proxy whose calls pass through the manager.
  sp<IBinder> stuck = defaultServiceManager()->checkService(String16("test.stuck"));
  ASSERT_NE(stuck, nullptr);
  int ok = 0, failed = 0;
  // The manager's default limit is 64 pending one-way transactions per process. Nothing is served
  // during the loop, so calls 0 to 63 are accepted and 64 to 79 are refused.
  for (int i = 0; i < 80; i++) {
    Parcel data;
    data.writeInt32(i);
    status_t st = stuck->transact(1, data, nullptr, IBinder::FLAG_ONEWAY);
    (st == OK ? ok : failed)++;
    if (st != OK) {
      EXPECT_EQ(st, FAILED_TRANSACTION);
    }
  }
  EXPECT_EQ(ok, 64);
  EXPECT_EQ(failed, 16);
  // Serving one frees one place.
  binder_sim::Transaction t;
  // The true argument selects the form delivered to a receiver, which carries the sender's
  // identity as stamped by the manager.
  ASSERT_TRUE(binder_sim::decodeTransaction(receive(fd), true, &t));
  EXPECT_EQ(t.flags, 1u);
  EXPECT_EQ(t.uid, ::getuid());
  // The notice must name the transaction by the number in the delivered message, as that is how
  // the manager finds the entry to release.
  sendPacket(fd, packet(0, binder_sim::encodeWord(binder_sim::kOnewayDone, t.txn)));
  // A call on the same connection: once answered, the notice was read.
  Parcel check;
  check.writeInterfaceToken(String16(binder_sim::kManagerDescriptor));
  check.writeString16(String16("test.alive"));
  sendPacket(fd, packet(0, binder_sim::encodeTransaction(managerCall(binder_sim::kCheckService, check), false)));
  bool answered = false;
  // The answer queues behind the one-way transactions not yet read. One of 64 was taken above, so
  // 63 come first and the reply is the 64th message, within the 100 tries.
  for (int i = 0; i < 100 && !answered; i++) answered = binder_sim::decodeReply(receive(fd), &r);
  ASSERT_TRUE(answered);
  Parcel one;
  // 63 are pending after the notice: this call makes 64 again and the next one is refused.
  EXPECT_EQ(stuck->transact(1, one, nullptr, IBinder::FLAG_ONEWAY), OK);
  EXPECT_EQ(stuck->transact(1, one, nullptr, IBinder::FLAG_ONEWAY), FAILED_TRANSACTION);
  // Its death ends the calls to it.
  ::close(fd);
  // The manager notices the close in its own time. Until then the full queue yields
  // FAILED_TRANSACTION, so the call is retried for about 2 seconds (400 times 5 ms).
  for (int i = 0; i < 400 && stuck->transact(1, one, nullptr, IBinder::FLAG_ONEWAY) != DEAD_OBJECT; i++) usleep(5000);
  EXPECT_EQ(stuck->transact(1, one, nullptr, IBinder::FLAG_ONEWAY), DEAD_OBJECT);
  EXPECT_EQ(defaultServiceManager()->checkService(String16("test.stuck")), nullptr);
}

}  // namespace
