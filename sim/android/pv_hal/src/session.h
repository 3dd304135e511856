// One open HAL: the link to the phone, the event thread on the sensor's
// interrupt line, the message thread, and what the HAL remembers between
// commands (the group, the screen state).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pv_hal.h>

#include "notifier.h"
#include "phone_link.h"

namespace pvhal {

struct Finger {
  uint32_t gid;
  uint32_t fid;
};

class Session {
public:
  // DETECT_SENSOR, INIT (with the OTP copy kept in otp_file), INIT_FINISHED,
  // then the threads. Null with the failing result in `result`.
  static std::unique_ptr<Session> open(pv_hal_callbacks *record, const std::filesystem::path &data_dir,
                                       uint32_t &result);
  ~Session();
  // Stops both threads: no hook runs once it returns; later messages are dropped.
  void shutdown();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  pv_hal_callbacks *record() const { return _record; }

  // A main command with `payload_bytes` of payload, filled by `fill`; its
  // reply (nullopt when it did not come back).
  std::optional<teesim::fp::Reply> main_command(uint32_t id, size_t payload_bytes,
                                                const std::function<void(teesim::fp::Request &)> &fill = {});
  // The same, answering the result word.
  uint32_t main_result(uint32_t id, size_t payload_bytes, const std::function<void(teesim::fp::Request &)> &fill = {});
  std::optional<teesim::fp::Reply> exchange(const teesim::fp::Request &r) { return _link->exchange(r); }
  void post(Message m) { _notifier->post(std::move(m)); }

  // The fingers the application lists (user command 103), at most 10.
  std::optional<std::vector<Finger>> fingers();

  void set_group(uint32_t gid) { _gid = gid; }
  uint32_t group() const { return _gid; }
  void set_screen(bool on) { _screen_on = on; }
  bool screen_on() const { return _screen_on; }

private:
  Session(pv_hal_callbacks *record, std::unique_ptr<PhoneLink> link);
  void event_loop();
  // One interrupt: the IRQ command (repeated while the application pauses
  // the sequence), turned into messages.
  void on_interrupt();

  pv_hal_callbacks *_record;
  std::unique_ptr<PhoneLink> _link;
  std::unique_ptr<Notifier> _notifier;
  std::atomic<uint32_t> _gid{0};
  std::atomic<bool> _screen_on{true};
  std::atomic<bool> _stop{false};
  std::thread _events;
};

// The data directory's socket and the HAL's OTP copy.
std::filesystem::path socket_path(const std::filesystem::path &data_dir);
std::filesystem::path otp_path(const std::filesystem::path &data_dir);

} // namespace pvhal
