/*
 * Brings the application up, keeps its OTP copy on disk and turns sensor interrupts into messages
 * for the daemon. open() connects, sends the detect, INIT and finish commands in that order, and
 * only then starts the notifier and the event thread. That thread waits for the line, runs the
 * interrupt exchange and posts what the reply means, while callers send commands through
 * main_command() on their own threads. shutdown() ends the event thread before the notifier it
 * posts to.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "interrupt.h"

namespace pvhal {

namespace fp = teesim::fp;

namespace {

constexpr uint32_t kDetectSensor = 1000, kInit = 1001, kInitFinished = 1005, kSave = 1012;
constexpr size_t kConfigRecord = 172;
constexpr uint32_t kFingerList = 103; // user command: groups and fingers
constexpr size_t kFingerListBytes = 84;
constexpr size_t kMaxFingers = 10;
// How long one wait for the line lasts: close() waits at most this long.
constexpr uint32_t kLineWaitMs = 100;

void log_line(const std::string &line) { std::fprintf(stderr, "pv_hal: %s\n", line.c_str()); }

// A missing file and one of the wrong size both give nullopt, and INIT then goes out without a
// copy; only the wrong size is logged.
std::optional<fp::Bytes> read_otp(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  fp::Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() != fp::at::kOtpBytes) {
    log_line(file.string() + " holds " + std::to_string(b.size()) + " bytes, not an OTP copy: not sent");
    return std::nullopt;
  }
  return b;
}

// Written whole or not at all (a temporary file renamed over it), mode 0600.
bool write_otp(const std::filesystem::path &file, std::span<const uint8_t> otp) {
  // The error code is not looked at: without the directory, the open below fails and reports it.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  const std::string tmp = file.string() + ".tmp";
  // The temporary file lies beside its target because a rename replaces a file in one step only
  // within a filesystem. O_TRUNC clears what an interrupted write left behind.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  // A short write counts as failure. The fsync comes before the rename, so that the new name does
  // not appear ahead of its bytes after a crash.
  const bool ok = ::write(fd, otp.data(), otp.size()) == static_cast<ssize_t>(otp.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

} // namespace

std::filesystem::path socket_path(const std::filesystem::path &data_dir) { return data_dir / "tee-sim.sock"; }
std::filesystem::path otp_path(const std::filesystem::path &data_dir) { return data_dir / "pv_hal" / "otp"; }

Session::Session(pv_hal_callbacks *record, std::unique_ptr<PhoneLink> link)
    : _record(record), _link(std::move(link)) {}

std::unique_ptr<Session> Session::open(pv_hal_callbacks *record, const std::filesystem::path &data_dir,
                                       uint32_t &result) {
  std::string why;
  auto link = PhoneLink::connect(socket_path(data_dir), why);
  if (!link) {
    log_line("cannot open the fingerprint device: " + why);
    result = kErrorOpenDevice;
    return nullptr;
  }
  std::unique_ptr<Session> s(new Session(record, std::move(link)));
  // Each early return from here on destroys the session before it has threads; shutdown() copes
  // with that.
  result = s->main_result(kDetectSensor, fp::kFieldsAt + kConfigRecord);
  if (result != 0)
    return nullptr;
  const std::filesystem::path otp_file = otp_path(data_dir);
  const std::optional<fp::Bytes> otp = read_otp(otp_file);
  auto init = s->main_command(kInit, fp::at::kInitOtpLength + 4, [&](fp::Request &q) {
    if (otp) {
      q.put_bytes(fp::at::kInitOtp, *otp);
      q.put_u32(fp::at::kInitOtpLength, static_cast<uint32_t>(otp->size()));
    }
  });
  result = result_of(init);
  if (result != 0)
    return nullptr;
  // The same two fields serve both ways: INIT's reply carries the copy to keep for the next open.
  // Zero means none came back.
  const uint32_t otp_length = init->u32(fp::at::kInitOtpLength);
  if (otp_length == fp::at::kOtpBytes) {
    // Failing to store it is only logged, and the device still opens.
    if (!write_otp(otp_file, init->bytes(fp::at::kInitOtp, otp_length)))
      log_line("cannot keep the OTP copy in " + otp_file.string());
  } else if (otp_length != 0) {
    log_line("INIT returned an OTP length of " + std::to_string(otp_length) + ": not kept");
  }
  result = s->main_result(kInitFinished, fp::kFieldsAt + 4);
  if (result != 0)
    return nullptr;
  // The notifier must exist before the event thread, which posts to it without a null check. The
  // thread keeps a raw pointer; the session stays at one address when its owning pointer moves,
  // and its destructor joins the thread.
  s->_notifier = std::make_unique<Notifier>(*record);
  s->_events = std::thread([p = s.get()] { p->event_loop(); });
  return s;
}

Session::~Session() { shutdown(); }

// Can be called again, as the destructor does after a close: both joins are guarded. An interrupt
// being handled is finished first, and its messages are still delivered.
void Session::shutdown() {
  _stop = true;
  if (_events.joinable())
    _events.join();
  if (_notifier)
    _notifier->stop();
}

std::optional<fp::Reply> Session::main_command(uint32_t id, size_t payload_bytes,
                                               const std::function<void(fp::Request &)> &fill) {
  fp::Request q = fp::command(fp::Category::Main, id, payload_bytes);
  if (fill)
    fill(q);
  auto r = _link->exchange(q);
  // Only a missing reply is logged; an error result in the reply is left to the caller.
  if (!r)
    log_line("command " + std::to_string(id) + " did not come back: " + _link->last_failure());
  return r;
}

uint32_t Session::main_result(uint32_t id, size_t payload_bytes, const std::function<void(fp::Request &)> &fill) {
  return result_of(main_command(id, payload_bytes, fill));
}

std::optional<std::vector<Finger>> Session::fingers() {
  // The reply is a count at 0, then ten u32 at 4 to 43 and ten at 44 to 83. Entry 2 is read from
  // 12 and 52.
  auto r = _link->exchange(fp::user_command(kFingerList, kFingerListBytes));
  if (!r || r->data.size() < fp::kPrefixBytes + kFingerListBytes)
    return std::nullopt;
  const uint32_t n = std::min<uint32_t>(r->u32(0), kMaxFingers);
  std::vector<Finger> out;
  for (uint32_t i = 0; i < n; ++i)
    out.push_back({r->u32(4 + 4 * i), r->u32(44 + 4 * i)});
  return out;
}

void Session::event_loop() {
  while (!_stop) {
    if (_link->wait_irq(kLineWaitMs)) {
      on_interrupt();
      continue;
    }
    // A wait that merely timed out falls through and rechecks _stop. A phone lost during a command
    // on another thread is noticed here as well.
    if (_link->gone()) {
      // The phone went away: the daemon hears of it once.
      _notifier->post(Message::error(static_cast<int32_t>(kErrorTaDead)));
      // Ends only this thread; the session stays open until it is closed.
      return;
    }
  }
}

void Session::on_interrupt() {
  const fp::Interrupt irq = irq::run(*_link);
  if (!irq.delivered) {
    log_line(irq.why);
    return;
  }
  // The group is taken once, so all messages of this interrupt agree on it. The save callback
  // sends its command from inside messages(), on this thread, so its result is known before
  // anything is posted.
  irq::Context ctx{_gid, [this](uint32_t gid, uint32_t fid) {
                     return main_result(kSave, fp::kFieldsAt + 8, [&](fp::Request &q) {
                       q.put_u32(56, gid);
                       q.put_u32(60, fid);
                     });
                   }};
  for (Message &m : irq::messages(irq.last(), ctx))
    _notifier->post(std::move(m));
}

} // namespace pvhal
