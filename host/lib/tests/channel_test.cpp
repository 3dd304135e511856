// The broker channel's codec: requests round-trip, malformed ones are refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/channel.h"

namespace {

using namespace l4h;

TEST(Channel, RequestRoundTripCarriesOnlyTheSentRegisters) {
  l4_utcb_t u{};
  for (unsigned i = 0; i < 63; ++i)
    u.mr.mr[i] = 1000 + i;
  u.br.bdr = 1;
  u.br.br[1] = 0x400000 | L4_RCV_ITEM_SINGLE_CAP;
  u.br.br[2] = 0;
  IpcArgs a;
  a.op = IpcOp::Call;
  a.dest = 0x10000;
  a.tag = l4_msgtag(-15, 3, 1, 0);
  a.timeout = l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, 5000000);
  wire::Writer w;
  channel::encode_request(w, a, u);
  l4_utcb_t out{};
  IpcArgs b;
  wire::Reader r(w.data().data(), w.data().size());
  ASSERT_TRUE(channel::decode_request(r, b, out));
  EXPECT_EQ(b.dest, a.dest);
  EXPECT_EQ(b.tag.raw, a.tag.raw);
  EXPECT_EQ(b.timeout.rcv.us, 5000000u);
  for (unsigned i = 0; i < 5; ++i)
    EXPECT_EQ(out.mr.mr[i], 1000 + i);
  EXPECT_EQ(out.mr.mr[5], 0u); // not sent
  EXPECT_EQ(out.br.bdr, 1u);
  EXPECT_EQ(out.br.br[1], u.br.br[1]);
}

TEST(Channel, MalformedRequestsAreRefused) {
  IpcArgs a;
  l4_utcb_t u{};
  wire::Writer good;
  channel::encode_request(good, a, u);
  const auto &g = good.data();
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  auto with = [&](size_t at, uint32_t v) {
    auto b = g;
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"truncated", std::vector<uint8_t>(g.begin(), g.begin() + 10)},
      {"unknown operation", with(0, 77)},
      {"register count past 63", with(24, 64)},
      {"receive window past the buffer registers", with(28, 59)},
      {"trailing bytes", [&] {
         auto b = g;
         b.push_back(0);
         return b;
       }()},
  };
  for (auto &c : cases) {
    wire::Reader r(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(channel::decode_request(r, a, u)) << c.what;
  }
}

} // namespace

// A spinning receive gets the same messages as a blocking one, whether they
// were there before it looked or came while it spun or slept, and sees the
// end of the stream; with a waker, also when it is woken while asleep (it
// spins again and then sleeps on) or woken when it is not asleep.
TEST(Channel, SpinningReceiveDeliversEveryMessageAndTheEnd) {
  for (const bool with_waker : {false, true}) {
    SCOPED_TRACE(with_waker ? "with a waker" : "plain");
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
    l4h::channel::SpinState spin;
    l4h::channel::Waker waker;
    auto receive = [&](uint8_t *buf, size_t cap) {
      return with_waker ? l4h::channel::recv_msg_spin(sv[0], buf, cap, spin, waker)
                        : l4h::channel::recv_msg_spin(sv[0], buf, cap, spin);
    };
    auto send_word = [&](uint32_t v) {
      l4h::wire::Writer w;
      w.u32(v);
      ASSERT_TRUE(l4h::channel::send_msg(sv[1], w));
    };
    auto receive_word = [&] {
      uint8_t buf[16];
      const ssize_t n = receive(buf, sizeof buf);
      EXPECT_EQ(4, n);
      l4h::wire::Reader r(buf, n > 0 ? static_cast<size_t>(n) : 0);
      return r.u32();
    };
    waker.wake(); // nobody asleep: nothing to do
    send_word(1);
    EXPECT_EQ(1u, receive_word()); // already there
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past any spin: it sleeps
      waker.wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past the fresh spin too
      send_word(2);
      send_word(3);
    });
    EXPECT_EQ(2u, receive_word());
    EXPECT_EQ(3u, receive_word());
    late.join();
    ::close(sv[1]);
    uint8_t buf[16];
    EXPECT_EQ(-1, receive(buf, sizeof buf));
    ::close(sv[0]);
  }
}

namespace {

using namespace l4h;

// A socket pair whose two ends share rings, as the broker makes them.
struct RingPair {
  int sv[2] = {-1, -1};
  RingPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
    EXPECT_NE(nullptr, channel::pair_rings(sv[0], sv[1]));
    EXPECT_TRUE(channel::attach_ring(sv[0], false));
    EXPECT_TRUE(channel::attach_ring(sv[1], false));
  }
  ~RingPair() {
    channel::close_link(sv[0]);
    channel::close_link(sv[1]);
  }
};

wire::Writer message(uint32_t seq, size_t words) {
  wire::Writer w;
  w.u32(seq);
  for (size_t i = 1; i < words; ++i)
    w.u32(seq * 7 + static_cast<uint32_t>(i));
  return w;
}

// Checks a received message against message(seq, words).
bool is_message(const uint8_t *buf, ssize_t n, uint32_t seq, size_t words) {
  if (n != static_cast<ssize_t>(words * 4))
    return false;
  wire::Reader r(buf, static_cast<size_t>(n));
  if (r.u32() != seq)
    return false;
  for (size_t i = 1; i < words; ++i)
    if (r.u32() != seq * 7 + i)
      return false;
  return true;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Messages of every size wrap the rings many times over and arrive in
// order, each descriptor with its own message; only the descriptors touch
// the socket.
TEST(Rings, MessagesAndDescriptorsArriveInOrderThroughTheRing) {
  RingPair p;
  constexpr uint32_t kCount = 600; // about 300 KiB: the 64 KiB ring wraps
  std::vector<int> files;
  for (uint32_t i = 0; i < kCount; i += 50)
    files.push_back(::memfd_create("ring-test", MFD_CLOEXEC));
  const uint64_t sends_before = channel::socket_sends();
  std::thread writer([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      const int fd = i % 50 == 0 ? files[i / 50] : -1;
      EXPECT_TRUE(channel::send_msg(p.sv[1], message(i, 1 + i % 250), fd)) << i;
    }
  });
  channel::SpinState spin;
  uint8_t buf[wire::kMaxMessage];
  for (uint32_t i = 0; i < kCount; ++i) {
    int fd = -1;
    const ssize_t n = channel::recv_msg_spin(p.sv[0], buf, sizeof buf, spin, &fd);
    ASSERT_TRUE(is_message(buf, n, i, 1 + i % 250)) << "message " << i << " length " << n;
    if (i % 50 == 0) {
      ASSERT_GE(fd, 0) << i;
      EXPECT_EQ(inode_of(fd), inode_of(files[i / 50])) << i;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << i;
    }
  }
  writer.join();
  EXPECT_EQ(channel::socket_sends() - sends_before, files.size());
  for (int fd : files)
    ::close(fd);
}

// A reader asleep is woken once per sleep; what a third party writes on
// the socket itself (the kernel's answer for a server that ended) comes
// after the ring's messages, and the end of the channel after both.
TEST(Rings, ASleepingReaderIsWokenAndTheEndComesAfterEveryMessage) {
  RingPair p;
  const uint64_t wakes_before = channel::socket_wakes();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the reader sleeps by now
    EXPECT_TRUE(channel::send_msg(p.sv[1], message(1, 3)));
  });
  uint8_t buf[wire::kMaxMessage];
  EXPECT_TRUE(is_message(buf, channel::recv_msg(p.sv[0], buf, sizeof buf), 1, 3));
  late.join();
  EXPECT_EQ(channel::socket_wakes() - wakes_before, 1u);

  const int third = fcntl(p.sv[1], F_DUPFD_CLOEXEC, 0); // not linked: writes on the socket
  ASSERT_GE(third, 0);
  EXPECT_TRUE(channel::send_msg(p.sv[1], message(2, 2)));
  EXPECT_TRUE(channel::send_msg(third, message(9, 3)));
  EXPECT_TRUE(channel::send_msg(p.sv[1], message(3, 2)));
  channel::close_link(p.sv[1]);
  ::close(third);
  p.sv[1] = -1;
  channel::SpinState spin;
  EXPECT_TRUE(is_message(buf, channel::recv_msg_spin(p.sv[0], buf, sizeof buf, spin), 2, 2));
  EXPECT_TRUE(is_message(buf, channel::recv_msg_spin(p.sv[0], buf, sizeof buf, spin), 3, 2));
  EXPECT_TRUE(is_message(buf, channel::recv_msg_spin(p.sv[0], buf, sizeof buf, spin), 9, 3));
  EXPECT_EQ(-1, channel::recv_msg_spin(p.sv[0], buf, sizeof buf, spin));
}

// A full ring refuses a sender that may not wait (as a full socket does),
// also while another sender waits, and holds one that may until the
// reader makes room.
TEST(Rings, AFullRingRefusesASenderThatMayNotWaitAndHoldsOneThatMay) {
  RingPair p;
  uint32_t sent = 0;
  while (channel::send_msg_nowait(p.sv[1], message(sent, 255)) && sent < 1000)
    ++sent;
  ASSERT_LT(sent, 1000u);
  EXPECT_EQ(sent, ring::kDataBytes / (8 + 255 * 4 + 4)); // records padded to 8 bytes
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    EXPECT_TRUE(channel::send_msg(p.sv[1], message(sent, 255)));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done);
  // A sender that may not wait is not held behind the one that waits.
  EXPECT_FALSE(channel::send_msg_nowait(p.sv[1], message(9999, 255)));
  uint8_t buf[wire::kMaxMessage];
  for (uint32_t i = 0; i <= sent; ++i)
    ASSERT_TRUE(is_message(buf, channel::recv_msg(p.sv[0], buf, sizeof buf), i, 255)) << i;
  blocked.join();
  EXPECT_TRUE(done);
}

// The rings are memory another program writes: indices or lengths that
// make no sense break the channel (-1), they are never followed.
TEST(Rings, NonsenseInTheSharedMemoryBreaksOnlyTheChannel) {
  struct Case {
    const char *what;
    size_t at;     // byte offset in direction 0
    uint64_t value; // written there
    size_t size;
  };
  const Case cases[] = {
      {"head far past the tail", 0, 1u << 20, 8},
      {"head inside a record header", 0, 4, 8},
      {"record longer than any message", 192, 0xffffffffu, 4},
      {"record of no bytes", 192, 0, 4},
      {"record past the head", 192, 100, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ring::Shared::create();
    ASSERT_TRUE(r);
    const uint8_t msg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(r->put(0, msg, sizeof msg, 0), ring::Shared::Put::Ok);
    void *m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd(), 0);
    ASSERT_NE(m, MAP_FAILED);
    std::memcpy(static_cast<uint8_t *>(m) + c.at, &c.value, c.size);
    uint8_t buf[64];
    uint32_t flags = 0;
    EXPECT_EQ(-1, r->take(0, buf, sizeof buf, &flags));
    ::munmap(m, 4096);
  }
  // A tail the reader moved past the head: the writer sees a broken ring.
  auto r = ring::Shared::create();
  ASSERT_TRUE(r);
  void *m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd(), 0);
  ASSERT_NE(m, MAP_FAILED);
  const uint64_t tail = 1u << 20;
  std::memcpy(static_cast<uint8_t *>(m) + 64, &tail, sizeof tail);
  const uint8_t msg[4] = {1, 2, 3, 4};
  EXPECT_EQ(r->put(0, msg, sizeof msg, 0), ring::Shared::Put::Closed);
  ::munmap(m, 4096);
}

} // namespace
