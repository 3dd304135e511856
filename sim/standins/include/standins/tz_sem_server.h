// Stand-in for the semaphore service behind "TZ_sem": named counting
// semaphores, create-or-open by name, non-blocking waits, a request log.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <l4host/l4.h>

namespace standins {

class Tz_sem_server : public L4::Server_object {
public:
  static constexpr uint32_t kBusy = 1;
  static constexpr uint32_t kUnknown = 3;
  static constexpr unsigned kMaxName = 236;

  struct Request {
    int64_t time_us; // on the monotonic clock
    uint32_t op;
    uint32_t id;
    int32_t result;
  };

  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  std::vector<Request> log() const;

private:
  struct Sem {
    std::string name;
    uint32_t available;
    uint32_t max;
  };
  int create(L4::Ipc::Iostream &ios);
  void record(uint32_t op, uint32_t id, int32_t result);

  mutable std::mutex _lock;
  std::map<uint32_t, Sem> _sems;
  uint32_t _next_id = 1;
  std::vector<Request> _log;
};

} // namespace standins
