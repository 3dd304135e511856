// The accuracy run's own arithmetic and its reading of a generated set: the
// 95 % bound against the exact binomial bound's published values, and the
// set's files refused with their reasons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fp_frr_far.h"
#include "phone_fixture.h"

namespace {

using teesim::FrrFarSet;

TEST(FrrFar, UpperBoundIsTheExactBinomialBound) {
  struct Case { uint64_t events, trials; double bound; };
  // With no events the function must return 3 divided by the trials, capped at 1: 3/150000 is
  // 2e-5, and 3/2 becomes 1.0. The exact zero-event bound is about 2.996/n, some 0.14 % lower, so
  // the tolerance below tells the two apart. Zero trials, and events in every trial, both give
  // 1.0.
  for (const Case c : {Case{0, 1080, 3.0 / 1080}, Case{0, 150000, 2e-5}, Case{1, 100, 0.046560},
                       Case{5, 100, 0.102253}, Case{10, 1000, 0.016903}, Case{0, 0, 1.0}, Case{7, 7, 1.0},
                       Case{0, 2, 1.0}}) {
    // The tolerance scales with the bound: 2e-5 is checked to within 2e-9, 1.0 to within 1e-4.
    EXPECT_NEAR(teesim::rate_upper_bound_95(c.events, c.trials), c.bound, c.bound * 1e-4)
        << c.events << " in " << c.trials;
  }
}

// Public: the damage table's functions reach the directory.
class FrrFarSetFiles : public ::testing::Test {
public:
  void SetUp() override { dir_ = teesim::testsupport::fresh_test_dir("frr-far-set"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces a file that exists, so a damage function can overwrite what good_set wrote. The
  // stream is a temporary and closes at the end of the statement, so the loader finds all the
  // bytes on disk.
  void write(const std::string &name, const std::string &bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // A frame of 2 x 3 pixels whose values start at `first`.
  static std::string frame(uint16_t first, size_t pixels = 6) {
    std::string out;
    // Low byte first: 0x0102 is stored as 02 01. Six pixels make the 12 bytes that 2 rows of 3
    // need; the short frame's five make 10.
    for (size_t i = 0; i < pixels; ++i) {
      out += static_cast<char>((first + i) & 0xFF);
      out += static_cast<char>((first + i) >> 8);
    }
    return out;
  }
  // Two fingers of two impressions, listed out of order.
  void good_set() {
    write("truth.csv", "file,finger,impression,chip_type,rows,cols,dx\n"
                       "f001_i01.raw,1,1,14,2,3,0.5\n"
                       "f000_i01.raw,0,1,14,2,3,0.5\n"
                       "f000_i00.raw,0,0,14,2,3,0.5\n"
                       "f001_i00.raw,1,0,14,2,3,0.5\n");
    // Characters 3 and 7 are the last digits of finger and impression, so each frame starts at its
    // own value: f001_i01.raw at 0x100 + 1 + 1 = 0x102. A mixed-up file or swapped bytes then show
    // in the first pixel.
    for (const char *name : {"f000_i00.raw", "f000_i01.raw", "f001_i00.raw", "f001_i01.raw"})
      write(name, frame(static_cast<uint16_t>(0x100 * (name[3] - '0') + (name[7] - '0') + 1)));
    write("base.raw", frame(0x8000));
  }
  std::filesystem::path dir_;
};

TEST_F(FrrFarSetFiles, FingersInOrderWithTheirPixels) {
  good_set();
  FrrFarSet set;
  std::string why;
  ASSERT_TRUE(teesim::load_frr_far_set(dir_, set, why)) << why;
  EXPECT_EQ(set.chip_type, 14);
  ASSERT_EQ(set.fingers.size(), 2u);
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ(set.fingers[f].size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(set.fingers[f][i].finger, f);
      EXPECT_EQ(set.fingers[f][i].impression, i);
      EXPECT_EQ(set.fingers[f][i].pixels[0], 0x100 * f + i + 1) << "little-endian";
    }
  }
  EXPECT_EQ(set.base.back(), 0x8005);
}

TEST_F(FrrFarSetFiles, BrokenSetsAreRefusedWithTheirReason) {
  struct Case { const char *what; std::function<void(FrrFarSetFiles &)> damage; const char *reason; };
  const Case cases[] = {
      {"no truth.csv", [](FrrFarSetFiles &t) { std::filesystem::remove(t.dir_ / "truth.csv"); }, "cannot read"},
      {"a short frame", [](FrrFarSetFiles &t) { t.write("f001_i00.raw", frame(1, 5)); }, "holds 10 bytes, not 12"},
      {"no base frame", [](FrrFarSetFiles &t) { std::filesystem::remove(t.dir_ / "base.raw"); }, "base.raw"},
      {"another chip", [](FrrFarSetFiles &t) { t.write("truth.csv", "file,finger,impression,chip_type,rows,cols\n"
                                                                   "f000_i00.raw,0,0,14,2,3\nf000_i01.raw,0,1,10,2,3\n"); },
       "line 3 names another chip"},
      {"a path", [](FrrFarSetFiles &t) { t.write("truth.csv", "file,finger,impression,chip_type,rows,cols\n"
                                                              "../f000_i00.raw,0,0,14,2,3\n"); },
       "line 2 is not a frame's row"},
      {"a repeat", [](FrrFarSetFiles &t) { t.write("truth.csv", "file,finger,impression,chip_type,rows,cols\n"
                                                                "f000_i00.raw,0,0,14,2,3\nf000_i01.raw,0,0,14,2,3\n"); },
       "line 3 repeats an impression"},
      {"no rows column", [](FrrFarSetFiles &t) { t.write("truth.csv", "file,finger,impression,chip_type,cols\n"); },
       "no column 'rows'"},
      {"no frames", [](FrrFarSetFiles &t) { t.write("truth.csv", "file,finger,impression,chip_type,rows,cols\n"); },
       "lists no frames"},
  };
  for (const Case &c : cases) {
    // Writes the whole set again, which undoes the previous case's deletion or overwriting; each
    // case therefore has one fault.
    good_set();
    c.damage(*this);
    FrrFarSet set;
    std::string why;
    EXPECT_FALSE(teesim::load_frr_far_set(dir_, set, why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

} // namespace
