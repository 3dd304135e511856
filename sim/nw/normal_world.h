// The simulated normal-world TEE driver: answers the gate's secure monitor
// calls, shares the boot buffers, sends fast calls and wake-ups, runs the
// notification queues, places driver requests and serves files, time and
// the log ring.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nw/clock.h"
#include "nw/file_service.h"
#include "nw/log_reader.h"
#include "nw/nq_ring.h"
#include "nw/phys_memory.h"
#include "nw/rpmb_device.h"
#include "nw/sandbox_fs.h"
#include "nw/shared_arena.h"

namespace nwsim {

// Raises a secure-world interrupt (280, 286 or 279). Must not block, and
// may run the secure side's handler on another thread only.
class InterruptSink {
 public:
  virtual ~InterruptSink() = default;
  virtual void raise(uint32_t irq) = 0;
};

// Answer to one secure monitor call: the reply label (>= 0 success) and the
// reply words 4 and 5.
struct SmcReply {
  int32_t label = 0;
  uint32_t word4 = 0;
  uint32_t word5 = 0;
};

struct Region {
  uint64_t phys = 0;
  uint32_t size = 0;
};

// Where the normal world places what it shares (page-aligned, no overlap).
struct Layout {
  Region key{0x80000000, 0x1000};
  Region param{0x80001000, 0x1000};
  Region drvparam{0x80002000, 0x1000};
  Region backward{0x80003000, 0x1000};
  Region log{0x80004000, 0x40000};
  Region n2t{0x80044000, 0x1000};
  Region t2n{0x80045000, 0x1000};
  Region sysctrl{0x80046000, 0x1000};
  Region svc8{0x80100000, 0x100000};
  Region svc7{0x80200000, 0x1000};
  Region drv100{0x80300000, 0x100000};
  Region drv120{0x80400000, 0x1000};
  Region drv101{0x80500000, 0x100000};
  Region clients{0x80600000, 0x200000};  // request blocks and buffers of clients
  // The whole arena the layout needs: [0x80000000, 0x80800000).
  static constexpr uint64_t kArenaBase = 0x80000000;
  static constexpr uint64_t kArenaSize = 0x00800000;

  // The same layout moved to an arena of kArenaSize bytes at `base`
  // (page-aligned, so that it fits wherever the host's RAM hands it out).
  static Layout at(uint64_t base) {
    Layout l;
    for (Region* r : {&l.key, &l.param, &l.drvparam, &l.backward, &l.log, &l.n2t, &l.t2n,
                      &l.sysctrl, &l.svc8, &l.svc7, &l.drv100, &l.drv120, &l.drv101, &l.clients})
      r->phys = r->phys - kArenaBase + base;
    return l;
  }
};

struct Timeouts {
  std::chrono::milliseconds fast_call{5000};
  std::chrono::milliseconds boot_ok{31000};  // 0.2 s + six loading rounds of 5 s
  std::chrono::milliseconds nq{5000};
  std::chrono::milliseconds driver{60000};
  // A wake-up gets no answer: PARAMETER_BUFFER stays untouched this long
  // after one so that the gate reads it before anything else is written.
  std::chrono::milliseconds wake_grace{50};
};

struct NwEvent {
  enum class Kind {
    Smc,                // id = function id
    FastCall,           // id = command, value = result
    WakeUp,             // id = code
    BootComplete,       // T_ACK_N_BOOT_OK after a clean driver start
    BootFailed,         // text = reason
    SecureWorldFailed,  // T_NOTIFY_N_ERR
    OsForeground,
    OsBackstage,
    ServiceCall,        // id = service id, value = result
    DriverDone,         // id = driver id, value = reply length
    NqDone,             // id = block phys (low 32 bits)
    LogLine,            // text = the line
    Refused,            // something from the secure world was refused; text says what
  };
  Kind kind;
  uint32_t id = 0;
  int32_t value = 0;
  std::string text;
};
using EventSink = std::function<void(const NwEvent&)>;

enum class NwStatus { Ok, NotReady, Busy, Timeout, Refused, BadReply, Stopped };
const char* to_string(NwStatus s);

struct FastCallResult {
  NwStatus status = NwStatus::NotReady;
  int32_t result = 0;  // word 4 of the reply
};

// driver_request's reply_bytes for a driver whose reply length word counts
// the bytes it wrote (the keymaster's).
inline constexpr size_t kReplyAsAnnounced = static_cast<size_t>(-1);

struct DriverReply {
  NwStatus status = NwStatus::NotReady;
  uint32_t length = 0;        // DRIVER_PARAMETER_BUFFER word 1 after the request
  std::vector<uint8_t> data;  // the start of the driver buffer
  std::string note;           // why a request was not answered (Stopped: what stopped the phone)
};

struct NqReply {
  NwStatus status = NwStatus::NotReady;
  NqEntry entry;  // the response entry from T2N
};

enum class BootOutcome { Complete, Failed, Timeout };

struct BootReport {
  std::vector<uint32_t> smc_ids;  // in order of arrival (the first 4096)
  std::vector<std::pair<uint32_t, int32_t>> fast_calls;  // command, result
  bool nt_os_booted = false;      // T_BOOT_NT_OS seen
  bool boot_ok = false;           // T_ACK_N_BOOT_OK seen
  bool secure_world_failed = false;  // T_NOTIFY_N_ERR seen
  bool driver_start_done = false;    // the driver start after T_BOOT_NT_OS has ended
  bool foreground = false;
  std::string failure;
};

struct NormalWorldConfig {
  std::filesystem::path data_dir;  // "fs/" sandbox and "rpmb.img" below it
  Layout layout;
  Timeouts timeouts;
  std::chrono::milliseconds log_poll_interval{20};  // 0: no log thread, poll_log() only
  // How long a driver request's caller stays awake for the answer before it
  // sleeps (0: it sleeps at once). The phone's processor is in the secure
  // world for the whole request; here the answer then need not wait for
  // the caller's wake-up. It yields to whatever else is runnable meanwhile.
  std::chrono::microseconds driver_awake{1000};
  // How long the service thread stays awake for the gate's next file or
  // time call after answering one (0: it sleeps at once). A gatekeeper
  // verify or a libsecvfs transfer makes its calls in series, each soon
  // after the last; the next then need not wait for the thread's wake-up.
  // It yields to whatever else is runnable meanwhile.
  std::chrono::microseconds service_awake{500};
  bool register_sys_ctrl = true;
  uint32_t rpmb_blocks = RpmbDevice::kDefaultBlocks;
  // Directories made in the sandbox at start (the storage spaces' roots).
  std::vector<std::string> sandbox_dirs = {"data/kvb/system", "data/kvb/tee_00", "data/kvb/tee_01",
                                           "data/kvb/tee_02", "data/kvb/tee_03", "data/kvb/tee_04",
                                           "data/kvb/tee_05", "data/kvb/tee_06"};
  std::shared_ptr<Clock> clock;  // null: the host's real-time clock
  // Fills key id 1..14 of the key page; null: random bytes each boot.
  std::function<void(uint32_t id, std::span<uint8_t> key)> key_source;
};

class NormalWorld {
 public:
  // Prepares the shared memory (zeroed regions, key page, log ring header)
  // and opens the data directory. Throws on a bad layout or data directory.
  NormalWorld(PhysMemory& mem, InterruptSink& irq, NormalWorldConfig config, EventSink events = {});
  ~NormalWorld();
  NormalWorld(const NormalWorld&) = delete;
  NormalWorld& operator=(const NormalWorld&) = delete;

  // One secure monitor call from the gate (words: the call's message words,
  // word 3 = 7 for a time call). Never blocks on a later gate action.
  SmcReply on_smc(uint32_t function_id, std::span<const uint32_t> words = {});

  BootReport boot_report() const;
  // Waits until the driver start after T_BOOT_NT_OS has ended.
  BootOutcome wait_boot(std::chrono::milliseconds timeout);

  // One fast call (after T_BOOT_NT_OS): commands and arguments as given.
  FastCallResult fast_call(uint32_t command, std::array<uint32_t, 4> args);
  NwStatus wake_up(uint32_t code);

  // A driver request (ids 100, 101, 120, after their fast call 70): the
  // request goes to the start of the driver buffer and `length_word` to
  // DRIVER_PARAMETER_BUFFER word 1; the reply holds the first
  // `reply_bytes` bytes of the buffer (at most its size; kReplyAsAnnounced:
  // as many as the reply's length word announces). An empty request
  // is refused. Each request is tagged: one that times out is abandoned,
  // and until the secure side completes it (a late completion is discarded
  // and logged) the buffers stay the secure side's and a new request waits,
  // at most its own time-out, then is answered Busy. The driver buffer is
  // cleared after every request.
  DriverReply driver_request(uint32_t driver_id, std::span<const uint8_t> request,
                             uint32_t length_word, size_t reply_bytes);

  // Ends driver service: the request in flight is abandoned, it and every
  // later one are answered Stopped with `reason` in their note.
  void halt_driver(const std::string& reason);

  // Memory for client requests, and one client request through the queues:
  // the N2T entry {1, size, block phys, cookie} and its T2N answer.
  SharedBlock alloc_shared(size_t size) { return _arena.allocate(size); }
  NqReply nq_request(const SharedBlock& block, uint32_t size, std::array<uint32_t, 5> cookie = {});

  // Reads new lines from the log ring (also sent as LogLine events). When it
  // returns, every line written before the call has been sent, by this call
  // or by the log thread's. The event handler must not poll the log itself.
  std::vector<std::string> poll_log();

  // The next service completion writes this value to BACKWARD_BUFFER word 0
  // instead of the service id (a failed call).
  void inject_completion(int32_t value);

  RpmbDevice& rpmb() { return *_rpmb; }
  const Layout& layout() const { return _cfg.layout; }

 private:
  void prepare_memory();
  void run_driver_start();
  void serve_services();
  void poll_log_loop();
  void notify_every_waiter();
  void emit(const NwEvent& e) const;
  void emit_all(std::vector<NwEvent>& events) const;
  void write_wake_up(uint32_t code);
  void drain_t2n_locked(std::vector<NwEvent>& events);
  void note_registration_locked(uint32_t cmd, const std::array<uint32_t, 4>& args);
  PhysRegion* driver_region(uint32_t id);

  PhysMemory& _mem;
  InterruptSink& _irq;
  NormalWorldConfig _cfg;
  EventSink _events;
  std::shared_ptr<Clock> _clock;

  PhysRegion _key, _param, _drvparam, _backward, _log, _n2t_region, _t2n_region, _sysctrl;
  PhysRegion _svc8, _svc7, _drv100, _drv101, _drv120;
  SharedArena _arena;
  std::unique_ptr<RpmbDevice> _rpmb;
  std::unique_ptr<SandboxFs> _fs;
  std::unique_ptr<FileService> _files;

  std::mutex _log_mu;
  LogRingReader _log_reader;
  uint32_t _last_bad_log_position = UINT32_MAX;

  std::mutex _param_mu;  // one user of PARAMETER_BUFFER at a time
  std::mutex _drv_mu;    // one driver request at a time

  mutable std::mutex _mu;  // everything below
  // Each waiter that runs during requests has its own condition, so that a
  // monitor call wakes only the thread it concerns: _drv_cv the driver
  // caller, _svc_cv the service thread, _log_cv the log poll (the stop
  // only); _cv every other wait. All four wake at the stop.
  std::condition_variable _cv, _drv_cv, _svc_cv, _log_cv;
  bool _stopping = false;
  BootReport _boot;
  uint32_t _init_fc_buf_count = 0;
  bool _start_requested = false;
  // What the gate has taken (fast calls answered 0 for the layout's regions).
  bool _rings_ready = false;
  bool _svc8_ready = false, _svc7_ready = false;
  bool _drv100_ready = false, _drv101_ready = false, _drv120_ready = false;
  NqRing _n2t, _t2n;
  // The fast call in flight.
  bool _fc_pending = false, _fc_done = false, _fc_bad = false;
  uint32_t _fc_cmd = 0;
  int32_t _fc_result = 0;
  // The queue request in flight.
  std::optional<NqEntry> _nq_pending;
  bool _nq_got = false, _nq_acked = false;
  // Driver requests: the tag of the one the secure side owns the buffers
  // for (0: none), and of the one still waiting for it (0: abandoned).
  uint64_t _drv_next_tag = 1;
  uint64_t _drv_owner = 0, _drv_waiting = 0;
  uint32_t _drv_owner_id = 0;
  // Set under the lock; the caller's wait awake also reads it without.
  std::atomic<bool> _drv_done{false};
  bool _drv_halted = false;
  std::string _drv_halt_reason;
  // Outward service calls waiting for the service thread.
  std::deque<int32_t> _service_queue;
  // Grows with every queued call and at the stop: what the awake service
  // thread watches, without _mu.
  std::atomic<uint64_t> _service_wakes{0};
  std::optional<int32_t> _completion_override;

  std::thread _start_thread, _service_thread, _log_thread;
};

}  // namespace nwsim
