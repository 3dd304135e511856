// TZ_sem stand-in: operations 1 create, 2 signal, 3 wait, 4 delete.
#include "standins/tz_sem_server.h"

#include <chrono>

namespace standins {

namespace {
int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Takes no lock itself: callers must already hold _lock, which also keeps log entries in the order
// the operations took effect.
void Tz_sem_server::record(uint32_t op, uint32_t id, int32_t result) {
  _log.push_back(Request{now_us(), op, id, result});
}

int Tz_sem_server::create(L4::Ipc::Iostream &ios) {
  uint32_t first = 0, second = 0, n = 0;
  ios >> first >> second >> n;
  char name[kMaxName];
  // A bad name still counts as a delivered reply: id 0, then the error in the second word. Nothing
  // is logged.
  if (n == 0 || n > kMaxName || !ios.get_bytes(name, n)) {
    ios << static_cast<uint32_t>(0) << static_cast<uint32_t>(-L4_EINVAL);
    return 0;
  }
  const std::string key(name, n);
  std::lock_guard<std::mutex> hold(_lock);
  // Creating an existing name returns its id and ignores the new counts, so separate clients can
  // share one semaphore by name.
  for (const auto &[id, sem] : _sems) {
    if (sem.name == key) {
      record(1, id, 0);
      ios << id << static_cast<uint32_t>(0);
      return 0;
    }
  }
  const uint32_t id = _next_id++;
  // A maximum of 0 is raised to 1; otherwise every signal would be clamped to 0.
  _sems[id] = Sem{key, first, second > 0 ? second : 1};
  record(1, id, 0);
  ios << id << static_cast<uint32_t>(0);
  return 0;
}

int Tz_sem_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  if (l4_msgtag_label(ios.tag()) != 0)
    return -L4_EBADPROTO;
  if (l4_msgtag_words(ios.tag()) < 2)
    return -L4_EINVAL;
  uint32_t op = 0, id = 0, count = 0;
  ios >> op;
  // Branches off before _lock is taken, because create() locks it itself, and before id and count
  // are read, because its message is laid out differently.
  if (op == 1)
    return create(ios);
  ios >> id >> count;
  std::lock_guard<std::mutex> hold(_lock);
  auto it = _sems.find(id);
  int32_t result = 0;
  switch (op) {
  case 2: // signal
    if (it == _sems.end()) {
      result = -L4_EINVAL;
    } else {
      // Added in 64 bits so the sum can't wrap before clamping: with 3 available, a maximum of 5
      // and a count of 4, 7 becomes 5.
      const uint64_t sum = static_cast<uint64_t>(it->second.available) + count;
      it->second.available = sum > it->second.max ? it->second.max : static_cast<uint32_t>(sum);
    }
    break;
  case 3: // wait, never blocking
    // All or nothing: asking for 3 when 2 are available gives kBusy and leaves the 2. A count of 0
    // is also answered kBusy.
    if (it == _sems.end())
      result = static_cast<int32_t>(kUnknown);
    else if (it->second.available >= count && count > 0)
      it->second.available -= count;
    else
      result = static_cast<int32_t>(kBusy);
    break;
  case 4: // delete
    if (it == _sems.end())
      result = -L4_EINVAL;
    else
      _sems.erase(it);
    break;
  default:
    // Leaves before record(), so unknown operations don't appear in the log.
    return -L4_ENOSYS;
  }
  record(op, id, result);
  ios << static_cast<uint32_t>(result);
  return 0;
}

std::vector<Tz_sem_server::Request> Tz_sem_server::log() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _log;
}

} // namespace standins
