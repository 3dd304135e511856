// Stand-in for the gate's "TZ_log" service: records every line that arrives.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <l4host/l4.h>

namespace standins {

class Tz_log_server : public L4::Server_object {
public:
  static constexpr uint8_t kOpWrite = 0x51;
  static constexpr unsigned kMaxLine = 200;

  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

  // The text bytes of every accepted line, in arrival order.
  std::vector<std::string> lines() const;
  // Message words of each accepted line, in the same order.
  std::vector<unsigned> words() const;
  // Called with each accepted line (from the server thread).
  void set_sink(void (*sink)(const std::string &line, void *ctx), void *ctx);

private:
  mutable std::mutex _lock;
  std::vector<std::string> _lines;
  std::vector<unsigned> _words;
  void (*_sink)(const std::string &, void *) = nullptr;
  void *_sink_ctx = nullptr;
};

} // namespace standins
