// The HAL's messages to the daemon, delivered in order from a thread of the
// HAL's own: a command that reports through a hook (an enumeration, a
// removal, a refused enrolment) never calls back into the daemon from inside
// the daemon's own call, and no hook runs once stop() has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <pv_hal.h>

namespace pvhal {

// One message, owning the bytes its record points to.
class Message {
public:
  enum class Hook { Notify, TestNotify, DumpNotify };
  static Message error(int32_t code);
  static Message acquired(int32_t info);
  static Message enrolling(uint32_t gid, uint32_t fid, uint32_t remaining);
  static Message removed(uint32_t gid, uint32_t fid);
  static Message authenticated(uint32_t gid, uint32_t fid, std::span<const uint8_t> token);
  static Message enumerating(uint32_t gid, uint32_t fid, uint32_t remaining);
  static Message test_result(uint32_t cmd_id, std::span<const uint8_t> result);
  static Message dump(uint32_t cmd_id, std::span<const uint8_t> data);
  static Message fido(uint32_t fid, std::span<const uint8_t> data);

  Hook hook() const { return _hook; }
  const pv_hal_msg *msg() const { return reinterpret_cast<const pv_hal_msg *>(_record.data()); }
  const pv_hal_dump_msg *dump_msg() const { return &_dump; }
  int32_t type() const { return msg()->type; }

private:
  explicit Message(Hook hook, int32_t type, size_t trailing = 0);
  pv_hal_msg *record() { return reinterpret_cast<pv_hal_msg *>(_record.data()); }
  Hook _hook;
  std::vector<uint64_t> _record; // a pv_hal_msg and, for FIDO, its data bytes after byte 16
  std::vector<uint8_t> _bytes;   // what a test result or a dump points to
  pv_hal_dump_msg _dump{};
};

class Notifier {
public:
  explicit Notifier(const pv_hal_callbacks &hooks);
  ~Notifier();
  void post(Message m);
  // Delivers what was posted before, then ends the thread.
  void stop();

private:
  void run();
  pv_hal_callbacks _hooks;
  std::mutex _mu;
  std::condition_variable _cv;
  std::deque<Message> _queue;
  bool _stopping = false;
  std::thread _thread;
};

} // namespace pvhal
