// km_service as its own program (over the platform fakes): start notice,
// command 29 through the keymaster client from a secure-world client, the
// same request refused through the normal world's gate, and a start without
// its server capability.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <l4host/launcher.h>

#include "console_lines.h"
#include "km_client.h"

namespace {

// Starts the service executable under a launcher and plays its clients from threads of the test
// process. The configuration built here gives fp and nw the same capability name on different
// gates, KS and K, so one client call reaches either the secure or the normal administration
// object. tzmsg has to be up before km starts, since the start notice is counted on its console.
std::string config(const std::string &dir) {
  return std::string(R"({"log_dir": ")") + dir + R"(", "echo_console": false, "programs": [
    {"name": "tzmsg", "executable": ")" STANDIN_EXE R"(", "args": ["tz_msg"], "phase": 0,
     "caps": [{"name": "TZ_msg", "gate": "M", "server": true}]},
    {"name": "km", "executable": ")" KM_SERVICE_EXE R"(", "on_demand": true,
     "caps": [{"name": "keymaster_server", "gate": "K", "server": true},
              {"name": "keymaster_secure", "gate": "KS", "server": true},
              {"name": "TZ_msg", "gate": "M"}]},
    {"name": "km_bare", "executable": ")" KM_SERVICE_EXE R"(", "on_demand": true,
     "caps": [{"name": "TZ_msg", "gate": "M"}]},
    {"name": "fp", "caps": [{"name": "keymaster_client", "gate": "KS"}]},
    {"name": "nw", "caps": [{"name": "keymaster_client", "gate": "K"}]}
  ]})";
}

using standins::testing::wait_console;
using standins::testing::wait_until;

int notices(const l4h::Launcher &l) { return standins::testing::console_count(l, "tzmsg", "TZ_msg code=65 value=0"); }

TEST(KmServiceEndToEnd, BootsAndServesCommand29ToSecureClientsOnly) {
  char tmpl[] = "/tmp/km-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    l4h::Launcher l(l4h::parse_launch_config(config(dir)));
    l.boot();
    wait_console(l, "tzmsg", "tz_msg ready");
    ASSERT_TRUE(l.start_program("km"));
    wait_until([&] { return notices(l) != 0; });
    // The wait only shows that a notice came; this fixes the count at one, the baseline for the
    // km_bare check below.
    ASSERT_EQ(1, notices(l));

    unsigned char key1[32] = {}, key2[32] = {};
    uint32_t len1 = 0, len2 = 0;
    int rc1 = -1, rc2 = -1;
    // Each client gets a thread of its own, so the thread that joined as fp is not reused for nw.
    std::thread([&] {
      l.join("fp");
      rc1 = get_hmac_key(key1, &len1);
      rc2 = get_hmac_key(key2, &len2);
    }).join();
    EXPECT_EQ(0, rc1);
    EXPECT_EQ(0, rc2);
    EXPECT_EQ(32u, len1);
    EXPECT_EQ(0, memcmp(key1, key2, 32));
    EXPECT_NE(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(key1, key1 + 32));

    // Starts at 0 so that the -100 expected below must come from the call; the zeros in key3
    // likewise show that a refused request writes no key.
    int rc_nw = 0;
    unsigned char key3[32] = {};
    uint32_t len3 = 0;
    std::thread([&] {
      l.join("nw");
      rc_nw = get_hmac_key(key3, &len3);
    }).join();
    EXPECT_EQ(-100, rc_nw);
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(key3, key3 + 32));

    // Without its server capability the program ends with 1 and sends no notice.
    ASSERT_TRUE(l.start_program("km_bare"));
    EXPECT_EQ(1, l.wait_exit("km_bare", 20000));
    // km_bare does hold the TZ_msg gate, so the unchanged count shows that main returned before
    // sending.
    EXPECT_EQ(1, notices(l));
  }
  // The inner block has ended, so the launcher is destroyed before its log directory is removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
