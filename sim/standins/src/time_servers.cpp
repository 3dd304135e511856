// time_client and TZ_reetime stand-ins.
#include "standins/time_servers.h"

#include <algorithm>
#include <ctime>

namespace standins {

namespace {

// Serves time over IPC through three objects. An open request to Time_device creates a
// Time_session and sends its gate to the client, whose further calls reach that session as
// length-prefixed bytes with big-endian fields. Ree_time_server works without sessions and answers
// with two message words.
enum : uint8_t { kInit = 0, kDestroy = 1, kWait = 4, kQuickTime = 5, kSwitchFlag = 6 };
// A peer cannot park the stand-in for longer than this.
constexpr uint32_t kMaxWaitMs = 10000;

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace

int Time_session::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  if (l4_msgtag_label(ios.tag()) != 0)
    return -L4_EBADPROTO;
  uint8_t in[L4_UTCB_MSG_BYTES];
  const unsigned received = ios.received_bytes();
  if (received < 3 || !ios.get_bytes(in, received))
    return -L4_EINVAL;
  const unsigned len = in[1];
  // The length counts the bytes after the two header bytes: a length of 5 needs 7 received bytes.
  if (len < 1 || len + 2 > received)
    return -L4_EINVAL;
  ++requests;
  const uint8_t op = in[2];
  uint8_t out[16] = {};
  // The basic reply is the echoed operation and a four-byte result.
  unsigned out_len = 5;
  out[0] = op;
  uint32_t result = 0;
  switch (op) {
  case kInit:
  case kDestroy:
  case kSwitchFlag:
    break;
  case kWait:
    // One operation byte plus a four-byte delay make 5.
    if (len < 5)
      result = static_cast<uint32_t>(-L4_EINVAL);
    else
      l4_sleep(static_cast<int>(std::min<uint32_t>(get_be32(&in[3]), kMaxWaitMs))); // argument in milliseconds
    break;
  case kQuickTime: {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    put_be32(&out[5], static_cast<uint32_t>(ts.tv_sec));
    put_be32(&out[9], static_cast<uint32_t>(ts.tv_nsec / 1000000));
    // Seconds and milliseconds add eight bytes to the basic five.
    out_len = 13;
    break;
  }
  default:
    // Operation errors travel inside the reply, while dispatch itself still returns 0.
    result = static_cast<uint32_t>(-L4_ENOSYS);
    break;
  }
  put_be32(&out[1], result);
  ios << static_cast<uint8_t>(0) << static_cast<uint8_t>(out_len);
  ios.put_bytes(out, out_len);
  return 0;
}

int Time_device::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  uint32_t op = 0xFFFFFFFFu;
  ios >> op;
  if (op == 0) {
    auto session = std::make_unique<Time_session>();
    // The registry gets a plain pointer; moving the unique_ptr into the list later does not move
    // the session, so the pointer stays good.
    const L4::Cap<void> gate = _registry->register_obj(session.get());
    if (!gate.is_valid()) {
      ios << static_cast<uint32_t>(-1);
      return 0;
    }
    {
      std::lock_guard<std::mutex> hold(_lock);
      _sessions.push_back(std::move(session));
    }
    ++_opens;
    ios << static_cast<uint32_t>(0);
    ios << L4::Ipc::Snd_fpage::obj(gate.cap(), L4_CAP_FPAGE_RWS);
    return 0;
  }
  if (op == 2) {
    ++_closes;
    ios << static_cast<uint32_t>(0);
    return 0;
  }
  ios << static_cast<uint32_t>(-1);
  return 0;
}

int Ree_time_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  if (l4_msgtag_label(ios.tag()) != 0)
    return -L4_EBADPROTO;
  uint32_t s = _seconds, us = _micros;
  // Without a fixed value the wall clock is read anew on each call.
  if (!_fixed) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    s = static_cast<uint32_t>(ts.tv_sec);
    us = static_cast<uint32_t>(ts.tv_nsec / 1000);
  }
  ios << s << us;
  return 0;
}

} // namespace standins
