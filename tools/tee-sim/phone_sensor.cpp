/*
 * Keeps one simulated fingerprint sensor per data directory and runs its chip model on a scaled
 * clock. The constructor loads or creates the record, gives the chip its OTP and die seed, hooks
 * the clock into it, serves it on a socket and last starts the thread that advances it. Touch,
 * lift and drift go straight to the chip on the caller's thread and answer with the interrupt
 * line. A capture's trigger and the destructor reach the clock thread through two flags guarded by
 * _tick_m.
 */
#include "phone_sensor.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fpgen/impression.h"
#include "hex_text.h"
#include "fpgen/master.h"
#include "fpgen/rng.h"
#include "kavro_chip_model.h"
#include "sensor_link.h"

namespace teesim {

namespace {

const sim::kavro::VariantInfo *find_variant(const std::string &name) {
  for (const auto &v : sim::kavro::kVariants)
    if (name == v.name)
      return &v;
  return nullptr;
}

// Wants exactly 2 * n characters: "5eed" with n = 2 gives 5e, ed. On false, out may already hold
// the bytes before the bad pair.
bool unhex(const std::string &s, uint8_t *out, size_t n) {
  if (s.size() != 2 * n)
    return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1)
      return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

struct Kept {
  std::string variant;
  uint64_t die_seed = 0;
  sim::kavro::Otp otp{};
};

std::filesystem::path kept_path(const std::filesystem::path &dir) { return dir / "sensor"; }

// "variant NAME", "die-seed 16 hex digits", "otp 64 hex digits".
Kept load_kept(const std::filesystem::path &path) {
  // A file that does not open yields no pairs and so ends in the error below.
  std::ifstream in(path);
  std::string key, value;
  Kept k;
  bool seed = false, otp = false;
  uint8_t raw[8];
  // Pairs may come in any order. An unknown key or a malformed value is passed over, which leaves
  // its flag unset.
  while (in >> key >> value) {
    if (key == "variant") {
      k.variant = value;
    } else if (key == "die-seed" && unhex(value, raw, 8)) {
      // The first byte ends up on top. Eight shifts of 8 bits push out whatever an earlier
      // die-seed line left, so the last one counts.
      for (uint8_t b : raw)
        k.die_seed = k.die_seed << 8 | b;
      seed = true;
    } else if (key == "otp" && unhex(value, k.otp.data(), k.otp.size())) {
      otp = true;
    }
  }
  // The variant must be a known one, because the sensor's methods dereference find_variant's
  // result without a check.
  if (find_variant(k.variant) == nullptr || !seed || !otp)
    throw std::runtime_error("the sensor record " + path.string() +
                             " is damaged (want lines 'variant', 'die-seed', 'otp'); remove it to make a new sensor");
  return k;
}

// Writes a side file and renames it over the record, so the record's name refers to a whole text
// and not to a half-written one.
void save_kept(const std::filesystem::path &path, const Kept &k) {
  uint8_t raw[8];
  for (int i = 0; i < 8; ++i)
    raw[i] = static_cast<uint8_t>(k.die_seed >> (56 - 8 * i));
  const std::string text = "variant " + k.variant + "\ndie-seed " + hex_text(raw) + "\notp " +
                           hex_text(k.otp) + "\n";
  const std::filesystem::path tmp = path.string() + ".new";
  // O_TRUNC drops what an interrupted save left behind, and O_NOFOLLOW makes the open fail if the
  // side file's name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A short write counts as a failure. The sync comes before the rename so that the new name does
  // not reach the disk ahead of its content.
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  if (fd >= 0)
    ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write the sensor record " + path.string() + ": " + why);
  }
}

SensorAnswer line_of(const sim::kavro::KavroChipModel &chip) { return {true, chip.irq_line(), {}}; }

} // namespace

bool is_sensor_variant(const std::string &name) { return find_variant(name) != nullptr; }

// A speed that is not positive becomes 1, since the clock thread divides by it. _origin is read
// through _host and so must stay declared after it.
PhoneClock::PhoneClock(double speed, HostNs host_ns)
    : _speed(speed > 0 ? speed : 1.0), _host(std::move(host_ns)), _origin(_host()) {}

uint64_t PhoneClock::monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// An unset, empty, non-numeric or non-positive variable counts as absent. The first variable wins;
// otherwise a scale of 4 gives a speed of 0.25, and neither gives 1.
double PhoneClock::speed_from_environment() {
  auto positive = [](const char *name) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
      return 0.0;
    char *end = nullptr;
    const double d = std::strtod(v, &end);
    return end != v && d > 0 ? d : 0.0;
  };
  if (const double speed = positive("TEE_SIM_SEC_TIME_SPEED"); speed > 0)
    return speed;
  const double scale = positive("L4H_TIME_SCALE");
  return scale > 0 ? 1.0 / scale : 1.0;
}

// At speed 2, 5 ms of host time read as 10 ms. A host time before the origin reads as 0, because
// the unsigned difference would wrap.
std::chrono::nanoseconds PhoneClock::now() const {
  const uint64_t host = _host();
  const uint64_t elapsed = host > _origin ? host - _origin : 0;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(elapsed) * _speed));
}

PhoneSensor::PhoneSensor(const std::filesystem::path &data_dir, const std::string &requested, Log log)
    : PhoneSensor(data_dir, requested, std::move(log), PhoneClock(PhoneClock::speed_from_environment())) {}

PhoneSensor::PhoneSensor(const std::filesystem::path &data_dir, const std::string &requested, Log log,
                         PhoneClock clock)
    : _data_dir(data_dir), _clock(std::move(clock)) {
  const std::filesystem::path path = kept_path(data_dir);
  Kept k;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    k = load_kept(path);
    if (!requested.empty() && requested != k.variant)
      _note = "the data directory keeps sensor " + k.variant + ": --sensor " + requested + " is not used";
  } else {
    k.variant = requested.empty() ? kDefaultSensor : requested;
    // Checked before the record is written, so an unknown name leaves nothing behind in the data
    // directory.
    const auto *v = find_variant(k.variant);
    if (v == nullptr)
      throw std::runtime_error("unknown sensor variant '" + k.variant + "'");
    uint8_t raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1)
      throw std::runtime_error("no random bytes for the sensor's die seed");
    for (uint8_t b : raw)
      k.die_seed = k.die_seed << 8 | b;
    k.otp = sim::kavro::default_otp(v->id);
    // Saved before the chip is built, so a later failure in this constructor does not cost the
    // directory its die.
    save_kept(path, k);
  }
  _variant = k.variant;
  _die_seed = k.die_seed;
  _chip = std::make_shared<sim::kavro::KavroChipModel>(find_variant(_variant)->id);
  _chip->set_otp(k.otp);
  _chip->use_scene(_die_seed);
  // A capture's time counts from its trigger on the phone's clock; the
  // trigger wakes the clock thread, which otherwise sleeps to the next
  // detection period.
  _chip->set_timing({kDetectionPeriod, kCaptureTime, [this] { return _clock.now(); }, [this] {
                       std::lock_guard<std::mutex> hold(_tick_m);
                       _kick = true;
                       _tick_cv.notify_all();
                     }});
  // The fingerprint application's plug (a child of this process) finds the
  // socket in its environment. A socket that cannot be made (a data
  // directory path too long for one, say) leaves the rest of the phone
  // working: the application's transfers then read 0xFF.
  try {
    _link = std::make_unique<sim::sensor_link::SensorLinkServer>(socket(), _chip, log);
    ::setenv(sim::sensor_link::kSocketEnv, socket().c_str(), 1);
  } catch (const std::runtime_error &e) {
    ::unsetenv(sim::sensor_link::kSocketEnv);
    log(std::string("cannot serve the sensor: ") + e.what() + "; the application's transfers read 0xFF");
  }
  // The chip's clock: read when the chip's next event is due (the end of a
  // detection period, a capture's completion) or a capture was triggered,
  // so an idle phone wakes once per detection period. The chip is never
  // called with _tick_m held (its trigger hook takes _tick_m under the
  // chip's lock).
  _ticker = std::thread([this] {
    for (;;) {
      tick();
      // The delay is in phone time, so it is divided by the speed: an event 10 ms ahead at speed
      // 0.5 means 20 ms of host sleep, and an overdue one gives 0, raised to kMinTick.
      const auto next = _chip->next_event(), now = _clock.now();
      // Phone time ahead, in host microseconds, bounded before it becomes an
      // integer again.
      const double ahead_us = next > now ? static_cast<double>((next - now).count()) / 1000.0 / _clock.speed() : 0.0;
      const auto wait = std::chrono::microseconds(static_cast<int64_t>(
          std::clamp(ahead_us, static_cast<double>(kMinTick.count()), static_cast<double>(kMaxTick.count()))));
      std::unique_lock<std::mutex> hold(_tick_m);
      // The condition is tested before sleeping too, so a trigger that came between the tick and
      // this lock is not lost. Its flag stays set until this thread clears it.
      _tick_cv.wait_for(hold, wait, [this] { return _stop || _kick; });
      _kick = false;
      if (_stop)
        return;
    }
  });
}

PhoneSensor::~PhoneSensor() {
  // Neither hook may run once this object goes.
  _chip->set_timing({kDetectionPeriod, kCaptureTime, nullptr, nullptr});
  {
    // Set under the lock, so the thread cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> hold(_tick_m);
    _stop = true;
  }
  _tick_cv.notify_all();
  // The thread uses the chip, the clock and the mutex, so it must have ended before the members
  // are destroyed.
  if (_ticker.joinable())
    _ticker.join();
}

void PhoneSensor::tick() { _chip->advance_to(_clock.now()); }

uint32_t PhoneSensor::chip_type() const { return find_variant(_variant)->chip_type; }

std::filesystem::path PhoneSensor::socket() const { return sim::sensor_link::socket_path(_data_dir); }

// The seed is padded to 16 digits, the same form the record holds; with its terminator it fits the
// 24 bytes.
std::string PhoneSensor::describe() const {
  char seed[24];
  std::snprintf(seed, sizeof seed, "%016llx", static_cast<unsigned long long>(_die_seed));
  return "sensor " + _variant + " (chip type " + std::to_string(chip_type()) + "), die seed " + seed + ", kept in " +
         kept_path(_data_dir).string();
}

// The finger seed fixes the master print. The impression seed drives both the random parameters
// and the rendering, so no other randomness enters here and a test can repeat a touch by its two
// seeds.
SensorAnswer PhoneSensor::touch(uint64_t finger_seed, uint64_t impression_seed) {
  const auto &v = *find_variant(_variant);
  const int rows = static_cast<int>(v.rows), cols = static_cast<int>(v.cols);
  const fpgen::MasterPrint master = fpgen::make_master(finger_seed);
  fpgen::Rng rng(impression_seed);
  fpgen::ImpressionParams params = fpgen::random_impression(master, rows, cols, rng);
  params.seed = impression_seed;
  _chip->touch(fpgen::render_impression(master, rows, cols, params));
  return line_of(*_chip);
}

SensorAnswer PhoneSensor::lift() {
  _chip->lift();
  return line_of(*_chip);
}

SensorAnswer PhoneSensor::drift(int32_t counts) {
  _chip->set_drift(counts);
  return line_of(*_chip);
}

SensorAnswer PhoneSensor::wait_irq(uint32_t timeout_ms) {
  // A request for 90000 ms waits at most 60000.
  return {true, _chip->wait_irq(std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMs))), {}};
}

} // namespace teesim
