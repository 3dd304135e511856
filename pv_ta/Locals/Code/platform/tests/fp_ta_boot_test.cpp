// fp_ta as its own program (over the adapter's test stand-in): its start
// lines, the readiness notice {66, 0} sent before "fp_server" is bound, a
// command through the bound gate, and --help.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <l4host/launcher.h>

namespace {

std::string config(const std::string& dir) {
    return std::string(R"({"log_dir": ")") + dir + R"(", "echo_console": false, "programs": [
    {"name": "tzlog", "executable": ")" STANDIN_EXE R"(", "args": ["tz_log"], "phase": 0,
     "caps": [{"name": "TZ_log", "gate": "L", "server": true}]},
    {"name": "fp", "executable": ")" FP_TA_EXE R"(", "on_demand": true,
     "caps": [{"name": "fp_server", "gate": "F", "server": true},
              {"name": "TZ_msg", "gate": "M"}, {"name": "TZ_log", "gate": "L"}]},
    {"name": "probe", "caps": [{"name": "fp_client", "gate": "F"}]}
  ]})";
}

// One administration request (opcode 7, refused by a bound server): the
// reply label, or the IPC error as a negative number below -1000.
long admin_probe() {
    const l4_cap_idx_t gate = l4re_env_get_cap("fp_client");
    L4::Ipc::Iostream ios(l4_utcb());
    ios << static_cast<l4_uint32_t>(7);
    const l4_msgtag_t t = ios.call(gate);
    if (l4_msgtag_has_error(t)) return -1000 - static_cast<long>(l4_ipc_error(t, l4_utcb()));
    return l4_msgtag_label(t);
}

// The log stand-in prints each line as "TZ_log line <length> <hex>".
std::string decoded(const std::string& line) {
    const std::string tag = "TZ_log line ";
    if (line.rfind(tag, 0) != 0) return line;
    const auto hex_at = line.find(' ', tag.size());
    if (hex_at == std::string::npos) return line;
    std::string text;
    for (size_t i = hex_at + 1; i + 1 < line.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return text;
}

bool console_has(const l4h::Launcher& l, const std::string& name, const std::string& text) {
    for (const std::string& line : l.console(name))
        if (decoded(line).find(text) != std::string::npos) return true;
    return false;
}

std::string consoles(const l4h::Launcher& l) {
    std::string all;
    for (const char* name : {"tzlog", "fp"})
        for (const std::string& line : l.console(name)) all += std::string(name) + ": " + decoded(line) + "\n";
    return all;
}

TEST(FpTaBoot, NoticeBeforeTheGateIsBoundThenServes) {
    char tmpl[] = "/tmp/fp-ta-boot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        l4h::Launcher l(l4h::parse_launch_config(config(dir)));
        std::promise<std::pair<uint32_t, uint32_t>> notice;
        std::promise<void> probed;
        std::shared_future<void> probed_f = probed.get_future().share();
        std::atomic<int> notices{0};
        // The agent's side of TZ_msg: the notice is answered only after the
        // harness has looked at "fp_server".
        l.serve_gate("M", [&](l4_umword_t, L4::Ipc::Iostream& ios) -> long {
            l4_uint32_t code = 0, value = 0;
            ios >> code >> value;
            if (notices++ == 0) {
                notice.set_value({code, value});
                probed_f.wait();
            }
            ios << static_cast<l4_uint32_t>(0);
            return 0;
        });
        l.boot();
        for (int i = 0; i < 500 && !console_has(l, "tzlog", "tz_log ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(l.start_program("fp"));
        auto f = notice.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(f.get(), (std::pair<uint32_t, uint32_t>{66, 0}));
        long before = 0, after = 0;
        std::thread([&] {
            l.join("probe");
            before = admin_probe();
            probed.set_value();
            for (int i = 0; i < 500 && (after = admin_probe()) != -38; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }).join();
        // Unbound while the notice was out: the call fails at once.
        EXPECT_LT(before, -1000);
        EXPECT_EQ(after, -38);
        for (int i = 0; i < 500 && !console_has(l, "tzlog", "fp server start success"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(console_has(l, "tzlog", "FP TA build at 2017-05-22_12:03:17")) << consoles(l);
        EXPECT_TRUE(console_has(l, "tzlog", "[VESK][FP]VESK fp server start.123sy"));
        EXPECT_TRUE(console_has(l, "tzlog", "[VESK][FP]VESK fp server start success."));
        EXPECT_TRUE(l.running("fp"));
    }
    std::filesystem::remove_all(dir);
}

TEST(FpTaBoot, HelpAndBadArguments) {
    EXPECT_EQ(WEXITSTATUS(std::system(FP_TA_EXE " --help >/dev/null")), 0);
    EXPECT_EQ(WEXITSTATUS(std::system(FP_TA_EXE " --bogus 2>/dev/null")), 2);
}

}  // namespace
