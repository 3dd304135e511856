// In-process storage service for tests: the TZ_vfs test device over a
// sandbox (with the RPMB model programmed with key 1), the TZ_sem and TZ_msg
// stand-ins, the service's sixteen spaces, and a client task holding every
// space capability (and "sst_client" for "tee_00").
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "crypto_models.h"
#include "crypto_platform.h"
#include "hex_bytes.h"
#include "keylib/sst_key.h"
#include "sst_server.h"
#include "standins/tz_msg_server.h"
#include "standins/tz_sem_server.h"
#include "tz_crypto_server.h"
#include "vfs_test_server.h"
#include "vmbridge/device.h"

namespace ssttest {

using l4h::testing::TestTask;
namespace fs = std::filesystem;

// A failing key derivation is recorded as a test failure, but the buffer is still returned.
inline std::vector<uint8_t> key_of(uint32_t number, uint32_t len) {
  std::vector<uint8_t> k(len);
  EXPECT_EQ(0, sst_get_key(number, k.data(), len));
  return k;
}

using standins::testing::hex;

class SstFixture : public ::testing::Test {
protected:
  void SetUp() override {
    l4h_set_time_scale(0.01);
    std::string tmpl = (fs::temp_directory_path() / "sst-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer.
    ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    vfs_ = std::make_unique<vfstest::Vfs_test_server>(dir_);
    const auto k1 = key_of(1, 32);
    // Tests derive key 1 again with key_of to check or forge MACs, so the model must hold the same
    // 32 bytes.
    ASSERT_EQ(0, vfs_->rpmb().program_key(std::span<const uint8_t, 32>(k1.data(), 32)));
    for (const char *d : {"data/kvb/tee_00", "data/kvb/tee_01", "data/kvb/tee_03"})
      fs::create_directories(dir_ / "fs" / d);
    auto vfs = l4h::testing::make_gate("TZ_vfs");
    auto sem = l4h::testing::make_gate("TZ_sem");
    auto msg = l4h::testing::make_gate("TZ_msg");
    auto crypto = l4h::testing::make_gate("TZ_crypto");
    for (TestTask *t : {&platform_, &sst_, &client_}) {
      t->add_cap("TZ_vfs", vfs);
      t->add_cap("TZ_sem", sem);
      t->add_cap("TZ_msg", msg);
    }
    // The storage service draws its RPMB read nonces from the crypto engine.
    platform_.add_cap("TZ_crypto", crypto);
    // Only the service's own capability is optional; the platform always serves the crypto gate.
    if (with_random())
      sst_.add_cap("TZ_crypto", crypto);
    for (const auto &row : sst_space_table) {
      auto g = l4h::testing::make_gate(row.name);
      // A skipped space is missing from the service only. The client still gets its gate.
      if (!skip_space(row.name))
        sst_.add_cap(row.name, g, L4_CAP_FPAGE_RWSD);
      client_.add_cap(row.name, g);
      if (std::string(row.name) == "tee_00")
        client_.add_cap("sst_client", g);
    }
    // Raised by each server thread when it is ready; SetUp lowers it in between, so one flag
    // serves both starts.
    std::atomic<bool> ready{false};
    platform_
        .spawn([&] {
          static L4Re::Util::Registry_server<> srv;
          srv.registry()->register_obj(vfs_->device(), "TZ_vfs");
          srv.registry()->register_obj(&sem_, "TZ_sem");
          srv.registry()->register_obj(&msg_, "TZ_msg");
          // The models must be installed before crypto_probe looks for the engine.
          static sim::crypto::Models models = sim::crypto::install(sim::crypto::ModelConfig{1, {}, {}});
          crypto_ = std::make_unique<TZ_crypto_server>();
          crypto_->set_ops(crypto_probe(nullptr));
          srv.registry()->register_obj(crypto_.get(), "TZ_crypto");
          // Set before the loop, which does not return.
          ready = true;
          srv.loop();
        })
        .detach();
    // The service sends its notice while starting, so the platform's objects have to be registered
    // first.
    while (!ready)
      std::this_thread::yield();
    ready = false;
    sst_.spawn([&] {
          static L4Re::Util::Registry_server<> srv;
          static admin_server admins[SST_SPACE_COUNT];
          // Stored before ready is raised, so a test sees the final result as soon as SetUp
          // returns.
          init_result_ = sst_service_init(admins);
          ready = true;
          // After a failed start-up the thread simply ends; SetUp still completes and the test can
          // examine init_result_.
          if (init_result_ == 0)
            srv.loop();
        })
        .detach();
    while (!ready)
      std::this_thread::yield();
  }
  void TearDown() override {
    // A hook usually refers to local variables of the test body, which are gone by now.
    vfs_->set_ioctl_hook(nullptr);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A test may leave one space capability out of the service's table.
  virtual bool skip_space(const char *) const { return false; }
  // A test may leave the service without its random source.
  virtual bool with_random() const { return true; }

  // Runs the MAC check of rpmb_mac_check.py over n frames.
  static bool python_mac_ok(const std::vector<uint8_t> &key, const uint8_t *frames, size_t n, const fs::path &dir) {
    // The process id keeps test processes that share a directory from overwriting each other's
    // file.
    const fs::path f = dir / ("frames-" + std::to_string(::getpid()) + ".bin");
    FILE *out = std::fopen(f.c_str(), "wb");
    if (out == nullptr)
      return false;
    std::fwrite(frames, 512, n, out);
    std::fclose(out);
    // The script gets the key in hex and the file path as arguments; its exit status 0 means the
    // MAC matched.
    const std::string cmd = std::string("python3 ") + RPMB_MAC_CHECK + " " + hex(key.data(), key.size()) + " " +
                            f.string();
    return std::system(cmd.c_str()) == 0;
  }

  // Static because the detached server threads go on using these objects after a test's fixture
  // object is destroyed.
  static inline std::unique_ptr<vfstest::Vfs_test_server> vfs_;
  static inline std::unique_ptr<TZ_crypto_server> crypto_;
  static inline standins::Tz_sem_server sem_;
  static inline standins::Tz_msg_server msg_;
  // Starts at 1, so a start-up that has not run is not taken for success.
  static inline std::atomic<int> init_result_{1};
  fs::path dir_;
  TestTask platform_{"platform"};
  TestTask sst_{"sst_service"};
  TestTask client_{"client"};
};

} // namespace ssttest
