// The normal-world root's path rule, and a program run with the root
// preloaded: each call lands in TEE_DATA_DIR/fs and nowhere else.
#include "path_map.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// mapped is null for a path that must stay untouched; out is then not compared.
struct MapCase {
  const char *path;
  nwroot_map_result result;
  const char *mapped;
};

TEST(NwrootMap, PhoneTreesWholeComponentsOnly) {
  const MapCase cases[] = {
      {"/data", NWROOT_MAPPED, "/r/fs/data"},
      {"/data/kvb/tee_00/x", NWROOT_MAPPED, "/r/fs/data/kvb/tee_00/x"},
      {"/sys/class/mmc_host/mmc0/mmc0:0001/cid", NWROOT_MAPPED, "/r/fs/sys/class/mmc_host/mmc0/mmc0:0001/cid"},
      {"/proc/rid", NWROOT_MAPPED, "/r/fs/proc/rid"},
      {"/vendor/etc/kvbtool.conf", NWROOT_MAPPED, "/r/fs/vendor/etc/kvbtool.conf"},
      {"/database", NWROOT_UNTOUCHED, nullptr},
      {"/system/bin/sh", NWROOT_UNTOUCHED, nullptr},
      {"/proc/self/maps", NWROOT_UNTOUCHED, nullptr},
      {"/proc/ridx", NWROOT_UNTOUCHED, nullptr},
      {"/vendors", NWROOT_UNTOUCHED, nullptr},
      {"data/local", NWROOT_UNTOUCHED, nullptr},
      {"", NWROOT_UNTOUCHED, nullptr},
      {nullptr, NWROOT_UNTOUCHED, nullptr},
  };
  for (const MapCase &c : cases) {
    // out is filled afresh for each case, so a result left by an earlier path cannot satisfy a
    // later one.
    char out[64] = "unchanged";
    // Streaming a null char pointer is not allowed, hence the substitute text for the null case.
    EXPECT_EQ(nwroot_map("/r/fs", c.path, out, sizeof out), c.result) << (c.path ? c.path : "(null)");
    if (c.mapped) {
      EXPECT_STREQ(out, c.mapped);
    }
  }
}

TEST(NwrootMap, HostPathThatDoesNotFitIsRefused) {
  char out[16];
  EXPECT_EQ(nwroot_map("/r/fs", "/data/0123456789", out, sizeof out), NWROOT_TOO_LONG);
  EXPECT_EQ(nwroot_map("/r/fs", "/data/0123", out, sizeof out), NWROOT_MAPPED); // 16 with the NUL
  // The root's 5 characters and the path's 11 fill all 16 bytes and leave no room for the NUL.
  EXPECT_EQ(nwroot_map("/r/fs", "/data/01234", out, sizeof out), NWROOT_TOO_LONG);
  // Without a root a phone path never falls through to the host's /data.
  EXPECT_EQ(nwroot_map("", "/data/x", out, sizeof out), NWROOT_TOO_LONG);
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text fails
// for a missing file as well.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NwrootPreload, EveryCoveredCallLandsBelowTheRoot) {
  // The process id keeps concurrent runs apart, and remove_all clears what an earlier run with the
  // same id may have left.
  const fs::path tmp = fs::temp_directory_path() / ("nwroot-" + std::to_string(getpid()));
  fs::remove_all(tmp);
  const fs::path data = tmp / "phone";
  const fs::path host = tmp / "host";
  // The probe makes /data/nw itself but expects the trees above it, and the three files written
  // below, to exist already.
  fs::create_directories(data / "fs/data");
  fs::create_directories(data / "fs/vendor/etc");
  fs::create_directories(data / "fs/sys/class");
  fs::create_directories(data / "fs/proc");
  fs::create_directories(host);
  std::ofstream(data / "fs/vendor/etc/probe.conf") << "x=1\n";
  std::ofstream(data / "fs/sys/class/probe") << "1\n";
  // Sixteen bytes, exactly what the probe's read of /proc/rid asks for.
  std::ofstream(data / "fs/proc/rid") << "0123456789abcdef";

  // The child gets a copy of this environment with its own preload and data directory. This
  // process keeps its environment, so the checks after the run use plain host paths. 11 and 13 are
  // the lengths of the two prefixes, '=' included.
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 11) != "LD_PRELOAD=" && std::string_view(*e).substr(0, 13) != "TEE_DATA_DIR=")
      env.emplace_back(*e);
  env.push_back(std::string("LD_PRELOAD=") + NWROOT_PRELOAD);
  env.push_back("TEE_DATA_DIR=" + data.string());
  std::vector<char *> envp;
  // envp points into the strings of env, so env must not grow or change from here until the spawn.
  for (auto &s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = NWROOT_PROBE, arg = host.string();
  char *argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 is success.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status is meaningful only for a child that exited by itself, not for one killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const fs::path nw = data / "fs/data/nw";
  // The probe wrote "open", renamed the file and cut it to 2 bytes, so this one text confirms
  // three calls.
  EXPECT_EQ(slurp(nw / "renamed"), "op");
  EXPECT_EQ(slurp(nw / "renamedat"), "ope");
  EXPECT_EQ(slurp(nw / "renamedat2"), "openat");
  EXPECT_EQ(slurp(nw / "openat64"), "openat64");
  EXPECT_EQ(slurp(nw / "fopen"), "fopen");
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits.
  EXPECT_EQ(fs::status(nw / "renamed").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(nw / "renamedat").permissions() & fs::perms::all, fs::perms(0640));
  // The first three names vanished through renames, the others through removal.
  for (const char *gone : {"open", "open64", "openat", "creat", "creat64", "fopen64", "sub"})
    EXPECT_FALSE(fs::exists(nw / gone)) << gone;
  EXPECT_EQ(slurp(host / "untouched"), "host");
  // The probe ran with its working directory here: nothing leaked into a
  // relative "data".
  EXPECT_FALSE(fs::exists("data"));
  fs::remove_all(tmp);
}

} // namespace
