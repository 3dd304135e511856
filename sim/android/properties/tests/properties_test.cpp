// The property store through Android's calls: the key and value rules, the
// default, and values shared whole between processes.
#include "android_sim/property_store.h"
#include "cutils/properties.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives each test its own data directory, named by process id and test name, and points
// TEE_DATA_DIR at it. Forked children inherit the variable and so share the test's store.
class Properties : public ::testing::Test {
protected:
  void SetUp() override {
    _dir = fs::temp_directory_path() / ("props-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_dir);
    setenv("TEE_DATA_DIR", _dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TEE_DATA_DIR");
    fs::remove_all(_dir);
  }
  // Also checks on each read that the returned length matches the string written to the buffer.
  static std::string get(const char *key, const char *def = "dflt") {
    char value[PROPERTY_VALUE_MAX];
    const int n = property_get(key, value, def);
    EXPECT_EQ(n, static_cast<int>(std::strlen(value)));
    return value;
  }
  fs::path _dir;
};

TEST_F(Properties, KeyAndValueRules) {
  struct Case {
    std::string key, value;
    int result;
  } cases[] = {
      {"sivrel.vesk.init", "INIT_OK", 0},
      {std::string(31, 'k'), "v", 0},
      {std::string(32, 'k'), "v", -1},
      {"A-Z_a.z-09", std::string(91, 'x'), 0},
      {"too.long.value", std::string(92, 'x'), -1},
      {"", "v", -1},
      {"a/b", "v", -1},
      {"..", "v", -1},
      {"a b", "v", -1},
      {"x+1", "v", -1},
  };
  // The cases sit on both sides of the limits: keys of 31 and 32 characters, values of 91 and 92
  // bytes.
  for (const Case &c : cases) {
    EXPECT_EQ(property_set(c.key.c_str(), c.value.c_str()), c.result) << c.key;
    // A refused set stores nothing; a key that breaks the rules reads as
    // the default.
    EXPECT_EQ(get(c.key.c_str()), c.result == 0 ? c.value : "dflt") << c.key;
  }
  EXPECT_EQ(property_set(nullptr, "v"), -1);
  EXPECT_EQ(property_set("k", nullptr), -1);
}

TEST_F(Properties, UnsetAndEmptyGiveTheDefault) {
  EXPECT_EQ(get("sivrel.vesk.kvb.init"), "dflt");
  EXPECT_EQ(get("sivrel.vesk.kvb.init", nullptr), "");
  // Setting an empty value succeeds, yet the next read still gives the default.
  ASSERT_EQ(property_set("sivrel.vesk.kvb.init", ""), 0);
  EXPECT_EQ(get("sivrel.vesk.kvb.init"), "dflt");
  // A default longer than a value is cut to fit the caller's buffer.
  EXPECT_EQ(get("unset", std::string(200, 'd').c_str()), std::string(91, 'd'));
}

TEST_F(Properties, SharedAcrossProcessesAndClearedByABoot) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not run the test program's exit handlers or the
  // rest of the tests.
  if (child == 0)
    _exit(property_set("sivrel.vesk.kvb.uuid", "0123456789abcdef0123456789abcdef") == 0 ? 0 : 1);
  int status = 0;
  // Waiting for the child first guarantees that its value is in place before the parent reads.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(get("sivrel.vesk.kvb.uuid"), "0123456789abcdef0123456789abcdef");

  // The property calls offer no way to clear, so the test uses the store class on the same
  // directory.
  android_sim::PropertyStore(_dir).clear();
  EXPECT_EQ(get("sivrel.vesk.kvb.uuid"), "dflt");
  // This also needs the directory to exist, as clear makes it again after removing it.
  EXPECT_TRUE(fs::is_empty(_dir / "properties"));
}

TEST_F(Properties, ReadersSeeWholeValuesWhileOthersWrite) {
  // The two values differ in length and letter, so a cut or mixed read equals neither of them.
  const std::string a(91, 'a'), b(3, 'b');
  // Set before the writers start, so that the key is never unset while the loop below reads; a
  // default would count as torn.
  ASSERT_EQ(property_set("k", a.c_str()), 0);
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    // Writer 0 stores a and writer 1 stores b, 300 times each, while the parent reads.
    if (writers[w] == 0) {
      for (int i = 0; i < 300; ++i)
        if (property_set("k", (w ? b : a).c_str()) != 0)
          _exit(1);
      _exit(0);
    }
  }
  int torn = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string v = get("k");
    // Adds 1 for each read that is neither value. Counting lets the loop finish, so the writers
    // are still waited for.
    torn += v != a && v != b;
  }
  // Both writers must have ended before the files are counted, or a temporary file still in use
  // could be included.
  for (pid_t w : writers) {
    int status = 0;
    waitpid(w, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(torn, 0);
  // No temporary file is left behind.
  int files = 0;
  for (const auto &e : fs::directory_iterator(_dir / "properties"))
    files += e.is_regular_file();
  // The one file is the key itself, however many times it was replaced.
  EXPECT_EQ(files, 1);
}

} // namespace
