// The normal world against a tiny fake secure side that plays the gate's
// part of the protocol: boot handshake, fast calls, queues, driver
// requests, outward file and time calls and the log ring.
#include "nw/normal_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "nw/abi.h"
#include "test_support.h"

namespace nwsim {
namespace {

using namespace std::chrono_literals;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void put_le32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = v >> (8 * i); }

// The gate's side, written from the protocol, with its own byte packing.
class FakeSecure : public InterruptSink {
 public:
  // _worker is the last member, so the mutex, the condition variable and the pending set exist
  // before the thread starts to run. The handlers use _nw, so attach() must come before the boot.
  explicit FakeSecure(PhysMemory& mem) : _mem(mem), _worker([this] { run(); }) {}
  ~FakeSecure() override {
    {
      // The flag is set under the lock, so the worker cannot miss it between testing and going to
      // sleep. The join is needed because a thread still joinable at destruction would end the
      // process.
      std::lock_guard l(_mu);
      _stop = true;
    }
    _cv.notify_all();
    _worker.join();
  }
  void attach(NormalWorld* nw) { _nw = nw; }

  // Interrupt objects latch: raises before the handler runs coalesce.
  void raise(uint32_t irq) override {
    {
      std::lock_guard l(_mu);
      _pending.insert(irq);
    }
    _cv.notify_all();
  }

  // Knobs.
  std::atomic<uint32_t> refuse_fast_call{0};  // that command answers -1
  std::atomic<bool> ignore_fast_calls{false};
  std::atomic<bool> send_boot_ok{true};
  std::atomic<bool> tamper_queue{false};
  std::atomic<bool> drop_queue{false};  // no listener took the request
  std::atomic<bool> ack_driver{true};
  std::atomic<uint32_t> driver_reply_length{0};  // nonzero: word 1 of the reply

  // The main thread's start-up, steps 4-17 as far as the normal world sees.
  void boot(bool fail_before_boot = false) {
    auto r = _nw->on_smc(T_GET_BOOT_PARAMS);
    key = r.word4;
    r = _nw->on_smc(T_ACK_N_KERNEL_OK);
    param = r.word4;
    drvparam = r.word5;
    // This call is made twice; the answer to the first carries the two addresses, the second
    // answer is dropped.
    r = _nw->on_smc(T_ACK_N_INIT_FC_BUF);
    backward = r.word4;
    log = r.word5;
    _nw->on_smc(T_ACK_N_INIT_FC_BUF);
    if (fail_before_boot) {
      _nw->on_smc(T_NOTIFY_N_ERR);
      return;
    }
    _nw->on_smc(T_BOOT_NT_OS);
  }

  // An outward file call as the gate's VESK_vfs_call makes it.
  int32_t vfs(uint32_t op, std::initializer_list<uint32_t> args, const std::string& data = {}) {
    // svc8 is filled in by a fast call during boot, so a file call needs a finished boot. The span
    // covers the 4096-byte header and the data.
    uint8_t* b = bytes(svc8, 0x1000 + data.size());
    put_le32(b, op);
    // The total length as the gate announces it.
    const bool header_only = op == kNwRead || op == kNwClose || op == kNwFtruncate || op == kNwLseek;
    put_le32(b + 4, header_only ? 20u : op == kNwIoctl ? 0x1200u : static_cast<uint32_t>(0x1000 + data.size()));
    uint32_t off = 8;
    for (uint32_t a : args) put_le32(b + (off += 4) - 4, a);
    std::memcpy(b + 0x1000, data.data(), data.size());
    // INT32_MIN stands for no completion within the wait and is no errno value, so tests can tell
    // it from an answer. An answer is read from word 0, where the opcode was.
    if (!outward(8, {0, 0, T_INVOKE_N_SERVICE})) return INT32_MIN;
    return static_cast<int32_t>(le32(b));
  }
  std::pair<uint32_t, uint32_t> time() {
    if (!outward(7, {0, 0, T_INVOKE_N_SERVICE, kTimeCallWord3})) return {0, 0};
    const uint8_t* b = bytes(svc7, 8);
    return {le32(b), le32(b + 4)};
  }
  int32_t last_completion() {
    std::lock_guard l(_mu);
    return _completions.empty() ? INT32_MIN : _completions.back();
  }

  // TZ_log's ring writer.
  void write_log(const std::string& line) {
    uint8_t* ring = bytes(log, 0x40000);
    // The 16-byte header counts in the size word, so a 0x40000-byte ring holds 262128 bytes of
    // text.
    const uint32_t cap = std::min<uint32_t>(le32(ring + 4), 0x40000) - 16;
    uint32_t pos = le32(ring + 8);
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(line.size()), cap);
    const uint32_t free = cap - pos;
    // Strictly less: a line that exactly fills the space takes the other branch, copies 0 bytes to
    // the start and leaves the position at 0, so it stays below cap.
    if (n < free) {
      std::memcpy(ring + 16 + pos, line.data(), n);
      pos += n;
    } else {
      std::memcpy(ring + 16 + pos, line.data(), free);
      std::memcpy(ring + 16, line.data() + free, n - free);
      pos = n - free;
    }
    put_le32(ring + 8, pos);
  }

  uint8_t* bytes(uint64_t phys, size_t n) {
    auto s = _mem.span(phys, n);
    // A short span means the range is not wholly inside the normal world's memory. The throw stops
    // a test; on the worker thread, where nothing catches it, it ends the process.
    if (s.size() != n) throw std::out_of_range("fake secure side: address not shared");
    return s.data();
  }

  std::vector<std::pair<uint32_t, uint32_t>> fast_calls() {
    std::lock_guard l(_mu);
    return _fast_calls;
  }
  std::vector<uint32_t> wake_ups() {
    std::lock_guard l(_mu);
    return _wake_ups;
  }

  uint64_t key = 0, param = 0, drvparam = 0, backward = 0, log = 0;
  uint64_t n2t = 0, t2n = 0, svc8 = 0, svc7 = 0;
  std::map<uint32_t, uint64_t> drivers;

 private:
  bool outward(int32_t id, std::vector<uint32_t> words) {
    put_le32(bytes(backward, 4), static_cast<uint32_t>(id));
    size_t before;
    {
      std::lock_guard l(_mu);
      // Counted before the SMC, because the completion may arrive on the worker before the wait
      // begins; a count that has already grown ends the wait at once.
      before = _completions.size();
    }
    _nw->on_smc(words[2], words);
    std::unique_lock l(_mu);
    return _cv.wait_for(l, 5s, [&] { return _completions.size() > before; });
  }

  void run() {
    std::unique_lock l(_mu);
    for (;;) {
      _cv.wait(l, [&] { return _stop || !_pending.empty(); });
      if (_stop) return;
      // Takes the whole set in one step and handles it unlocked: the handlers lock _mu themselves
      // and call into the normal world, which may raise() again, and the mutex is not recursive.
      // An interrupt raised meanwhile waits for the next round.
      const std::set<uint32_t> irqs = std::exchange(_pending, {});
      l.unlock();
      for (uint32_t irq : irqs) {
        if (irq == kIrqFastCall) on_param();
        if (irq == kIrqDriverRequest) on_driver();
        if (irq == kIrqServiceDone) {
          const auto id = static_cast<int32_t>(le32(bytes(backward, 4)));
          std::lock_guard g(_mu);
          _completions.push_back(id);
        }
      }
      _cv.notify_all();
      l.lock();
    }
  }

  void on_param() {
    uint8_t* p = bytes(param, 32);
    // Word 0 marks a request as present; the normal world clears it after a reply, so a zero here
    // means there is nothing to do.
    if (le32(p) == 0) return;
    const uint32_t type = le32(p + 4), cmd = le32(p + 8);
    if (type == kTypeWakeUp) {
      {
        std::lock_guard l(_mu);
        _wake_ups.push_back(cmd);
      }
      if (cmd == kWakeLoader && send_boot_ok) _nw->on_smc(T_ACK_N_BOOT_OK);
      if (cmd == kWakeQueue) serve_queue();
      return;
    }
    if (type != kTypeFastCall || ignore_fast_calls) return;
    // Copied out now because the reply writes its result to offset 16, over a0.
    const uint32_t a0 = le32(p + 16), a1 = le32(p + 20), a2 = le32(p + 24), a3 = le32(p + 28);
    {
      std::lock_guard l(_mu);
      _fast_calls.emplace_back(cmd, a0);
    }
    int32_t result = 0;
    if (cmd == kFcInitNq) {
      n2t = a0;
      t2n = a2;
      // Empties both rings: get 0, put 0 and the capacity in entries after the 32-byte header,
      // (4096 - 32) / 32 = 127 for a page-sized queue.
      for (auto [at, size] : {std::pair{n2t, a1}, std::pair{t2n, a3}}) {
        uint8_t* h = bytes(at, 32);
        put_le32(h, 0);
        put_le32(h + 4, 0);
        put_le32(h + 8, (size - 32) / 32);
      }
    } else if (cmd == kFcInitService) {
      const uint32_t limit = a0 == 8 ? 0x100000 : 0x1000;
      if (a2 > limit) result = -1;
      else (a0 == 8 ? svc8 : svc7) = a1;
    } else if (cmd == kFcInitDriver) {
      // Other driver ids are ignored but still answered with 0, which is what the test for id 102
      // expects.
      if (a0 == 100 || a0 == 101 || a0 == 120) drivers[a0] = a1;
    } else if (cmd != kFcInitSysCtrl) {
      result = -1;
    }
    if (cmd == refuse_fast_call) result = -1;
    // The reply reuses the request's block: type 256, the command plus 1, a length of 4 and the
    // result. It must be complete before the SMC, which tells the normal world that it is there.
    put_le32(p + 4, 256);
    put_le32(p + 8, cmd + 1);
    put_le32(p + 12, 4);
    put_le32(p + 16, static_cast<uint32_t>(result));
    _nw->on_smc(T_ACK_N_FAST_CALL);
  }

  void serve_queue() {
    uint8_t* in = bytes(n2t, 0x1000);
    uint8_t* out = bytes(t2n, 0x1000);
    const uint32_t max_in = le32(in + 8), max_out = le32(out + 8);
    // One wake-up drains the queue: it runs until get meets put, which is read again each round so
    // that entries added meanwhile are served too.
    for (uint32_t get = le32(in); get != le32(in + 4); get = (get + 1) % max_in) {
      uint8_t entry[32];
      std::memcpy(entry, in + 32 + 32 * get, 32);
      // The entry is copied before get moves on, because after that the normal world may reuse the
      // slot.
      put_le32(in, (get + 1) % max_in);
      if (drop_queue) continue;  // no response, no acknowledgement
      uint8_t* block = bytes(le32(entry + 8), le32(entry + 4));
      put_le32(block + 0x40, 0);  // result of the request
      if (tamper_queue) put_le32(entry + 8, 0x80000000);
      const uint32_t put = le32(out + 4);
      // The answer is the request's entry echoed whole, which lets the sender match it by its
      // block address; a changed address breaks that match.
      std::memcpy(out + 32 + 32 * put, entry, 32);
      put_le32(out + 4, (put + 1) % max_out);
      uint8_t* p = bytes(param, 16);
      put_le32(p + 4, 512);
      put_le32(p + 8, 96);
      _nw->on_smc(T_ACK_N_NQ);
    }
  }

  void on_driver() {
    uint8_t* dp = bytes(drvparam, 8);
    const uint32_t id = le32(dp), len = le32(dp + 4);
    uint8_t* buf = bytes(drivers.at(id), len);
    // Inverting the bytes and counting one more makes the reply differ from the request in content
    // and length: a 5-byte request starting with 0x01 comes back starting with 0xFE, with length
    // 6.
    for (uint32_t i = 0; i < len; ++i) buf[i] ^= 0xFF;
    put_le32(dp + 4, driver_reply_length ? driver_reply_length.load() : len + 1);
    if (ack_driver) _nw->on_smc(T_ACK_N_INVOKE_DRV);
  }

  PhysMemory& _mem;
  NormalWorld* _nw = nullptr;
  std::mutex _mu;
  std::condition_variable _cv;
  bool _stop = false;
  std::set<uint32_t> _pending;
  std::vector<std::pair<uint32_t, uint32_t>> _fast_calls;
  std::vector<uint32_t> _wake_ups;
  std::vector<int32_t> _completions;
  std::thread _worker;
};

// One normal world on its own memory, data directory and fake gate.
struct Rig {
  test::TempDir dir;
  static constexpr uint64_t kBase = 0x40200000;  // a layout moved off its default place
  OwnedPhysMemory mem{kBase, Layout::kArenaSize};
  FakeSecure gate{mem};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ReeTime{1700000000, 123456});
  std::mutex events_mu;
  std::vector<NwEvent> events;
  // Runs on each event before it is kept (set before the normal world runs).
  std::function<void(const NwEvent&)> before_keeping;
  // Declared last and reset first, so the normal world stops while the gate, memory and event list
  // it uses still exist.
  std::unique_ptr<NormalWorld> nw;

  explicit Rig(std::chrono::milliseconds boot_ok = 2000ms, std::chrono::milliseconds log_poll = 0ms,
               std::chrono::microseconds service_awake = NormalWorldConfig{}.service_awake) {
    NormalWorldConfig cfg;
    cfg.service_awake = service_awake;
    cfg.data_dir = dir.path() / "data";
    cfg.layout = Layout::at(kBase);
    cfg.timeouts = {1000ms, boot_ok, 1000ms, 1000ms, 1ms};
    cfg.log_poll_interval = log_poll;
    cfg.clock = clock;
    cfg.rpmb_blocks = 64;
    // Fills each key with its own id, so a byte on the key page tells which key lies there.
    cfg.key_source = [](uint32_t id, std::span<uint8_t> k) { std::memset(k.data(), int(id), k.size()); };
    nw = std::make_unique<NormalWorld>(mem, gate, cfg, [this](const NwEvent& e) {
      // Runs before the lock is taken, so a hook that sleeps does not block saw(). Events can come
      // from several threads, hence the mutex.
      if (before_keeping) before_keeping(e);
      std::lock_guard l(events_mu);
      events.push_back(e);
    });
    gate.attach(nw.get());
  }
  ~Rig() { nw.reset(); }
  bool saw(NwEvent::Kind kind, const std::string& part = {}) {
    std::lock_guard l(events_mu);
    for (const auto& e : events)
      if (e.kind == kind && e.text.find(part) != std::string::npos) return true;
    return false;
  }
  void boot() {
    gate.boot();
    // A failed ASSERT leaves this helper but not the calling test, which then runs on with an
    // unfinished boot.
    ASSERT_EQ(nw->wait_boot(5s), BootOutcome::Complete) << nw->boot_report().failure;
  }
};

TEST(NwsimBoot, HandshakeFastCallsAndWakeUpInOrder) {
  Rig rig;
  rig.boot();
  const Layout& l = rig.nw->layout();
  EXPECT_EQ(rig.gate.key, l.key.phys);
  EXPECT_EQ(rig.gate.param, l.param.phys);
  EXPECT_EQ(rig.gate.drvparam, l.drvparam.phys);
  EXPECT_EQ(rig.gate.backward, l.backward.phys);
  EXPECT_EQ(rig.gate.log, l.log.phys);

  const BootReport rep = rig.nw->boot_report();
  // The five SMCs that the gate's boot() makes, then one acknowledgement for each of the seven
  // fast calls, and the boot acknowledgement last, after the loader's wake-up.
  std::vector<uint32_t> expected = {T_GET_BOOT_PARAMS, T_ACK_N_KERNEL_OK, T_ACK_N_INIT_FC_BUF,
                                    T_ACK_N_INIT_FC_BUF, T_BOOT_NT_OS};
  expected.insert(expected.end(), 7, T_ACK_N_FAST_CALL);
  expected.push_back(T_ACK_N_BOOT_OK);
  EXPECT_EQ(rep.smc_ids, expected);
  const std::vector<std::pair<uint32_t, uint32_t>> calls = {
      {64, uint32_t(l.n2t.phys)}, {66, 8}, {66, 7}, {68, uint32_t(l.sysctrl.phys)},
      {70, 100}, {70, 101}, {70, 120}};
  EXPECT_EQ(rig.gate.fast_calls(), calls);
  EXPECT_EQ(rig.gate.wake_ups(), std::vector<uint32_t>{kWakeLoader});
  EXPECT_TRUE(rep.boot_ok);
  EXPECT_TRUE(rig.saw(NwEvent::Kind::BootComplete));

  // The key page and the log header as the gate finds them.
  const uint8_t* key = rig.gate.bytes(rig.gate.key, 0x1000);
  EXPECT_EQ(0, std::memcmp(key + 0x200, "TBMC", 4));
  EXPECT_EQ(key[0x208], 1);
  // Ten keys of 32 bytes start at 0x208, so key 10 ends at 0x347 and key 11 begins at 0x348. Key
  // 12 runs up to 0x467 and key 14 up to 0x587, which makes 0x588 the first byte behind the keys.
  EXPECT_EQ(key[0x208 + 10 * 32 - 1], 10);
  EXPECT_EQ(key[0x348], 11);
  EXPECT_EQ(key[0x368 + 255], 12);
  EXPECT_EQ(key[0x568 + 31], 14);
  EXPECT_EQ(key[0x588], 0) << "nothing after key 14";
  const uint8_t* log = rig.gate.bytes(rig.gate.log, 16);
  EXPECT_EQ(le32(log + 4), 0x40000u);
  EXPECT_EQ(le32(log + 8), 0u);

  // An unknown call is answered, with a failure label.
  EXPECT_LT(rig.nw->on_smc(0x12345678).label, 0);
  EXPECT_TRUE(rig.saw(NwEvent::Kind::Refused, "unknown SMC"));
}

TEST(NwsimBoot, FailurePathsAreReported) {
  {
    Rig rig;
    rig.gate.refuse_fast_call = kFcInitService;
    rig.gate.boot();
    EXPECT_EQ(rig.nw->wait_boot(5s), BootOutcome::Failed);
    EXPECT_NE(rig.nw->boot_report().failure.find("fast call 66 (files) answered -1"),
              std::string::npos)
        << rig.nw->boot_report().failure;
    EXPECT_EQ(rig.gate.fast_calls().size(), 7u) << "a refused call does not stop the rest";
  }
  {
    Rig rig(200ms);
    rig.gate.send_boot_ok = false;
    rig.gate.boot();
    EXPECT_EQ(rig.nw->wait_boot(5s), BootOutcome::Failed);
    EXPECT_TRUE(rig.saw(NwEvent::Kind::BootFailed, "no T_ACK_N_BOOT_OK"));
  }
  {
    Rig rig;
    rig.gate.boot(/*fail_before_boot=*/true);
    EXPECT_EQ(rig.nw->wait_boot(5s), BootOutcome::Failed);
    EXPECT_TRUE(rig.nw->boot_report().secure_world_failed);
    EXPECT_TRUE(rig.gate.fast_calls().empty()) << "no fast call before T_BOOT_NT_OS";
    EXPECT_EQ(rig.nw->fast_call(64, {}).status, NwStatus::NotReady);
  }
}

TEST(NwsimCalls, FastCallsAfterBoot) {
  Rig rig;
  rig.boot();
  const Layout& l = rig.nw->layout();
  // One byte over the 1 MiB limit. Status tells whether a reply came, result what the gate said,
  // so a refusal is Ok with -1.
  auto r = rig.nw->fast_call(kFcInitService, {8, uint32_t(l.svc8.phys), 0x100001, 0});
  EXPECT_EQ(r.status, NwStatus::Ok);
  EXPECT_EQ(r.result, -1);
  r = rig.nw->fast_call(kFcInitDriver, {102, uint32_t(l.drv100.phys), 0x1000, 0});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(le32(rig.gate.bytes(rig.gate.param, 4)), 0u) << "word 0 cleared after the reply";
  rig.gate.ignore_fast_calls = true;
  EXPECT_EQ(rig.nw->fast_call(kFcInitSysCtrl, {uint32_t(l.sysctrl.phys), 0x1000, 0, 0}).status,
            NwStatus::Timeout);
  // Word 0 is cleared after a timeout too; left set, a later interrupt would make the gate answer
  // the abandoned call.
  EXPECT_EQ(le32(rig.gate.bytes(rig.gate.param, 4)), 0u);
}

TEST(NwsimCalls, DriverRequestsOneAtATime) {
  Rig rig;
  rig.boot();
  const std::vector<uint8_t> req = {1, 2, 3, 4, 5};
  for (uint32_t id : {kDriverFingerprint, kDriverKeymaster, kDriverGatekeeper}) {
    // Announces 5 bytes and asks for 8 back: five inverted ones and three zeros, beyond what the
    // gate touched.
    DriverReply r = rig.nw->driver_request(id, req, 5, 8);
    ASSERT_EQ(r.status, NwStatus::Ok) << id;
    EXPECT_EQ(r.length, 6u);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0, 0, 0}));
    EXPECT_EQ(le32(rig.gate.bytes(rig.gate.drvparam, 4)), id) << "driver id in word 0";
  }
  EXPECT_EQ(rig.nw->driver_request(kDriverGatekeeper, std::vector<uint8_t>(0x1001), 0, 0).status,
            NwStatus::Refused);
  EXPECT_EQ(rig.nw->driver_request(102, req, 5, 0).status, NwStatus::NotReady);
  rig.gate.driver_reply_length = 0x1001;
  EXPECT_EQ(rig.nw->driver_request(kDriverGatekeeper, req, 5, 16).status, NwStatus::BadReply);
  rig.gate.driver_reply_length = 0;
  rig.gate.ack_driver = false;
  EXPECT_EQ(rig.nw->driver_request(kDriverFingerprint, req, 5, 0).status, NwStatus::Timeout);
  // The request timed out, but its acknowledgement may still come. The first is put down to the
  // abandoned request, the second has nothing left to match.
  rig.nw->on_smc(T_ACK_N_INVOKE_DRV);  // late
  EXPECT_TRUE(rig.saw(NwEvent::Kind::Refused, "late completion of abandoned driver request"));
  rig.nw->on_smc(T_ACK_N_INVOKE_DRV);
  EXPECT_TRUE(rig.saw(NwEvent::Kind::Refused, "without a driver request"));
}

TEST(NwsimCalls, FileAndTimeServicesOverTheServiceBuffers) {
  Rig rig;
  rig.boot();
  auto& g = rig.gate;
  const std::string path = std::string("/data/kvb/tee_00/big") + '\0';
  const int32_t fd = g.vfs(kNwOpen, {0102, 0660}, path);
  ASSERT_GE(fd, 3);
  std::string data(1200000, '\0');
  // 251 does not divide 512000, so the pieces start at different points of the pattern (0, 211,
  // 171) and a swapped piece would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  for (size_t off = 0; off < data.size(); off += 512000) {
    const size_t n = std::min<size_t>(512000, data.size() - off);
    EXPECT_EQ(g.vfs(kNwWrite, {uint32_t(fd), uint32_t(n)}, data.substr(off, n)), int32_t(n));
  }
  EXPECT_EQ(g.vfs(kNwLseek, {uint32_t(fd), 0, 0}), 0);
  std::string back;
  for (int piece = 0; piece < 3; ++piece) {
    const int32_t n = g.vfs(kNwRead, {uint32_t(fd), 512000});
    ASSERT_GT(n, 0);
    back.append(reinterpret_cast<const char*>(g.bytes(g.svc8 + 0x1000, n)), n);
  }
  EXPECT_EQ(back.size(), 1200000u);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(g.vfs(kNwClose, {uint32_t(fd)}), 0);
  EXPECT_EQ(g.last_completion(), 8);
  EXPECT_EQ(std::filesystem::file_size(rig.dir.path() / "data/fs/data/kvb/tee_00/big"), 1200000u);
  EXPECT_EQ(g.vfs(kNwOpen, {0, 0}, std::string("/data/../../x") + '\0'), -EACCES);

  EXPECT_EQ(g.time(), (std::pair<uint32_t, uint32_t>{1700000000, 123456}));
  // 123456 + 1500000 = 1623456 microseconds, so one whole second carries over and 623456 remain.
  rig.clock->advance_us(1500000);
  EXPECT_EQ(g.time(), (std::pair<uint32_t, uint32_t>{1700000001, 623456}));
  EXPECT_EQ(g.last_completion(), 7);

  rig.nw->inject_completion(-5);
  // The call is still carried out, and -9 is -EBADF for the unopened descriptor; just the
  // completion id differs, -5 in place of 8.
  g.vfs(kNwClose, {99});
  EXPECT_EQ(g.last_completion(), -5);
  EXPECT_TRUE(rig.saw(NwEvent::Kind::ServiceCall, "file request 21 -> -9"));
}

// After answering a call the service thread stays awake for the next one a
// while, then sleeps: a call is answered in either state, and the stop does
// not wait for the awake time to run out.
TEST(NwsimCalls, ServiceCallsAreAnsweredWhileTheThreadIsAwakeAndAfterItSleeps) {
  auto rig = std::make_unique<Rig>(2000ms, 0ms, 50ms);
  rig->boot();
  uint32_t expected = 1700000000;
  // Pauses of 0 and 5 ms fall inside the 50 ms awake time, those of 120 ms outside it. The clock
  // moves on a second per call, so a repeated old answer would show.
  for (auto pause : {0ms, 0ms, 120ms, 5ms, 120ms}) {
    std::this_thread::sleep_for(pause);
    rig->clock->advance_us(1000000);
    ++expected;
    EXPECT_EQ(rig->gate.time(), (std::pair<uint32_t, uint32_t>{expected, 123456}));
  }
  // The stop can come at any moment after the answer, also before the
  // service thread has begun its awake wait: a few rounds.
  for (int round = 0; round < 5; ++round) {
    rig = std::make_unique<Rig>(2000ms, 0ms, 10s);
    rig->boot();
    EXPECT_EQ(rig->gate.time(), (std::pair<uint32_t, uint32_t>{1700000000, 123456}));
    const auto before = std::chrono::steady_clock::now();
    rig.reset();  // its service thread awake for another 10 s
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "round " << round;
  }
}

TEST(NwsimCalls, QueueRequestRoundTrip) {
  Rig rig;
  SharedBlock early = rig.nw->alloc_shared(68);
  EXPECT_EQ(rig.nw->nq_request(early, 68).status, NwStatus::NotReady);
  rig.boot();
  SharedBlock block = rig.nw->alloc_shared(68);
  ASSERT_TRUE(block.valid());
  block.region().store32(0, 7);
  // Preset to a nonzero value, so the 0 read later proves that the gate wrote its result into this
  // block.
  block.region().store32(0x40, 0xFFFFFFFF);
  NqReply r = rig.nw->nq_request(block, 68, {11, 12, 13, 14, 15});
  ASSERT_EQ(r.status, NwStatus::Ok);
  EXPECT_EQ(r.entry.words, (std::array<uint32_t, 8>{1, 68, uint32_t(block.phys()), 11, 12, 13, 14, 15}));
  EXPECT_EQ(block.region().load32(0x40), 0u);
  EXPECT_EQ(rig.nw->nq_request(block, 0x2000, {}).status, NwStatus::Refused) << "beyond the block";
  EXPECT_EQ(rig.nw->nq_request(SharedBlock(), 68, {}).status, NwStatus::Refused);

  // A request nobody takes is never answered; the next one still is.
  rig.gate.drop_queue = true;
  EXPECT_EQ(rig.nw->nq_request(block, 68, {}).status, NwStatus::Timeout);
  rig.gate.drop_queue = false;
  EXPECT_EQ(rig.nw->nq_request(block, 68, {}).status, NwStatus::Ok);

  // An answer naming another address is not taken.
  rig.gate.tamper_queue = true;
  EXPECT_EQ(rig.nw->nq_request(block, 68, {}).status, NwStatus::BadReply);
  EXPECT_TRUE(rig.saw(NwEvent::Kind::Refused, "unexpected T2N entry (block 0x80000000"));
}

// A poll that finds nothing new still returns only once the log thread has
// reported the lines it took from the ring just before.
TEST(NwsimCalls, APollReportsEveryLineWrittenBeforeIt) {
  Rig rig(2000ms, 5ms);
  const auto tester = std::this_thread::get_id();
  std::promise<void> taken;
  std::atomic<bool> once{false};
  rig.before_keeping = [&](const NwEvent& e) {
    // Passes over lines reported on the test's own thread. once is tested last, so those do not
    // use it up, and it keeps set_value from a second call, which would throw.
    if (e.kind != NwEvent::Kind::LogLine || std::this_thread::get_id() == tester || once.exchange(true)) return;
    taken.set_value();
    std::this_thread::sleep_for(300ms);  // the log thread is slow to report it
  };
  rig.boot();
  rig.gate.write_log("[I][server:1/main] late\n");
  // From here the line has left the ring but is not yet in events, as the hook is sleeping. The
  // poll has to wait for that report, or the check after it fails.
  ASSERT_EQ(taken.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(rig.nw->poll_log().empty());
  EXPECT_TRUE(rig.saw(NwEvent::Kind::LogLine, "late"));
}

TEST(NwsimCalls, LogRingLinesArriveWhole) {
  Rig rig;
  rig.boot();
  rig.gate.write_log("[I][server:1/main] first\n");
  EXPECT_EQ(rig.nw->poll_log(), std::vector<std::string>{"[I][server:1/main] first"});
  // Fill the ring up to 40 bytes before its end, then a 100-byte line wraps.
  const uint32_t cap = 0x40000 - 16;
  // The first line was 25 bytes with its newline. Polling after each write keeps the reader up
  // with the writer.
  uint32_t used = 25;
  while (cap - used - 40 > 4000) {
    rig.gate.write_log(std::string(3999, 'f') + "\n");
    used += 4000;
    ASSERT_EQ(rig.nw->poll_log().size(), 1u);
  }
  // After 65 lines of 4000 bytes used is 260025, so this one is 2063 bytes with its newline and
  // the position ends at cap - 40 = 262088.
  rig.gate.write_log(std::string(cap - used - 40 - 1, 'g') + "\n");
  ASSERT_EQ(rig.nw->poll_log().size(), 1u);
  const std::string line = "[E][vesk_call:2/x] " + std::string(80, 'w');
  // 100 bytes with the newline: 40 go before the end and 60 to the start, so the position reads
  // 60.
  rig.gate.write_log(line + "\n");
  EXPECT_EQ(le32(rig.gate.bytes(rig.gate.log, 12) + 8), 60u) << "the writer wrapped";
  auto lines = rig.nw->poll_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], line);
  EXPECT_TRUE(rig.saw(NwEvent::Kind::LogLine, "first"));
  // A position past the 0x40000-byte ring must not be followed: no lines come back and the event
  // says why.
  put_le32(rig.gate.bytes(rig.gate.log, 12) + 8, 0x50000);
  EXPECT_TRUE(rig.nw->poll_log().empty());
  EXPECT_TRUE(rig.saw(NwEvent::Kind::Refused, "outside the ring"));
}

TEST(NwsimCalls, LogThreadDeliversLines) {
  Rig rig(2000ms, 5ms);
  rig.boot();
  rig.gate.write_log("[W][service_log:3/f] polled\n");
  // Waits up to about 400 x 5 ms = 2 s and stops as soon as the line is reported.
  for (int i = 0; i < 400 && !rig.saw(NwEvent::Kind::LogLine, "polled"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rig.saw(NwEvent::Kind::LogLine, "[W][service_log:3/f] polled"));
}

}  // namespace
}  // namespace nwsim
