/*
 * Runs shell commands, moves whole files in and out of memory, and takes a simulated phone through
 * one test. SetUp writes a per-test launch configuration, boot() starts a phone from it, and
 * TearDown destroys both. Log lines arrive through the event callback and gather in one string
 * under a mutex, which restart() leaves uncleared, so logs() spans reboots.
 */
#include "phone_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <unistd.h>

#include <l4host/hooks.h>

namespace teesim::testsupport {

namespace fs = std::filesystem;

std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr)
    out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// The parentheses make the redirection cover the whole command: for "a; b" it would otherwise
// silence b alone.
int sh(const std::string &command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

Bytes read_bytes(const fs::path &file) {
  std::ifstream f(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path &file, const Bytes &bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fs::path fresh_test_dir(const std::string &prefix) {
  const fs::path dir =
      fs::temp_directory_path() / (prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                   std::to_string(getpid()));
  // Process ids get reused, so an earlier run may have left a directory of this name.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

PhoneFixture::PhoneFixture(std::string config, std::string dir_prefix)
    : config_(std::move(config)), dir_prefix_(std::move(dir_prefix)) {}

void PhoneFixture::SetUp() {
  // Real-time IPC time-outs: a scaled one would cut the keymaster's first,
  // slower answers short on a loaded machine.
  setenv("L4H_TIME_SCALE", "1", 1);
  l4h_set_time_scale(1.0);
  unsetenv("TEE_DEVICE_SECRET");
  dir = fresh_test_dir(dir_prefix_);
  std::ifstream in(config_);
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = json.find(R"(    {"name": "nw_client")");
  ASSERT_NE(at, std::string::npos) << "no normal-world client in " << config_;
  // The client's entry follows directly, so each added entry must end with its own comma.
  json.insert(at, extra_programs());
  std::ofstream(dir / "phone.json") << json;
}

void PhoneFixture::TearDown() {
  phone.reset();
  fs::remove_all(dir);
}

void PhoneFixture::boot(const std::function<void()> &starting) {
  teesim::PhoneOptions o;
  o.quiet = true;
  o.events = [this](const nwsim::NwEvent &e) {
    if (e.kind == nwsim::NwEvent::Kind::LogLine) {
      // The guard ends with this block, so on_event() runs without the mutex that logs() also
      // takes.
      std::lock_guard g(log_mutex_);
      secure_log_ += e.text + "\n";
    }
    on_event(e);
  };
  phone = std::make_unique<teesim::PhoneBoot>((dir / "phone.json").string(), (dir / "data").string(), o);
  if (starting)
    starting();
  const teesim::BootResult r = phone->boot(std::chrono::seconds(60));
  // A failed assertion returns from here, so on_booted() is skipped.
  ASSERT_TRUE(r.complete) << r.reason;
  on_booted();
}

void PhoneFixture::restart() {
  // Without this, boot() would construct the new phone while the old one still held the data
  // directory.
  phone.reset();
  boot();
}

std::string PhoneFixture::logs() {
  // What the secure side has written so far, without waiting for the normal
  // world's next look at the log ring.
  if (phone)
    phone->normal_world().poll_log();
  // Locked only after the poll, whose log lines would reach the callback that takes this same
  // non-recursive mutex.
  std::lock_guard g(log_mutex_);
  return secure_log_;
}

} // namespace teesim::testsupport
