// TZ_log stand-in: {0x51, n, text}; refuses anything else with -22.
#include "standins/tz_log_server.h"

namespace standins {

int Tz_log_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  if (l4_msgtag_label(ios.tag()) != 0)
    return -L4_EBADPROTO;
  const unsigned received = ios.received_bytes();
  uint8_t bytes[L4_UTCB_MSG_BYTES];
  if (received < 2 || !ios.get_bytes(bytes, received))
    return -L4_EINVAL;
  const unsigned n = bytes[1];
  // The count byte is checked against what arrived, header included: a 5-byte message may claim at
  // most 3 text bytes.
  if (bytes[0] != kOpWrite || n > kMaxLine || n + 2 > received)
    return -L4_EINVAL;
  std::string line(reinterpret_cast<const char *>(bytes + 2), n);
  void (*sink)(const std::string &, void *) = nullptr;
  void *ctx = nullptr;
  {
    // Both vectors grow under one lock, so entry i of each describes the same message.
    std::lock_guard<std::mutex> hold(_lock);
    _lines.push_back(line);
    _words.push_back(l4_msgtag_words(ios.tag()));
    sink = _sink;
    ctx = _sink_ctx;
  }
  // The sink runs after the lock is released, on copies taken under it, so it can call lines() or
  // words() without deadlocking on the non-recursive mutex.
  if (sink != nullptr)
    sink(line, ctx);
  return 0;
}

// Returns a copy, which later messages don't change.
std::vector<std::string> Tz_log_server::lines() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _lines;
}

std::vector<unsigned> Tz_log_server::words() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _words;
}

void Tz_log_server::set_sink(void (*sink)(const std::string &, void *), void *ctx) {
  std::lock_guard<std::mutex> hold(_lock);
  _sink = sink;
  _sink_ctx = ctx;
}

} // namespace standins
