// What the whole-phone tests share: the small file and command helpers they
// check results with, and PhoneFixture, a test that boots the simulated
// phone from a launch configuration, with programs of its own added, on a
// fresh data directory per test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <l4host/launcher.h>

#include "hex_bytes.h"
#include "nw/normal_world.h"
#include "phone_boot.h"

namespace teesim::testsupport {

using Bytes = std::vector<uint8_t>;

// The services every secure program reaches: the log, messages and
// semaphores, as capability entries of the launch configuration.
inline const std::string kSvcCaps =
    R"({"name": "TZ_log", "gate": "tzlog"}, {"name": "TZ_msg", "gate": "tzmsg"}, {"name": "TZ_sem", "gate": "sem"})";

using standins::testing::hex;
// What a shell command prints, trailing newlines and spaces cut; empty when
// it cannot be started.
std::string run(const std::string &command);
// A shell command's exit status, all it prints discarded.
int sh(const std::string &command);
Bytes read_bytes(const std::filesystem::path &file);
void write_bytes(const std::filesystem::path &file, const Bytes &bytes);

// An empty directory for the running test in the system's temporary
// directory: `prefix`, the test's name and this process's id.
std::filesystem::path fresh_test_dir(const std::string &prefix);

// Boots the phone of a launch configuration with real-time IPC time-outs
// and the development device secret; the secure world's log lines are kept
// for failure messages. Each test gets its own directory `dir`, holding the
// configuration the phone boots ("phone.json") and its data directory.
class PhoneFixture : public ::testing::Test {
protected:
  // `config`: the launch configuration to start from; `dir_prefix` names the
  // test directories.
  PhoneFixture(std::string config, std::string dir_prefix);

  void SetUp() override;
  void TearDown() override;

  // Programs the suite adds, as entries of the configuration's program
  // list; they go in before the normal world's client. Asked once `dir`
  // exists.
  virtual std::string extra_programs() const { return ""; }
  // Every event the normal world reports, after a log line has been kept.
  virtual void on_event(const nwsim::NwEvent &) {}
  // Once a boot has completed, each restart included.
  virtual void on_booted() {}

  // Boots the phone and asserts that the boot completes; `starting` runs
  // once the phone exists, before it boots.
  void boot(const std::function<void()> &starting = {});
  // The whole phone stops and a new one boots on the same data directory.
  void restart();
  // Runs `f` in the secure-world harness task "secure_client".
  template <typename F> void as_secure_client(F f) {
    std::thread([&] {
      phone->launcher().join("secure_client");
      f();
    }).join();
  }
  // What the secure world has logged so far.
  std::string logs();

  std::filesystem::path dir;
  std::unique_ptr<teesim::PhoneBoot> phone;

private:
  const std::string config_, dir_prefix_;
  std::mutex log_mutex_;
  std::string secure_log_;
};

} // namespace teesim::testsupport
