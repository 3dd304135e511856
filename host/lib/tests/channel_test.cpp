// The broker channel's codec: requests round-trip, malformed ones are refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
