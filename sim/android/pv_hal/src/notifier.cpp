/*
 * Builds the records handed to the daemon's hooks and delivers them from one thread. A factory
 * fills a zeroed record and tags it with the hook it belongs to; post() queues it under _mu, and
 * run() takes it from the front and calls that hook with the lock released. stop() sets _stopping,
 * after which post() drops what it is given while run() empties the queue before it returns.
 */
#include "notifier.h"

#include <algorithm>
#include <cstring>

namespace pvhal {

Message::Message(Hook hook, int32_t type, size_t trailing) : _hook(hook) {
  // Rounds the byte count up to whole 64-bit words, which also align the record: 20 bytes would
  // take (20 + 7) / 8 = 3 words. The zero fill leaves a field that no factory sets at 0.
  _record.assign((sizeof(pv_hal_msg) + trailing + 7) / 8, 0);
  record()->type = type;
}

Message Message::error(int32_t code) {
  Message m(Hook::Notify, PV_HAL_MSG_ERROR);
  m.record()->data.error.code = code;
  return m;
}

Message Message::acquired(int32_t info) {
  Message m(Hook::Notify, PV_HAL_MSG_ACQUIRED);
  m.record()->data.acquired.info = info;
  return m;
}

Message Message::enrolling(uint32_t gid, uint32_t fid, uint32_t remaining) {
  Message m(Hook::Notify, PV_HAL_MSG_ENROLLING);
  m.record()->data.enroll = {gid, fid, remaining};
  return m;
}

Message Message::removed(uint32_t gid, uint32_t fid) {
  Message m(Hook::Notify, PV_HAL_MSG_REMOVED);
  m.record()->data.removed = {gid, fid};
  return m;
}

Message Message::authenticated(uint32_t gid, uint32_t fid, std::span<const uint8_t> token) {
  Message m(Hook::Notify, PV_HAL_MSG_AUTHENTICATED);
  m.record()->data.authenticated.gid = gid;
  m.record()->data.authenticated.fid = fid;
  // A shorter token keeps the record's zero tail; a longer one is cut.
  std::memcpy(m.record()->data.authenticated.token, token.data(),
              std::min<size_t>(token.size(), PV_HAL_AUTH_TOKEN_SIZE));
  return m;
}

Message Message::enumerating(uint32_t gid, uint32_t fid, uint32_t remaining) {
  Message m(Hook::Notify, PV_HAL_MSG_ENUMERATING);
  m.record()->data.enumerated = {gid, fid, remaining};
  return m;
}

Message Message::test_result(uint32_t cmd_id, std::span<const uint8_t> result) {
  Message m(Hook::TestNotify, PV_HAL_MSG_TEST_RESULT);
  m._bytes.assign(result.begin(), result.end());
  m.record()->data.test.cmd_id = cmd_id;
  // The record points into the message's own _bytes. A move hands over the vector's buffer, so the
  // pointer holds on the way through the queue; a copy would still point at the source's bytes.
  m.record()->data.test.result = m._bytes.data();
  m.record()->data.test.result_len = static_cast<uint32_t>(m._bytes.size());
  return m;
}

Message Message::dump(uint32_t cmd_id, std::span<const uint8_t> data) {
  Message m(Hook::DumpNotify, 0);
  m._bytes.assign(data.begin(), data.end());
  m._dump.cmd_id = cmd_id;
  m._dump.data = m._bytes.data();
  m._dump.data_len = static_cast<uint32_t>(m._bytes.size());
  return m;
}

Message Message::fido(uint32_t fid, std::span<const uint8_t> data) {
  // The data bytes follow the record's first 16 bytes.
  const size_t trailing = data.size() > sizeof(pv_hal_msg) - 16 ? data.size() - (sizeof(pv_hal_msg) - 16) : 0;
  // Just the bytes that do not fit behind byte 16 are added: data 8 bytes longer than that room
  // gives 8, shorter data gives 0.
  Message m(Hook::Notify, PV_HAL_MSG_FIDO_AUTHENTICATED, trailing);
  m.record()->data.fido = {fid, static_cast<uint32_t>(data.size())};
  std::memcpy(reinterpret_cast<uint8_t *>(m._record.data()) + 16, data.data(), data.size());
  return m;
}

// _thread is declared last, so the mutex, queue and flag exist before run() uses them.
Notifier::Notifier(const pv_hal_callbacks &hooks) : _hooks(hooks), _thread([this] { run(); }) {}

Notifier::~Notifier() { stop(); }

void Notifier::post(Message m) {
  std::lock_guard lock(_mu);
  if (_stopping)
    return;
  _queue.push_back(std::move(m));
  _cv.notify_one();
}

// Call it from another thread than the notifier's, which cannot join itself. A second call finds
// nothing to join.
void Notifier::stop() {
  {
    std::lock_guard lock(_mu);
    _stopping = true;
    _cv.notify_one();
  }
  if (_thread.joinable())
    _thread.join();
}

void Notifier::run() {
  std::unique_lock lock(_mu);
  for (;;) {
    _cv.wait(lock, [this] { return _stopping || !_queue.empty(); });
    // An empty queue here means stopping, as the wait ends for no other reason.
    if (_queue.empty())
      return;
    Message m = std::move(_queue.front());
    _queue.pop_front();
    // The hook runs unlocked so that post() is not held up, even when the hook itself leads to
    // one.
    lock.unlock();
    switch (m.hook()) {
    case Message::Hook::Notify:
      if (_hooks.notify)
        _hooks.notify(m.msg());
      break;
    case Message::Hook::TestNotify:
      if (_hooks.test_notify)
        _hooks.test_notify(m.msg());
      break;
    case Message::Hook::DumpNotify:
      if (_hooks.dump_notify)
        _hooks.dump_notify(m.dump_msg());
      break;
    }
    lock.lock();
  }
}

} // namespace pvhal
