// Stand-in for the gate's "TZ_msg" service: records agent notices.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <l4host/l4.h>

namespace standins {

class Tz_msg_server : public L4::Server_object {
public:
  static constexpr long kLabel = 4;
  struct Notice {
    uint32_t code;
    uint32_t value;
  };

  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  std::vector<Notice> notices() const;
  // Word 0 of every reply (0 unless a test says otherwise).
  void set_answer(uint32_t v) { _answer = v; }

private:
  mutable std::mutex _lock;
  std::vector<Notice> _notices;
  uint32_t _answer = 0;
};

} // namespace standins
