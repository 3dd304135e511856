// A device service for tests: an admin object that opens one session per
// client through the server pipes, and a session object whose opcodes make
// it answer in the ways the device API must cope with.
#pragma once

#include <atomic>
#include <cstring>
#include <initializer_list>

#include <l4host/l4.h>

#include "vmbridge/dev_msg.h"
#include "zqcommon/server_pipe.h"

namespace testdev {

// A client's request: n capability words (filled in by the call) and the
// payload, opcode first.
inline d_msg request(uint8_t n, std::initializer_list<uint8_t> payload) {
  d_msg m{};
  m.data[0] = n;
  m.data[4 * n + 1] = static_cast<uint8_t>(payload.size());
  if (payload.size() != 0)
    std::memcpy(&m.data[4 * n + 2], payload.begin(), payload.size());
  return m;
}

// Answers a ping with "pong"; handed out as a capability by the session.
class Ping : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    ios << static_cast<uint8_t>(0) << static_cast<uint8_t>(4);
    ios.put_bytes("pong", 4);
    return 0;
  }
};

// Session opcodes (payload byte 0).
enum : uint8_t {
  kEcho = 'E',      // reply: header 0, the request payload
  kCaps = 'C',      // reply: header k = payload[1], k map items of the ping gate
  kSilent = 'S',    // no reply at all
  kRefuse = 'R',    // label 12, no words
  kShortWords = 'W' // claims 40 payload bytes but sends one word
};

class Session : public L4::Server_object {
public:
  explicit Session(L4::Cap<void> ping) : _ping(ping) {}
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    ++requests;
    last_words = l4_msgtag_words(ios.tag());
    uint8_t in[L4_UTCB_MSG_BYTES] = {};
    const unsigned got = ios.received_bytes();
    ios.get_bytes(in, got);
    const unsigned len = in[1];
    const uint8_t op = len > 0 ? in[2] : 0;
    switch (op) {
    case kCaps: {
      const unsigned k = in[3];
      ios << static_cast<uint8_t>(k) << static_cast<uint8_t>(len);
      ios.put_bytes(&in[2], len);
      for (unsigned i = 0; i < k; ++i)
        ios << L4::Ipc::Snd_fpage::obj(_ping.cap(), L4_CAP_FPAGE_RWS);
      return 0;
    }
    case kSilent:
      return -L4_ENOREPLY;
    case kRefuse:
      return 12;
    case kShortWords:
      ios << static_cast<uint8_t>(0) << static_cast<uint8_t>(40);
      return 0;
    default:
      ios << static_cast<uint8_t>(0) << static_cast<uint8_t>(len);
      ios.put_bytes(&in[2], len);
      return 0;
    }
  }
  std::atomic<unsigned> requests{0};
  std::atomic<unsigned> last_words{0};

private:
  L4::Cap<void> _ping;
};

// Takes the notification object a client registers: {0} + one map item.
class Notify_sink : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint32_t op = 0xFFFFFFFFu;
    ios >> op;
    L4::Ipc::Snd_fpage item;
    ios >> item;
    got_item = item.is_valid();
    ios << static_cast<uint32_t>(op == 0 ? 0 : 1);
    return 0;
  }
  std::atomic<bool> got_item{false};
};

// The device object: 0 open (one session at a time), 1 register (hands out
// the sink and the ping gate), 2 close, 3 unregister.
class Admin : public L4::Server_object {
public:
  explicit Admin(Session *session) : _session(session) {}
  void set_register_caps(L4::Cap<void> sink, L4::Cap<void> other) {
    _sink = sink;
    _other = other;
  }
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint32_t op = 0xFFFFFFFFu;
    ios >> op;
    if (op == 0) {
      ++opens;
      if (open || refuse_all) {
        ios << static_cast<uint32_t>(-1);
        return 0;
      }
      hhcp_pipe pipe{};
      VESK_server_create_pipe(0, _session, pipe);
      if (l4_is_invalid_cap(pipe.gate)) {
        ios << static_cast<uint32_t>(-1);
        return 0;
      }
      open = true;
      ios << static_cast<uint32_t>(0);
      ios << L4::Ipc::Snd_fpage::obj(pipe.gate, L4_CAP_FPAGE_RWS);
      return 0;
    }
    if (op == 1) {
      ios << static_cast<uint32_t>(0);
      ios << L4::Ipc::Snd_fpage::obj(_sink.cap(), L4_CAP_FPAGE_RWS);
      ios << L4::Ipc::Snd_fpage::obj(_other.cap(), L4_CAP_FPAGE_RWS);
      return 0;
    }
    if (op == 3) {
      ios << static_cast<uint32_t>(0);
      return 0;
    }
    if (op == 2) {
      ++closes;
      if (fail_close)
        return -L4_EIO;
      VESK_server_delete_pipe(0);
      open = false;
      ios << static_cast<uint32_t>(0);
      return 0;
    }
    ios << static_cast<uint32_t>(-1);
    return 0;
  }
  std::atomic<bool> open{false};
  std::atomic<bool> refuse_all{false};
  std::atomic<bool> fail_close{false};
  std::atomic<unsigned> opens{0};
  std::atomic<unsigned> closes{0};

private:
  Session *_session;
  L4::Cap<void> _sink, _other;
};

} // namespace testdev
