// Stand-ins for the secure time service behind "time_client" (a device with
// per-session gates) and for the gate's "TZ_reetime" service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <l4host/l4.h>

namespace standins {

// One client connection of the time device.
class Time_session : public L4::Server_object {
public:
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  std::atomic<unsigned> requests{0};
};

// The device object: word 0 = 0 opens (reply 0 + the session gate), 2 closes.
class Time_device : public L4::Server_object {
public:
  explicit Time_device(L4Re::Util::Object_registry *registry) : _registry(registry) {}
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

  unsigned opens() const { return _opens; }
  unsigned closes() const { return _closes; }

private:
  L4Re::Util::Object_registry *_registry;
  std::mutex _lock;
  std::vector<std::unique_ptr<Time_session>> _sessions;
  std::atomic<unsigned> _opens{0};
  std::atomic<unsigned> _closes{0};
};

// Empty call -> {seconds, microseconds}; a fixed value when one is set.
class Ree_time_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  void set_fixed(uint32_t seconds, uint32_t micros) {
    _fixed = true;
    _seconds = seconds;
    _micros = micros;
  }

private:
  bool _fixed = false;
  uint32_t _seconds = 0;
  uint32_t _micros = 0;
};

} // namespace standins
