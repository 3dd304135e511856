/*
 * Plays the driver side of a conversation with a secure world through shared memory, interrupts
 * and monitor calls. A request writes its buffer, raises an interrupt and sleeps; on_smc() later
 * records the answer under _mu and wakes the sleeper. Separate threads run the driver start,
 * answer outward service calls and poll the log. _param_mu lets one user at a time have
 * PARAMETER_BUFFER and _drv_mu one driver request at a time; both are taken before _mu. Driver
 * requests and queue requests work only after the driver start has registered their buffers.
 */
#include "nw/normal_world.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "nw/abi.h"

namespace nwsim {

namespace {

// Bounds the record of a long run: later calls are still handled, just not listed in the boot
// report.
constexpr size_t kMaxRecordedSmcs = 4096;
constexpr size_t kMaxQueuedServiceCalls = 64;

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot
// truncate it.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Throws std::invalid_argument at the first rule a layout breaks. The constructor calls it before
// it binds the fixed regions, so the code behind it can rely on sizes and on regions not sharing
// bytes.
void validate_layout(const Layout& l) {
  struct Named { const char* name; Region r; };
  const Named all[] = {{"key", l.key},       {"param", l.param},     {"drvparam", l.drvparam},
                       {"backward", l.backward}, {"log", l.log},     {"n2t", l.n2t},
                       {"t2n", l.t2n},       {"sysctrl", l.sysctrl}, {"svc8", l.svc8},
                       {"svc7", l.svc7},     {"drv100", l.drv100},   {"drv120", l.drv120},
                       {"drv101", l.drv101}, {"clients", l.clients}};
  for (const auto& a : all) {
    // The 4 GiB limit matters because addresses are handed over in 32-bit words; a higher one
    // would be cut by the casts in on_smc() and run_driver_start().
    if (a.r.size == 0 || (a.r.phys & 0xFFF) != 0 || (a.r.size & 0xFFF) != 0 ||
        a.r.phys + a.r.size > 0x100000000ull)
      throw std::invalid_argument(std::string("layout: region ") + a.name +
                                  " must be page-aligned, non-empty and below 4 GiB");
    // Ranges are half open: a region ending at 0x2000 and one starting at 0x2000 touch without
    // overlapping.
    for (const auto& b : all)
      if (&a != &b && a.r.phys < b.r.phys + b.r.size && b.r.phys < a.r.phys + a.r.size)
        throw std::invalid_argument(std::string("layout: regions ") + a.name + " and " + b.name +
                                    " overlap");
  }
  // What the gate maps of each: one page for the fixed buffers, 256 KiB of
  // log, the queue window before SYS_CTRL, and the fast-call limits.
  if (l.key.size != 0x1000 || l.param.size != 0x1000 || l.drvparam.size != 0x1000 ||
      l.backward.size != 0x1000)
    throw std::invalid_argument("layout: key, param, drvparam and backward are one page each");
  if (l.log.size > kLogBufferSize) throw std::invalid_argument("layout: log larger than 256 KiB");
  // Two limits at once: with n2t at its full 0x4000 bytes, t2n can have no more than 0x1000.
  if (l.n2t.size > 0x4000 || l.n2t.size + l.t2n.size > 0x5000)
    throw std::invalid_argument("layout: rings larger than the gate's queue window");
  if (l.sysctrl.size > 0x5000) throw std::invalid_argument("layout: SYS_CTRL larger than 0x5000");
  // The files buffer must exceed kVfsData, since the file service keeps its data behind that
  // offset and refuses every request in a smaller buffer.
  if (l.svc8.size > kMaxServiceFilesSize || l.svc8.size <= kVfsData ||
      l.svc7.size > kMaxServiceTimeSize || l.drv100.size > kMaxDriverBigSize ||
      l.drv101.size > kMaxDriverBigSize || l.drv120.size > kMaxDriverGkSize)
    throw std::invalid_argument("layout: a service or driver buffer is outside its limits");
}

}  // namespace

const char* to_string(NwStatus s) {
  switch (s) {
    case NwStatus::Ok: return "ok";
    case NwStatus::NotReady: return "not ready";
    case NwStatus::Busy: return "busy";
    case NwStatus::Timeout: return "timeout";
    case NwStatus::Refused: return "refused";
    case NwStatus::BadReply: return "bad reply";
    case NwStatus::Stopped: return "stopped";
  }
  return "?";
}

NormalWorld::NormalWorld(PhysMemory& mem, InterruptSink& irq, NormalWorldConfig config,
                         EventSink events)
    : _mem(mem),
      _irq(irq),
      _cfg(std::move(config)),
      _events(std::move(events)),
      _clock(_cfg.clock ? _cfg.clock : std::make_shared<SystemClock>()),
      _arena(mem, _cfg.layout.clients.phys, _cfg.layout.clients.size) {
  // The order below matters: the layout is checked, regions are bound, storage is opened and
  // memory is prepared before any thread starts, because the threads use all of that without
  // further checks.
  const Layout& l = _cfg.layout;
  validate_layout(l);
  _key = PhysRegion(mem, l.key.phys, l.key.size);
  _param = PhysRegion(mem, l.param.phys, l.param.size);
  _drvparam = PhysRegion(mem, l.drvparam.phys, l.drvparam.size);
  _backward = PhysRegion(mem, l.backward.phys, l.backward.size);
  _log = PhysRegion(mem, l.log.phys, l.log.size);
  _n2t_region = PhysRegion(mem, l.n2t.phys, l.n2t.size);
  _t2n_region = PhysRegion(mem, l.t2n.phys, l.t2n.size);
  _sysctrl = PhysRegion(mem, l.sysctrl.phys, l.sysctrl.size);
  _svc8 = PhysRegion(mem, l.svc8.phys, l.svc8.size);
  _svc7 = PhysRegion(mem, l.svc7.phys, l.svc7.size);
  _drv100 = PhysRegion(mem, l.drv100.phys, l.drv100.size);
  _drv101 = PhysRegion(mem, l.drv101.phys, l.drv101.size);
  _drv120 = PhysRegion(mem, l.drv120.phys, l.drv120.size);
  // A temporary: client blocks come from _arena, so no member is kept for this region.
  PhysRegion(mem, l.clients.phys, l.clients.size);  // checks that it is backed

  std::error_code ec;
  std::filesystem::create_directories(_cfg.data_dir, ec);
  if (ec)
    throw std::runtime_error("cannot create data directory " + _cfg.data_dir.string() + ": " +
                             ec.message());
  // The device image lies beside the sandbox root "fs", not inside it, so it is not one of the
  // files under that root.
  _rpmb = std::make_unique<RpmbDevice>(_cfg.data_dir / "rpmb.img", _cfg.rpmb_blocks);
  _fs = std::make_unique<SandboxFs>(_cfg.data_dir / "fs");
  for (const auto& d : _cfg.sandbox_dirs) {
    std::filesystem::create_directories(_fs->root() / d, ec);
    if (ec) throw std::runtime_error("cannot create sandbox directory " + d + ": " + ec.message());
  }
  _files = std::make_unique<FileService>(*_fs, *_rpmb);
  _log_reader = LogRingReader(_log);
  prepare_memory();

  // This thread sleeps at first; the T_BOOT_NT_OS call sets it going.
  _start_thread = std::thread([this] { run_driver_start(); });
  _service_thread = std::thread([this] { serve_services(); });
  // With an interval of zero there is no log thread, and lines are reported only when someone
  // calls poll_log().
  if (_cfg.log_poll_interval.count() > 0) _log_thread = std::thread([this] { poll_log_loop(); });
}

NormalWorld::~NormalWorld() {
  {
    // Set under the lock so that a thread between testing its condition and falling asleep cannot
    // miss the change.
    std::lock_guard lock(_mu);
    _stopping = true;
  }
  // Ends the polling phase of serve_services(), which watches this counter and not the condition
  // variable.
  _service_wakes.fetch_add(1, std::memory_order_release);
  notify_every_waiter();
  // The log thread may never have been started, and joining a thread that is not joinable would
  // throw.
  for (auto* t : {&_start_thread, &_service_thread, &_log_thread})
    if (t->joinable()) t->join();
}

// Zeroes the fixed regions first and then writes the tag, the keys and the log header; in the
// other order the fill would wipe them.
void NormalWorld::prepare_memory() {
  for (PhysRegion* r : {&_key, &_param, &_drvparam, &_backward, &_log, &_n2t_region, &_t2n_region,
                        &_sysctrl, &_svc8, &_svc7, &_drv100, &_drv101, &_drv120})
    r->fill(0, r->size(), 0);
  _key.store32(kKeyTagOffset, kKeyTag);
  // All fourteen ids have a slot, so the span is never empty; id 12, for example, gets 256 bytes.
  // A configured key source replaces the random bytes, which lets a run use the same keys again.
  for (uint32_t id = 1; id <= 14; ++id) {
    const KeySlot slot = key_slot(id);
    auto key = _key.bytes(slot.offset, slot.size);
    if (_cfg.key_source) {
      _cfg.key_source(id, key);
    } else if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      throw std::runtime_error("no random bytes for the key page");
    }
  }
  _log_reader.prepare();
}

// Waiters are spread over four conditions, so a stop or a halt has to signal each of them; those
// whose own condition does not hold go back to sleep.
void NormalWorld::notify_every_waiter() {
  for (auto* cv : {&_cv, &_drv_cv, &_svc_cv, &_log_cv}) cv->notify_all();
}

void NormalWorld::emit(const NwEvent& e) const {
  if (_events) _events(e);
}

// Clears the list after reporting, so that a caller can go on collecting without reporting an
// event twice.
void NormalWorld::emit_all(std::vector<NwEvent>& events) const {
  for (const auto& e : events) emit(e);
  events.clear();
}

// ---- secure monitor calls -------------------------------------------------

SmcReply NormalWorld::on_smc(uint32_t id, std::span<const uint32_t> words) {
  // Events are gathered here while _mu is held and reported after it is released, so that an event
  // sink can call back into methods that take _mu.
  std::vector<NwEvent> events;
  SmcReply reply;
  {
    std::lock_guard lock(_mu);
    if (_boot.smc_ids.size() < kMaxRecordedSmcs) _boot.smc_ids.push_back(id);
    events.push_back({NwEvent::Kind::Smc, id, 0, std::string("SMC ") + hex(id) + " " + smc_name(id)});
    const Layout& l = _cfg.layout;
    switch (id) {
      case T_GET_BOOT_PARAMS:
        // The addresses are given out in stages: the key page here, the parameter and driver pages
        // on T_ACK_N_KERNEL_OK, and the backward and log buffers on T_ACK_N_INIT_FC_BUF.
        reply = {0, static_cast<uint32_t>(l.key.phys), 0};
        break;
      case T_ACK_N_KERNEL_OK:
        reply = {0, static_cast<uint32_t>(l.param.phys), static_cast<uint32_t>(l.drvparam.phys)};
        break;
      case T_ACK_N_INIT_FC_BUF:
        // Only the first of these calls gets the two addresses; the count was 0 before it. Later
        // ones receive the default reply.
        if (_init_fc_buf_count++ == 0)
          reply = {0, static_cast<uint32_t>(l.backward.phys), static_cast<uint32_t>(l.log.phys)};
        break;
      case T_BOOT_NT_OS:
        // The driver start runs on its own thread, after this call returns.
        _boot.nt_os_booted = true;
        _start_requested = true;
        break;
      case T_SCHED_NT:
        // An entry taken here only marks the queue request as matched; the request returns when
        // T_ACK_N_NQ comes.
        drain_t2n_locked(events);
        break;
      case T_ACK_N_NQ:
        // A mismatch is only reported: the acknowledgement is processed all the same.
        if (_param.load32(4 * kParamType) != kTypeWakeUp ||
            _param.load32(4 * kParamCommand) != kNqAckCode)
          events.push_back({NwEvent::Kind::Refused, id, 0,
                            "T_ACK_N_NQ without 512/96 in PARAMETER_BUFFER words 1-2"});
        // Draining and acknowledging happen under one hold of _mu, so the waiter that sees
        // _nq_acked also sees whether its entry came back.
        drain_t2n_locked(events);
        if (_nq_pending) _nq_acked = true;
        else events.push_back({NwEvent::Kind::Refused, id, 0, "T_ACK_N_NQ without a queue request"});
        break;
      case T_ACK_N_INVOKE_DRV:
        // _drv_owner is the tag of the request that holds the buffers, _drv_waiting the one
        // somebody still waits for. They are equal for a live request. After request 7 times out
        // they are 7 and 0, and its completion takes the last branch, which frees the buffers.
        if (_drv_owner == 0) {
          events.push_back({NwEvent::Kind::Refused, id, 0, "T_ACK_N_INVOKE_DRV without a driver request"});
        } else if (_drv_owner == _drv_waiting) {
          if (_drv_done)
            events.push_back({NwEvent::Kind::Refused, id, 0, "T_ACK_N_INVOKE_DRV twice for one driver request"});
          _drv_done = true;
        } else {
          // Its client was told it timed out: the reply goes nowhere, and the
          // buffers are the normal world's again.
          events.push_back({NwEvent::Kind::Refused, id, static_cast<int32_t>(_drv_owner_id),
                            "late completion of abandoned driver request #" + std::to_string(_drv_owner) +
                                " (driver " + std::to_string(_drv_owner_id) + ") discarded"});
          if (PhysRegion* buf = driver_region(_drv_owner_id)) buf->fill(0, buf->size(), 0);
          _drv_owner = 0;
        }
        break;
      case T_INVOKE_N_SERVICE: {
        // The service id is in word 0 of BACKWARD_BUFFER, the same word that later carries the
        // completion back. A time call with a wrong message word is reported but still served.
        const auto service = static_cast<int32_t>(_backward.load32(0));
        if (service == static_cast<int32_t>(kServiceTime) && words.size() > 3 &&
            words[3] != kTimeCallWord3)
          events.push_back({NwEvent::Kind::Refused, id, service, "time call without word 3 = 7"});
        // Calls are serialised by the gate; a flood of them is not queued.
        if (_service_queue.size() < kMaxQueuedServiceCalls) {
          _service_queue.push_back(service);
          // Raised after the push and under the lock, so the service thread, which reads the
          // counter under the same lock, cannot count a call it has not seen in the queue.
          _service_wakes.fetch_add(1, std::memory_order_release);
        } else events.push_back({NwEvent::Kind::Refused, id, service, "too many outward calls waiting"});
        break;
      }
      case T_ACK_N_BOOT_OK:
        _boot.boot_ok = true;
        break;
      case T_ACK_N_FAST_CALL:
        // Catches an answer after the caller gave up and a second answer to one call, so that
        // neither can overwrite a result.
        if (!_fc_pending || _fc_done) {
          events.push_back({NwEvent::Kind::Refused, id, 0, "T_ACK_N_FAST_CALL without a fast call"});
          break;
        }
        // The answer is copied out of the buffer now; fast_call() looks only at these fields once
        // it wakes.
        _fc_result = static_cast<int32_t>(_param.load32(4 * kParamArg0));
        // A proper answer keeps the type, names the command plus one and gives a length of 4:
        // command 64 is answered as 65. Anything else becomes BadReply.
        _fc_bad = _param.load32(4 * kParamType) != kTypeFastCall ||
                  _param.load32(4 * kParamCommand) != _fc_cmd + 1 ||
                  _param.load32(4 * kParamResultLen) != 4;
        _fc_done = true;
        break;
      case T_NOTIFY_N_ERR:
        _boot.secure_world_failed = true;
        // The first failure is kept, since later ones may only follow from it.
        if (_boot.failure.empty()) _boot.failure = "secure world failed to start (T_NOTIFY_N_ERR)";
        events.push_back({NwEvent::Kind::SecureWorldFailed, id, 0, "secure world failed to start"});
        break;
      case T_ACK_T_OS_FOREGROUND:
        _boot.foreground = true;
        events.push_back({NwEvent::Kind::OsForeground, id, 0, "secure OS in the foreground"});
        break;
      case T_ACK_T_OS_BACKSTAGE:
        _boot.foreground = false;
        events.push_back({NwEvent::Kind::OsBackstage, id, 0, "secure OS in the background"});
        break;
      default:
        // An id without a case gets a negative label and leaves all state except the record of ids
        // untouched.
        reply.label = -22;
        events.push_back({NwEvent::Kind::Refused, id, 0, "unknown SMC id " + hex(id)});
        break;
    }
  }
  emit_all(events);  // before waiters wake, so that events keep their order
  if (id == T_ACK_N_INVOKE_DRV) _drv_cv.notify_all();
  else if (id == T_INVOKE_N_SERVICE) _svc_cv.notify_all();
  // Every other wait (the boot, a fast call, a queue request, a request
  // waiting for an abandoned one's buffers) is on the shared condition.
  _cv.notify_all();
  return reply;
}

void NormalWorld::drain_t2n_locked(std::vector<NwEvent>& events) {
  // The caller holds _mu. Until fast call 64 has succeeded the ring objects are not bound to
  // memory, so there is nothing to read.
  if (!_rings_ready) return;
  for (;;) {
    NqEntry e;
    const NqStatus s = _t2n.pop(e);
    if (s == NqStatus::Empty) return;
    // A bad index ends the drain, because trying again at once could meet the same index without
    // end.
    if (s != NqStatus::Ok) {
      events.push_back({NwEvent::Kind::Refused, T_ACK_N_NQ, 0, "T2N put index out of range"});
      return;
    }
    // Only the entry the normal world itself queued can come back: any other
    // address or length is not one it shared for a request.
    if (_nq_pending && !_nq_got && e == *_nq_pending) {
      _nq_got = true;
    } else {
      events.push_back({NwEvent::Kind::Refused, T_ACK_N_NQ, 0,
                        "unexpected T2N entry (block " + hex(e.words[2]) + ", " +
                            std::to_string(e.words[1]) + " bytes)"});
    }
  }
}

BootReport NormalWorld::boot_report() const {
  // Returns a copy made under the lock, so the caller can read it while the boot goes on.
  std::lock_guard lock(_mu);
  return _boot;
}

BootOutcome NormalWorld::wait_boot(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mu);
  // A finished start, a failed secure world, a halt or a stop ends the wait; the lines below sort
  // out which one it was.
  const bool ended = _cv.wait_for(lock, timeout, [&] {
    return _boot.driver_start_done || _boot.secure_world_failed || _stopping || _drv_halted;
  });
  // A halt is looked at first and makes the result Failed even if the start had completed. An
  // earlier failure text is not replaced by the halt reason.
  if (_drv_halted) {
    if (_boot.failure.empty()) _boot.failure = _drv_halt_reason;
    return BootOutcome::Failed;
  }
  // A stop is reported as Timeout too, as the boot came to no result.
  if (!ended || _stopping) return BootOutcome::Timeout;
  return _boot.failure.empty() ? BootOutcome::Complete : BootOutcome::Failed;
}

// ---- fast calls and wake-ups ----------------------------------------------

void NormalWorld::note_registration_locked(uint32_t cmd, const std::array<uint32_t, 4>& a) {
  // Called with _mu held, after a fast call was answered with 0. The ready flags set here are what
  // driver_request(), nq_request() and serve_services() test before they use a buffer.
  const Layout& l = _cfg.layout;
  // Address and size must both be those of the layout. A caller of fast_call() may register other
  // memory, and that must not mark our own buffers as known to the gate.
  auto is = [](const Region& r, uint32_t phys, uint32_t size) {
    return r.phys == phys && r.size == size;
  };
  switch (cmd) {
    case kFcInitNq:
      if (is(l.n2t, a[0], a[1]) && is(l.t2n, a[2], a[3])) {
        // The gate reset both rings: start over on our side too.
        _n2t = NqRing(_n2t_region, NqRing::Role::Producer);
        _t2n = NqRing(_t2n_region, NqRing::Role::Consumer);
        _rings_ready = true;
      }
      break;
    case kFcInitService:
      if (a[0] == kServiceFiles && is(l.svc8, a[1], a[2])) _svc8_ready = true;
      if (a[0] == kServiceTime && is(l.svc7, a[1], a[2])) _svc7_ready = true;
      break;
    case kFcInitDriver:
      if (a[0] == kDriverFingerprint && is(l.drv100, a[1], a[2])) _drv100_ready = true;
      if (a[0] == kDriverKeymaster && is(l.drv101, a[1], a[2])) _drv101_ready = true;
      if (a[0] == kDriverGatekeeper && is(l.drv120, a[1], a[2])) _drv120_ready = true;
      break;
    default:
      break;
  }
}

FastCallResult NormalWorld::fast_call(uint32_t cmd, std::array<uint32_t, 4> args) {
  // Held until the answer is in, because the answer comes back in the same PARAMETER_BUFFER that
  // wake-ups and queue requests write to.
  std::lock_guard param(_param_mu);
  {
    std::lock_guard lock(_mu);
    if (_stopping) return {NwStatus::Stopped, 0};
    if (!_boot.nt_os_booted) return {NwStatus::NotReady, 0};
    // The state is reset before the interrupt, since on_smc() may run on another thread before
    // raise() has returned and would otherwise refuse the answer or have its result erased.
    _fc_pending = true;
    _fc_done = false;
    _fc_bad = false;
    _fc_cmd = cmd;
  }
  _param.store32(4 * kParamType, kTypeFastCall);
  _param.store32(4 * kParamCommand, cmd);
  _param.store32(4 * kParamResultLen, 0);
  for (size_t i = 0; i < args.size(); ++i) _param.store32(4 * (kParamArg0 + i), args[i]);
  _param.store32(4 * kParamPending, 1);  // last: the call is complete
  _irq.raise(kIrqFastCall);

  FastCallResult out;
  {
    std::unique_lock lock(_mu);
    const bool done = _cv.wait_for(lock, _cfg.timeouts.fast_call, [&] { return _fc_done || _stopping; });
    // An answer that arrived before a stop still counts, so Stopped is returned only when there is
    // none.
    if (_stopping && !_fc_done) out = {NwStatus::Stopped, 0};
    else if (!done) out = {NwStatus::Timeout, 0};
    else out = {_fc_bad ? NwStatus::BadReply : NwStatus::Ok, _fc_result};
    // From here on a late T_ACK_N_FAST_CALL is refused in on_smc() and cannot be taken for the
    // answer to the next call.
    _fc_pending = false;
    // Done in the same locked section that takes the result, and only for a result of 0: a call
    // the gate refused registers nothing.
    if (out.status == NwStatus::Ok && out.result == 0) note_registration_locked(cmd, args);
    // Calls that got as far as the interrupt are listed whatever their outcome; a timeout appears
    // with result 0.
    _boot.fast_calls.emplace_back(cmd, out.result);
  }
  _param.store32(4 * kParamPending, 0);
  std::string text = "fast call " + std::to_string(cmd) + " -> ";
  text += out.status == NwStatus::Ok ? std::to_string(out.result) : to_string(out.status);
  if (out.status != NwStatus::Stopped) emit({NwEvent::Kind::FastCall, cmd, out.result, text});
  return out;
}

// The caller must hold _param_mu. The pending word is written after type and code, and the
// interrupt comes last, so the other side does not find a half-written request.
void NormalWorld::write_wake_up(uint32_t code) {
  _param.store32(4 * kParamType, kTypeWakeUp);
  _param.store32(4 * kParamCommand, code);
  _param.store32(4 * kParamPending, 1);
  _irq.raise(kIrqFastCall);
  emit({NwEvent::Kind::WakeUp, code, 0, "wake-up " + hex(code)});
}

NwStatus NormalWorld::wake_up(uint32_t code) {
  std::lock_guard param(_param_mu);
  {
    std::lock_guard lock(_mu);
    if (_stopping) return NwStatus::Stopped;
    if (!_boot.nt_os_booted) return NwStatus::NotReady;
  }
  write_wake_up(code);
  // No acknowledgement is awaited for a plain wake-up. The pause is spent with _param_mu held,
  // which gives the gate time to read the buffer before the next user overwrites it.
  std::this_thread::sleep_for(_cfg.timeouts.wake_grace);
  return NwStatus::Ok;
}

// ---- driver start after T_BOOT_NT_OS ---------------------------------------

void NormalWorld::run_driver_start() {
  {
    std::unique_lock lock(_mu);
    // Testing the flag and not just the signal means that a T_BOOT_NT_OS arriving before this
    // thread first waits is not missed.
    _cv.wait(lock, [&] { return _start_requested || _stopping; });
    if (_stopping) return;
  }
  const Layout& l = _cfg.layout;
  std::string failure;
  // Returns whether the sequence may go on. A call answered with an error code is noted but lets
  // the next one run; a timeout or a stop gives false. Only the first failure is kept in
  // `failure`.
  auto call = [&](uint32_t cmd, std::array<uint32_t, 4> args, const std::string& what) {
    const FastCallResult r = fast_call(cmd, args);
    if (r.status == NwStatus::Ok && r.result == 0) return true;
    if (failure.empty())
      failure = "fast call " + std::to_string(cmd) + " (" + what + ") " +
                (r.status == NwStatus::Ok ? "answered " + std::to_string(r.result)
                                          : std::string(to_string(r.status)));
    return r.status == NwStatus::Ok;  // after a refusal the rest still runs
  };
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  // Each step runs only while `go` is true, so after one unanswered call the remaining ones are
  // skipped and do not each wait for their own timeout.
  bool go = call(kFcInitNq, {u32(l.n2t.phys), l.n2t.size, u32(l.t2n.phys), l.t2n.size}, "queues");
  go = go && call(kFcInitService, {kServiceFiles, u32(l.svc8.phys), l.svc8.size, 0}, "files");
  go = go && call(kFcInitService, {kServiceTime, u32(l.svc7.phys), l.svc7.size, 0}, "time");
  if (_cfg.register_sys_ctrl)
    go = go && call(kFcInitSysCtrl, {u32(l.sysctrl.phys), l.sysctrl.size, 0, 0}, "SYS_CTRL");
  go = go && call(kFcInitDriver, {kDriverFingerprint, u32(l.drv100.phys), l.drv100.size, 0}, "fingerprint");
  go = go && call(kFcInitDriver, {kDriverKeymaster, u32(l.drv101.phys), l.drv101.size, 0}, "keymaster");
  go = go && call(kFcInitDriver, {kDriverGatekeeper, u32(l.drv120.phys), l.drv120.size, 0}, "gatekeeper");
  if (go) {
    // Sent even when a registration was refused, because `go` stays true then; the boot can still
    // reach T_ACK_N_BOOT_OK but is reported as failed.
    wake_up(kWakeLoader);
    std::unique_lock lock(_mu);
    // boot_ok stays set once it is true, so an acknowledgement that arrives during the pause in
    // wake_up() ends this wait at once.
    const bool ok = _cv.wait_for(lock, _cfg.timeouts.boot_ok, [&] { return _boot.boot_ok || _stopping; });
    if (_stopping) return;
    if (!ok && failure.empty()) failure = "no T_ACK_N_BOOT_OK after the loading wake-up";
  }
  {
    std::lock_guard lock(_mu);
    if (_stopping) return;  // shutting down: nothing to report
    // A failure recorded by on_smc() or by a halt takes precedence over the one found here. It is
    // copied back so that the event and the boot report give the same text.
    if (_boot.failure.empty()) _boot.failure = failure;
    failure = _boot.failure;
  }
  // Reported before waiters learn the outcome, so that it comes first.
  if (failure.empty()) emit({NwEvent::Kind::BootComplete, T_ACK_N_BOOT_OK, 0, "boot complete"});
  else emit({NwEvent::Kind::BootFailed, 0, 0, failure});
  {
    std::lock_guard lock(_mu);
    _boot.driver_start_done = true;
  }
  _cv.notify_all();
}

// ---- driver requests ------------------------------------------------------

PhysRegion* NormalWorld::driver_region(uint32_t id) {
  // Null means unknown or not yet registered. The caller holds _mu, under which the ready flags
  // are set.
  switch (id) {
    case kDriverFingerprint: return _drv100_ready ? &_drv100 : nullptr;
    case kDriverKeymaster: return _drv101_ready ? &_drv101 : nullptr;
    case kDriverGatekeeper: return _drv120_ready ? &_drv120 : nullptr;
    default: return nullptr;
  }
}

DriverReply NormalWorld::driver_request(uint32_t id, std::span<const uint8_t> request,
                                        uint32_t length_word, size_t reply_bytes) {
  // Requests to all drivers take turns, since they share DRIVER_PARAMETER_BUFFER and a single
  // completion call that names no driver.
  std::lock_guard one(_drv_mu);
  PhysRegion* buf = nullptr;
  uint64_t tag = 0;
  {
    std::unique_lock lock(_mu);
    auto stopped = [&]() -> DriverReply { return {NwStatus::Stopped, 0, {}, _drv_halt_reason}; };
    if (_stopping || _drv_halted) return stopped();
    // Looked up before any state changes, so NotReady and Refused leave an earlier abandoned
    // request as it was.
    buf = driver_region(id);
    if (buf == nullptr) return {NwStatus::NotReady, 0, {}, {}};
    if (request.empty() || request.size() > buf->size()) return {NwStatus::Refused, 0, {}, {}};
    // An abandoned request still owns the buffers until the secure side is done with it.
    if (_drv_owner != 0 &&
        !_cv.wait_for(lock, _cfg.timeouts.driver,
                      [&] { return _drv_owner == 0 || _stopping || _drv_halted; }))
      return {NwStatus::Busy, 0, {}, "the secure side has not completed an abandoned request"};
    if (_stopping || _drv_halted) return stopped();
    // The tag tells this request from an abandoned one. Zero is kept for "no owner".
    tag = _drv_next_tag++;
    _drv_owner = _drv_waiting = tag;
    _drv_owner_id = id;
    // Cleared before the interrupt, so that a quick completion is not erased by this line.
    _drv_done = false;
  }
  // Written without _mu, but only after ownership was taken: until _drv_owner is 0 again no other
  // request touches these buffers.
  buf->write(0, request);
  _drvparam.store32(4 * kDrvParamId, id);
  _drvparam.store32(4 * kDrvParamLength, length_word);
  _irq.raise(kIrqDriverRequest);

  const auto asked = std::chrono::steady_clock::now();
  const auto deadline = asked + _cfg.timeouts.driver;
  // A quick answer is caught by polling, which saves a sleep and a wake. With a timeout of 5 s and
  // a driver_awake of 1 ms the thread polls for 1 ms and then sleeps for up to the remaining time.
  const auto awake_until = std::min(deadline, asked + _cfg.driver_awake);
  while (!_drv_done && std::chrono::steady_clock::now() < awake_until)
    std::this_thread::yield();

  DriverReply out;
  {
    std::unique_lock lock(_mu);
    // The condition is tested before sleeping, so a completion seen while polling passes straight
    // through, and the deadline still counts from the interrupt.
    _drv_cv.wait_until(lock, deadline, [&] { return _drv_done || _stopping || _drv_halted; });
    if (!_drv_done) {
      // Only the waiter is cleared. _drv_owner stays, which makes the next request wait and lets
      // on_smc() recognise the late completion.
      _drv_waiting = 0;
      // Abandoned: the secure side keeps the buffers until it completes.
      if (_stopping || _drv_halted) return {NwStatus::Stopped, 0, {}, _drv_halt_reason};
      return {NwStatus::Timeout, 0, {}, {}};
    }
  }
  out.length = _drvparam.load32(4 * kDrvParamLength);
  if (out.length > buf->size()) {
    // The reply cannot be longer than the buffer the normal world shared.
    emit({NwEvent::Kind::Refused, id, static_cast<int32_t>(out.length),
          "driver " + std::to_string(id) + " reply length " + std::to_string(out.length) +
              " beyond its buffer"});
    out.status = NwStatus::BadReply;
  } else {
    out.status = NwStatus::Ok;
    // With kReplyAsAnnounced the length word decides how much is copied, otherwise the caller's
    // count does, in both cases no more than the buffer holds. An announced 16 with reply_bytes 64
    // copies 64 bytes and still reports a length of 16.
    out.data.resize(std::min(reply_bytes == kReplyAsAnnounced ? out.length : reply_bytes, buf->size()));
    buf->read(0, out.data);
  }
  // Nothing of this request stays for the next one.
  buf->fill(0, buf->size(), 0);
  {
    std::lock_guard lock(_mu);
    // Given up only after the buffer has been wiped, so the next owner starts with zeros and no
    // fill can hit its request.
    _drv_owner = _drv_waiting = 0;
  }
  _cv.notify_all();
  if (out.status == NwStatus::Ok)
    emit({NwEvent::Kind::DriverDone, id, static_cast<int32_t>(out.length),
          "driver " + std::to_string(id) + " answered, length " + std::to_string(out.length)});
  return out;
}

void NormalWorld::halt_driver(const std::string& reason) {
  {
    std::lock_guard lock(_mu);
    // The first reason is kept when the driver is halted more than once. Driver requests then
    // answer Stopped and wait_boot() Failed, while fast calls and queue requests do not look at
    // this flag.
    if (!_drv_halted) _drv_halt_reason = reason;
    _drv_halted = true;
  }
  notify_every_waiter();
}

// ---- notification queues --------------------------------------------------

NqReply NormalWorld::nq_request(const SharedBlock& block, uint32_t size,
                                std::array<uint32_t, 5> cookie) {
  std::lock_guard param(_param_mu);  // the queue thread rewrites PARAMETER_BUFFER
  std::vector<NwEvent> events;
  NqEntry entry;
  // Eight words: a leading 1, the size, the address and the five cookie words. The answer has to
  // repeat all of them, as drain_t2n_locked() compares whole entries.
  entry.words = {1, size, static_cast<uint32_t>(block.phys()), cookie[0], cookie[1],
                 cookie[2], cookie[3], cookie[4]};
  {
    std::lock_guard lock(_mu);
    if (_stopping) return {NwStatus::Stopped, {}};
    if (!_rings_ready) return {NwStatus::NotReady, {}};
    // Only memory from the client arena may be named in an entry, and the size must fit the block
    // as well as the arena.
    if (!block.valid() || size == 0 || size > block.size() || !_arena.covers(block.phys(), size))
      return {NwStatus::Refused, {}};
    // Clears out late answers to earlier requests while _nq_pending is still empty. Later, an old
    // entry with the same words would be taken for the answer to this one.
    drain_t2n_locked(events);
    const NqStatus s = _n2t.push(entry);
    // A full ring is a passing state and becomes Busy; any other failure becomes BadReply. No
    // wake-up is sent in either case, so nothing has to be undone.
    if (s != NqStatus::Ok) {
      if (s == NqStatus::Corrupt)
        events.push_back({NwEvent::Kind::Refused, 0, 0, "N2T get index out of range"});
      emit_all(events);
      return {s == NqStatus::Full ? NwStatus::Busy : NwStatus::BadReply, {}};
    }
    // Set before the wake-up and under the lock, so that the answer finds the entry it is compared
    // with.
    _nq_pending = entry;
    _nq_got = false;
    _nq_acked = false;
  }
  emit_all(events);
  write_wake_up(kWakeQueue);
  NqReply out;
  {
    std::unique_lock lock(_mu);
    // The acknowledgement ends the wait, not the entry: an entry that came back without T_ACK_N_NQ
    // still leads to a timeout.
    const bool done = _cv.wait_for(lock, _cfg.timeouts.nq, [&] { return _nq_acked || _stopping; });
    // An acknowledgement without the matching entry is a BadReply, because nothing shows that this
    // block was handled.
    if (!done || !_nq_acked) out.status = _stopping ? NwStatus::Stopped : NwStatus::Timeout;
    else out.status = _nq_got ? NwStatus::Ok : NwStatus::BadReply;
    if (_nq_got) out.entry = *_nq_pending;
    // With nothing pending, entries and acknowledgements that come later are reported as refused.
    _nq_pending.reset();
  }
  if (out.status == NwStatus::Ok)
    emit({NwEvent::Kind::NqDone, static_cast<uint32_t>(block.phys()), 0,
          "queue request at " + hex(block.phys()) + " answered"});
  return out;
}

// ---- outward services -----------------------------------------------------

void NormalWorld::inject_completion(int32_t value) {
  // Replaces the completion word of the next answered service call only; the service itself runs
  // as usual and its event shows the true result.
  std::lock_guard lock(_mu);
  _completion_override = value;
}

void NormalWorld::serve_services() {
  // After an answer: stay awake for the next call, until the count of
  // queued calls and stops grows past `seen`.
  bool awake = false;
  uint64_t seen = 0;
  for (;;) {
    int32_t id = 0;
    bool files = false, time = false;
    if (awake) {
      // The wait below still decides; this only keeps the thread from sleeping.
      const auto until = std::chrono::steady_clock::now() + _cfg.service_awake;
      while (_service_wakes.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    }
    {
      std::unique_lock lock(_mu);
      _svc_cv.wait(lock, [&] { return !_service_queue.empty() || _stopping; });
      // A stop is tested before the queue, so calls still waiting at shutdown are dropped without
      // an answer.
      if (_stopping) return;
      id = _service_queue.front();
      _service_queue.pop_front();
      // Read under the lock: a call queued or a stop asked for from here on
      // grows the count and ends the awake wait after this answer. One
      // already waiting needs no awake wait at all.
      seen = _service_wakes.load(std::memory_order_acquire);
      awake = _service_queue.empty();
      // Whether the buffer is registered is settled under the lock, but the work is done without
      // it, so slow file access does not hold up on_smc().
      files = id == static_cast<int32_t>(kServiceFiles) && _svc8_ready;
      time = id == static_cast<int32_t>(kServiceTime) && _svc7_ready;
    }
    // The service id in the completion word means that the call was carried out. A file error does
    // not change it: -ENOENT, for example, stands in word 0 of the files buffer while the
    // completion is still 8.
    int32_t completion = id;
    int32_t result = 0;
    std::string text;
    if (files) {
      // Read first, for the event text: serve() overwrites this word with its result.
      const uint32_t op = _svc8.load32(kVfsOpcode);
      std::string refusal;
      result = _files->serve(_svc8, &refusal);
      text = "file request " + std::to_string(op) + " -> " + std::to_string(result);
      if (!refusal.empty()) emit({NwEvent::Kind::Refused, T_INVOKE_N_SERVICE, id, refusal});
    } else if (time) {
      const ReeTime t = _clock->now();
      _svc7.store32(0, t.seconds);
      _svc7.store32(4, t.microseconds);
      text = "time request -> " + std::to_string(t.seconds) + "." + std::to_string(t.microseconds);
    } else {
      // Nothing is registered under this id: report the call as failed.
      completion = -1;
      result = -1;
      emit({NwEvent::Kind::Refused, T_INVOKE_N_SERVICE, id,
            "service call for unregistered id " + std::to_string(id)});
    }
    {
      std::lock_guard lock(_mu);
      if (_completion_override) {
        completion = *_completion_override;
        // Used up by this answer, so the one after it carries its own completion again.
        _completion_override.reset();
      }
    }
    // Reported before the completion is written, so this event comes ahead of whatever the secure
    // world does in response. The text is empty for an unregistered id, which has been reported
    // already.
    if (!text.empty()) emit({NwEvent::Kind::ServiceCall, static_cast<uint32_t>(id), result, text});
    _backward.store32(0, static_cast<uint32_t>(completion));  // after the data
    // Raised last, so the completion word is in place when the secure world takes the interrupt.
    _irq.raise(kIrqServiceDone);
  }
}

// ---- log ring -------------------------------------------------------------

std::vector<std::string> NormalWorld::poll_log() {
  // The lines are reported before the lock goes: a poll that finds nothing
  // new must not return while another poll (the log thread's) still holds
  // lines it took from the ring, and two polls keep the ring's order.
  std::lock_guard lock(_log_mu);
  const LogRingReader::Poll p = _log_reader.poll();
  // A position that stays bad is reported once, not at every poll. A different bad position is
  // reported again.
  const bool report_bad = p.refused && p.position != _last_bad_log_position;
  // UINT32_MAX stands for "last poll was good", so a position that turns bad, recovers and turns
  // bad again gives two reports.
  _last_bad_log_position = p.refused ? p.position : UINT32_MAX;
  if (report_bad)
    emit({NwEvent::Kind::Refused, 0, static_cast<int32_t>(p.position),
          "log write position " + std::to_string(p.position) + " outside the ring"});
  for (const auto& line : p.lines) emit({NwEvent::Kind::LogLine, 0, 0, line});
  return p.lines;
}

void NormalWorld::poll_log_loop() {
  std::unique_lock lock(_mu);
  while (!_stopping) {
    // Sleeps for one interval unless a stop wakes it; the stop ends the loop without a last poll.
    _log_cv.wait_for(lock, _cfg.log_poll_interval, [&] { return _stopping; });
    if (_stopping) break;
    // Released around the poll, since the event sink runs inside it and monitor calls need _mu
    // meanwhile.
    lock.unlock();
    poll_log();
    lock.lock();
  }
}

}  // namespace nwsim
