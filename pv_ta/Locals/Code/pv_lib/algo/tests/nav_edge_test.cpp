// Navigation front, back end and move detection on hand-made frames: the
// edge cases of the chip series, modes, geometry and base; the detector's
// decision rules with controlled centroids and motion; bad input; and the
// finger-down detection reading the real navigation base.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fp_core/finger_down.h"
#include "fp_ta_standins.h"
#include "hbd/pv_heart_beat.h"
#include "nav/kavro_f_series/kavro_f_series_navigation.h"
#include "nav/kavro_f_series/pv_kavro_f_series_nav.h"
#include "nav/pv_nav.h"
#include "test_heap.h"

namespace {

constexpr uint16_t kBase = 3000;

// Builds the log a failing call is expected to leave. The newline is an entry of its own after
// each message, so one message takes two entries; an empty text leaves just the exit message.
std::vector<std::string> exitLines(const std::string& module, const std::string& fn, const std::string& text,
                                   const std::string& err, int code) {
    std::vector<std::string> lines;
    if (!text.empty()) lines = {"[PV_TA][E][" + module + "][" + fn + "] " + text, "\n"};
    lines.push_back("[PV_TA][E][" + module + "][" + fn + "] exit. err=" + err + ", errno=" + std::to_string(code));
    lines.push_back("\n");
    return lines;
}

// Sensor type 0 (the whole-image variant): the signal image samples frame
// row 4 + 2r, column 4 + 2c. Blobs are given in signal-image cells.
struct Type0Frames {
    static constexpr int kRows = 88, kCols = 108;
    std::vector<uint16_t> base = std::vector<uint16_t>(kRows * kCols, kBase);
    // The generator runs on from one blob to the next, so two blobs over the same cells still get
    // different textures. A fixed seed keeps each test repeatable.
    std::mt19937 rng{5};

    // Random texture (no match between frames) over cells [r0, r1] x [c0, c1].
    std::vector<uint16_t> blob(int r0, int r1, int c0, int c1) {
        std::vector<uint16_t> f = base;
        // Signal is base minus sample. At 300 or more, each blob cell lies well above the 100 that
        // this sensor type still treats as untouched.
        std::uniform_int_distribution<int> signal(300, 1500);
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) f[static_cast<size_t>(4 + 2 * r) * kCols + 4 + 2 * c] = kBase - signal(rng);
        return f;
    }
};

// Word order: mode, sensor type, selector, rows, gap, the two vote thresholds, 0, frames per
// event, then the fixed 40 and 2. The test of pv_nav_set_config below shows the same layout.
const uint32_t kType0Config[NAV_CFG_WORDS] = {3, 0, 0, Type0Frames::kRows, 2, 1, 1, 0, 20, 40, 2};

// One call to the detector: the frame and whether the finger has just lifted.
struct Step {
    std::vector<uint16_t> frame;
    bool up;
};

// What the detector reported for the last frame it was given: result code, debug record and
// tracking status.
struct Outcome {
    uint32_t result = 0;
    int32_t rec[kNavDebugWords] = {};
    uint32_t track_status = 0;
};

// Plays the steps through the detector itself, without the navigation front, and stops at the
// first non-zero result. The detector keeps a gesture between calls, so each run first has to
// clear what the previous one left.
Outcome detect(const std::vector<Step>& steps, const std::vector<uint16_t>& base, const uint32_t* cfg) {
    Outcome o;
    {
        // A finger-up frame drops whatever gesture an earlier case left.
        NavDebugDesc debug{0, 0, nullptr, 0};
        // The base serves as its own frame, so there is no signal at all, and the last field marks
        // the finger as up.
        const NavFrameDesc fd{base.data(), base.data(), static_cast<uint32_t>(base.size()), 1};
        EXPECT_EQ(MoveDetectAllDirectPro(&fd, &o.result, cfg, &debug), 0u);
        // The clearing frame may itself have reported the end of an old gesture, which must not
        // count as a result of this run.
        o.result = 0;
    }
    for (const Step& s : steps) {
        // Cleared per frame, so the record returned holds words of the last frame alone.
        std::memset(o.rec, 0, sizeof o.rec);
        NavDebugDesc debug{0, 0, o.rec, kNavDebugBytes};
        const NavFrameDesc fd{s.frame.data(), base.data(), static_cast<uint32_t>(base.size()), s.up ? 1u : 0u};
        EXPECT_EQ(MoveDetectAllDirectPro(&fd, &o.result, cfg, &debug), 0u);
        o.track_status = debug.track_status;
        // Stopping here keeps the record and status of the deciding frame; a further frame would
        // overwrite them.
        if (o.result != 0) break;
    }
    return o;
}

// A touch over the whole frame with a fixed random texture per seed (it
// matches itself only unshifted).
std::vector<uint16_t> texture(uint32_t rows, uint32_t cols, int seed) {
    // A new generator per call makes the frame depend on the seed alone: the same seed gives the
    // identical frame, a still finger, and another seed gives one that does not match.
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::uniform_int_distribution<int> signal(500, 1300);
    std::vector<uint16_t> f(rows * cols);
    for (auto& v : f) v = static_cast<uint16_t>(kBase - signal(rng));
    return f;
}

// Each test starts with a cleared call table, as if pv_nav_init had not run, so none depends on
// the chip another test set up.
class NavFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        g_nav_apis = {};
    }
    // Chip type 9 (108 x 25 frames, gap 3), mode, default words, flat base.
    void initChip9(uint32_t mode = PV_NAV_MODE_XY) {
        // The order matters: init sets the geometry that the configuration words copy and that the
        // base length is checked against. A failed ASSERT leaves only this helper, and the calling
        // test goes on.
        ASSERT_EQ(pv_nav_init(1, 9, 108, 25, 3), 0u);
        ASSERT_EQ(pv_nav_set_mode(mode), 0u);
        ASSERT_EQ(pv_nav_set_config(0, 1, 1, 2, 1, 0, 0, 20), 0u);
        base_.assign(108 * 25, kBase);
        ASSERT_EQ(pv_nav_set_base(base_.data(), static_cast<uint32_t>(base_.size())), 0u);
        // Drops the set-up's own messages, so a test can look for its first message at index 0.
        fp_ta_standin::clearLog();
    }
    std::vector<uint16_t> base_;
};

}  // namespace

TEST_F(NavFrontTest, ChipSeriesAboveTwoLeavesTheTableUntouched) {
    EXPECT_EQ(pv_nav_init(3, 9, 108, 25, 3), 1003u);
    EXPECT_EQ(g_nav_apis.init, nullptr);
    EXPECT_EQ(g_nav_apis.move_detect, nullptr);
    std::vector<std::string> want = {"[PV_TA][E][pv_nav][pv_nav_init] invalid chip series", "\n"};
    const auto exit = exitLines("pv_nav", "pv_nav_init", "", "PV_ERROR_BAD_PARAMS", 1003);
    want.insert(want.end(), exit.begin(), exit.end());
    EXPECT_EQ(fp_ta_standin::logLines(), want);
    // Before any init a detection is refused, not called through an empty table.
    uint32_t code = 0;
    EXPECT_EQ(pv_nav_detect(base_.data(), 0, 0, 1, &code), 1003u);
    // Series 2 is the highest one accepted, and only now does the table get its functions.
    EXPECT_EQ(pv_nav_init(2, 9, 108, 25, 3), 0u);
    EXPECT_EQ(g_nav_apis.move_detect, &pv_kavro_f_series_nav_move_detect);
}

// Type 8 passes rows before columns, the other types in the table columns before rows: 108 and 88
// for type 9 become 88 rows and 108 columns. The third number is stored as the gap unchanged.
TEST_F(NavFrontTest, GeometryOfEachChipType) {
    struct Case {
        uint32_t type, a, b, c, rows, cols, sensor;
    };
    for (const Case& k : {Case{8, 88, 108, 2, 88, 108, 0}, Case{9, 108, 88, 2, 88, 108, 1}, Case{7, 64, 26, 6, 26, 64, 4},
                          Case{11, 132, 25, 4, 25, 132, 2}, Case{12, 54, 28, 6, 28, 54, 5}, Case{14, 64, 25, 3, 25, 64, 10}}) {
        ASSERT_EQ(pv_nav_init(1, k.type, k.a, k.b, k.c), 0u);
        EXPECT_EQ(g_kavro_f_series_nav_rows, k.rows) << k.type;
        EXPECT_EQ(g_kavro_f_series_nav_cols, k.cols) << k.type;
        EXPECT_EQ(g_kavro_f_series_nav_gap, k.c) << k.type;
        EXPECT_EQ(g_sensor_type, k.sensor) << k.type;
    }
    // An unknown chip type is logged and changes nothing.
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_nav_init(1, 15, 1, 2, 3), 0u);
    // Still the 25 rows of type 14, the last row of the table above.
    EXPECT_EQ(g_kavro_f_series_nav_rows, 25u);
    // A search from position 0 backwards can match only at the start, so this tests for a prefix;
    // the chip type's name that follows is left open.
    EXPECT_EQ(fp_ta_standin::logLines().at(0).rfind(
                  "[PV_TA][E][pv_kavro_f_series_nav][pv_kavro_f_series_nav_init] unknown chip_type=", 0),
              0u);
    EXPECT_NE(fp_ta_standin::logLines().at(0).find(", chip_type_code=15"), std::string::npos);
}

// The rows depend on their order: the refused modes 8 and 9 must leave the word set by the row
// before them, 3 and 4, and detection goes on following that word.
TEST_F(NavFrontTest, ModesAndTheDetectorsRefusal) {
    initChip9();
    const std::vector<uint16_t> frame = texture(25, 108, 0);
    struct Case {
        uint32_t mode, status, word0, detect;
    };
    // Mode 0 is stored as "no navigation", which the detector refuses like Z
    // alone; mode 8 is refused and the mode in force stays.
    for (const Case& c : {Case{0, 0, 0x7FFFFFFF, 1003}, Case{3, 0, 3, 0}, Case{8, 1003, 3, 0}, Case{4, 0, 4, 1003},
                          Case{9, 1003, 4, 1003}, Case{7, 0, 7, 0}}) {
        EXPECT_EQ(pv_nav_set_mode(c.mode), c.status) << c.mode;
        EXPECT_EQ(g_nav_config[NAV_CFG_MODE], c.word0) << c.mode;
        uint32_t code = 0;
        EXPECT_EQ(pv_nav_detect(frame.data(), 0, 1, 1, &code), c.detect) << c.mode;
    }
    fp_ta_standin::clearLog();
    pv_nav_set_mode(8);
    EXPECT_EQ(fp_ta_standin::logLines().at(0),
              "[PV_TA][E][pv_kavro_f_series_nav][pv_kavro_f_series_nav_set_mode] invalid navigation mode=PV_NAV_MODE_MAX, "
              "mode_code=8");
    // set_config keeps the mode and the geometry and fixes words 7, 9 and 10.
    pv_nav_set_mode(5);
    // The eight arguments are nearly all different, which shows where each one lands: the first in
    // word 2, the second and third in words 5 and 6, the last in word 8. The fourth to seventh are
    // not stored.
    ASSERT_EQ(pv_nav_set_config(1, 2, 3, 4, 5, 6, 7, 8), 0u);
    const uint32_t want[NAV_CFG_WORDS] = {5, 1, 1, 25, 3, 2, 3, 0, 8, 40, 2};
    for (uint32_t i = 0; i < NAV_CFG_WORDS; ++i) EXPECT_EQ(g_nav_config[i], want[i]) << i;
}

TEST_F(NavFrontTest, ClickInTheSecondOfThreeFramesEndsTheCall) {
    initChip9();
    // Touched, lifted, touched: the lift decides a click on the second frame.
    std::vector<uint16_t> frames = texture(25, 108, 0);
    // The base itself as the second frame shows no signal at all, which is the lift.
    frames.insert(frames.end(), base_.begin(), base_.end());
    const std::vector<uint16_t> third = texture(25, 108, 3);
    frames.insert(frames.end(), third.begin(), third.end());
    fp_testing::TestHeap heap;
    uint32_t code = 0;
    EXPECT_EQ(pv_nav_detect(frames.data(), 0, 1, 3, &code), 0u);
    EXPECT_EQ(code, PV_NAV_CLICK);
    // Each frame the detector looks at costs its signal builder three blocks.
    EXPECT_EQ(heap.allocations(), 6u);
    EXPECT_EQ(heap.liveBlocks(), 0u);
    // Count 0 leaves the code alone.
    code = 77;
    EXPECT_EQ(pv_nav_detect(frames.data(), 0, 1, 0, &code), 0u);
    EXPECT_EQ(code, 77u);
}

TEST_F(NavFrontTest, BaseMustMatchTheGeometry) {
    initChip9();
    uint16_t* held = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(pv_nav_get_base(&held, &count), 0u);
    ASSERT_EQ(count, 108u * 25);
    // One sample more than 108 x 25 = 2700; the length has to match exactly.
    const std::vector<uint16_t> longer(108 * 25 + 1, 1);
    EXPECT_EQ(pv_nav_set_base(longer.data(), static_cast<uint32_t>(longer.size())), 1003u);
    EXPECT_EQ(fp_ta_standin::logLines().at(0),
              "[PV_TA][E][pv_kavro_f_series_nav][pv_kavro_f_series_nav_set_base] bad parameters, buf_len=2701");
    uint16_t* after = nullptr;
    ASSERT_EQ(pv_nav_get_base(&after, &count), 0u);
    // The refused call must neither release nor replace the base in use: same buffer, same count,
    // same contents.
    EXPECT_EQ(after, held);
    EXPECT_EQ(count, 108u * 25);
    EXPECT_EQ(after[0], kBase);
    // The front refuses a null frame or zero count quietly with 0.
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_nav_set_base(nullptr, 10), 0u);
    EXPECT_EQ(pv_nav_set_base(longer.data(), 0), 0u);
    // Each message takes two entries, its text and a newline, so four entries are one message for
    // each of the two calls.
    EXPECT_EQ(fp_ta_standin::logLines().size(), 4u);
    // Out of memory: no base kept.
    {
        fp_testing::TestHeap heap;
        // Unlike a wrong length, a failed allocation loses the base held before: the state reads 0
        // and detection is refused until a base is set again.
        heap.failNth(1);
        EXPECT_EQ(pv_nav_set_base(base_.data(), static_cast<uint32_t>(base_.size())), 1001u);
    }
    // Starts at neither 0 nor 1, so the state read below must have been written.
    uint8_t state = 9;
    EXPECT_EQ(pv_nav_get_base_state(&state), 0u);
    EXPECT_EQ(state, 0u);
    uint32_t code = 0;
    EXPECT_EQ(pv_nav_detect(base_.data(), 0, 1, 1, &code), 1003u);
    ASSERT_EQ(pv_nav_set_base(base_.data(), static_cast<uint32_t>(base_.size())), 0u);
    EXPECT_EQ(pv_nav_get_base_state(&state), 0u);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(pv_nav_destroy(), 0u);
    EXPECT_EQ(pv_nav_get_base_state(&state), 0u);
    EXPECT_EQ(state, 0u);
}

TEST_F(NavFrontTest, OversizedGeometriesAreRefusedBeforeTheBuffersAreWritten) {
    // Columns from the chip's registers: 300 columns x 25 rows would make a
    // signal image of 49 x 296 pixels, above its 8192.
    struct Case {
        uint32_t type, a, b, c;
    };
    // The set-up calls accept all three geometries, and the base fits since its length is the
    // product of the two sizes. The refusal comes only at detection.
    for (const Case& k : {Case{9, 300, 25, 3}, Case{7, 64, 90, 6}, Case{8, 40, 50, 2}}) {
        ASSERT_EQ(pv_nav_init(1, k.type, k.a, k.b, k.c), 0u);
        ASSERT_EQ(pv_nav_set_mode(PV_NAV_MODE_XYZ), 0u);
        ASSERT_EQ(pv_nav_set_config(0, 1, 1, 2, 1, 0, 0, 20), 0u);
        const std::vector<uint16_t> frame(static_cast<size_t>(k.a) * k.b, 100);
        const std::vector<uint16_t> base(frame.size(), kBase);
        ASSERT_EQ(pv_nav_set_base(base.data(), static_cast<uint32_t>(base.size())), 0u);
        uint32_t code = 5;
        EXPECT_EQ(pv_nav_detect(frame.data(), 0, 0, 1, &code), 1003u) << k.type;
        // A refused detection leaves the caller's code alone.
        EXPECT_EQ(code, 5u);
        NavFrameDesc fd{frame.data(), base.data(), static_cast<uint32_t>(frame.size()), 0};
        int32_t rec[kNavDebugWords] = {};
        NavDebugDesc debug{0, 0, rec, kNavDebugBytes};
        uint32_t result = 0;
        // The same input given to the detector directly shows its own code 2, which the front
        // reports as 1003.
        EXPECT_EQ(MoveDetectAllDirectPro(&fd, &result, g_nav_config, &debug), 2u) << k.type;
    }
}

// Separates the detector's two error codes: 1 for a missing descriptor or base, 2 for a
// configuration word out of range.
TEST(NavDetectorTest, ArgumentAndConfigurationChecks) {
    const std::vector<uint16_t> frame(25 * 108, kBase);
    uint32_t result = 0;
    int32_t rec[kNavDebugWords];
    NavDebugDesc debug{0, 0, rec, kNavDebugBytes};
    const NavFrameDesc fd{frame.data(), frame.data(), 25 * 108, 0};
    const NavFrameDesc no_base{frame.data(), nullptr, 25 * 108, 0};
    const uint32_t good[NAV_CFG_WORDS] = {3, 1, 0, 25, 3, 1, 1, 0, 20, 40, 2};
    EXPECT_EQ(MoveDetectAllDirectPro(nullptr, &result, good, &debug), 1u);
    EXPECT_EQ(MoveDetectAllDirectPro(&no_base, &result, good, &debug), 1u);
    EXPECT_EQ(MoveDetectAllDirectPro(&fd, &result, good, &debug), 0u);
    struct Case {
        uint32_t word, value;
    };
    for (const Case& c : {Case{0, 4}, Case{0, 0x7FFFFFFF}, Case{0, 0}, Case{1, 11}, Case{2, 2}, Case{3, 0}, Case{3, 26},
                          Case{10, 5}}) {
        uint32_t cfg[NAV_CFG_WORDS];
        // Each row changes one word of a configuration just accepted, so the error can only come
        // from that word.
        std::memcpy(cfg, good, sizeof cfg);
        cfg[c.word] = c.value;
        EXPECT_EQ(MoveDetectAllDirectPro(&fd, &result, cfg, &debug), 2u) << "word " << c.word << " = " << c.value;
    }
}

TEST(NavDetectorTest, MedianAndMaskedMean) {
    struct Case {
        std::vector<int16_t> values;
        int16_t median;
    };
    // Each case is copied because the list's elements are const and QuickMedian is given a
    // writable buffer. With an even count the lower middle value is returned: 4 to 9 gives 6, not
    // 7.
    for (Case c : {Case{{5, 1, 4, 2, 3}, 3}, Case{{9, 8, 7, 6, 5, 4}, 6}, Case{{-3, 7, 7, 7, -3, 2, 0}, 2}}) {
        EXPECT_EQ(QuickMedian(c.values.data(), static_cast<int>(c.values.size())), c.median);
    }
    const uint16_t v[] = {10, 20, 31, 40};
    const uint8_t some[] = {1, 0, 1, 0}, none[] = {0, 0, 0, 0};
    // Only the values with a set mask count: (10 + 31) / 2 = 20.5, cut to 20. An empty mask gives
    // 0 instead of a division by zero.
    EXPECT_EQ(MeanValueCalculation(v, some, 4), 20);
    EXPECT_EQ(MeanValueCalculation(v, none, 4), 0);
    EXPECT_STREQ(getNavigationVersion(), "Kavro-E/F/G/L_Navigation_v_1.03.11");
}

// The same texture in each frame is a finger that does not move. A move reported on the way would
// end the run early with another result, so the click also shows that there was none.
TEST(NavDetectorTest, FiveStillFramesAndFingerUpClick) {
    const std::vector<uint16_t> base(25 * 108, kBase);
    const uint32_t cfg[NAV_CFG_WORDS] = {3, 1, 0, 25, 3, 1, 1, 0, 20, 40, 2};
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i) steps.push_back({texture(25, 108, 0), false});
    steps.push_back({texture(25, 108, 0), true});
    const Outcome o = detect(steps, base, cfg);
    EXPECT_EQ(o.result, static_cast<uint32_t>(NAV_RESULT_CLICK));
    EXPECT_EQ(o.track_status, 2u);
}

TEST(NavDetectorTest, CentroidRuleDecidesWithoutVotes) {
    // Three tracked frames, none of whose textures match: no votes. The
    // touched centroid moves dX = 24, dY = 4 (in half pixels).
    struct Case {
        const char* what;
        int c1;  // last column of the moved blob (its first: 12 or 0)
        int c0;
        uint32_t want;
    };
    // Both blobs move the touched centre by 12 columns, 4.5 to 16.5, which is 24 half pixels. In
    // the blob's rows the sliding blob pushes the untouched centre back from 29.5 to 26.5, while
    // the growing one takes it from 29.5 to 41.5, in the same direction; that makes it a click and
    // not a move.
    for (const Case& c : {Case{"blob slides", 21, 12, NAV_RESULT_RIGHT},
                          Case{"blob grows, the untouched area moves along", 33, 0, NAV_RESULT_CLICK}}) {
        Type0Frames f;
        const std::vector<Step> steps = {{f.blob(0, 35, 0, 9), false},
                                         {f.blob(0, 35, 0, 9), false},
                                         {f.blob(2, 37, c.c0, c.c1), false},
                                         {f.blob(2, 37, c.c0, c.c1), true}};
        const Outcome o = detect(steps, f.base, kType0Config);
        EXPECT_EQ(o.result, c.want) << c.what;
        EXPECT_EQ(o.rec[10], 12) << c.what;  // dX / 2
        EXPECT_EQ(o.rec[11], 2) << c.what;   // dY / 2
        // Words 25 to 29 hold the votes. All zero, they show that the centroids alone decided.
        for (int v = 25; v < 30; ++v) EXPECT_EQ(o.rec[v], 0) << c.what << " vote " << v - 25;
    }
}

TEST(NavDetectorTest, VerticalMoveDecidesFromEighteenOn) {
    struct Case {
        int r0;
        int dY;
        uint32_t want;
    };
    // The blob first covers rows 0-19, centre 9.5. Rows 9-28 have their centre at 18.5, a move of
    // 9 cells or 18 half pixels; rows 8-28 have it at 18, which makes 17 and is one too few.
    for (const Case& c : {Case{9, 18, NAV_RESULT_DOWN}, Case{8, 17, NAV_RESULT_CLICK}}) {
        Type0Frames f;
        const std::vector<Step> steps = {{f.blob(0, 19, 0, 49), false},
                                         {f.blob(0, 19, 0, 49), false},
                                         {f.blob(c.r0, 28, 0, 49), false},
                                         {f.blob(c.r0, 28, 0, 49), true}};
        const Outcome o = detect(steps, f.base, kType0Config);
        EXPECT_EQ(o.result, c.want) << "dY " << c.dY;
        // The record holds half the distance, rounded down: 18 gives 9 and 17 gives 8.
        EXPECT_EQ(o.rec[11], c.dY >> 1);
    }
}

TEST(NavDetectorTest, TooFewPairsGiveNoMotionAndNoVote) {
    Type0Frames f;
    // A 4 x 4 cell blob has at most four sampled pixels: never 16 pairs.
    const std::vector<Step> steps = {{f.blob(10, 13, 10, 13), false}, {f.blob(10, 13, 10, 13), false}};
    const Outcome o = detect(steps, f.base, kType0Config);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.rec[20], 0);
    EXPECT_EQ(o.rec[21], 0);
    EXPECT_EQ(o.rec[24], 0x7FFFFFFF);
    for (int v = 25; v < 30; ++v) EXPECT_EQ(o.rec[v], 0) << v;
    // The touch is still tracked although the pair of frames gave no motion.
    EXPECT_EQ(o.track_status, 1u);
}

TEST(NavDetectorTest, WeakSignalOfSensorTypeZeroStartsNoTracking) {
    Type0Frames f;
    // A signal of exactly 100 does not count as touched, while 101 does; the two frames in this
    // test sit on either side of that limit.
    std::vector<uint16_t> weak(f.base.size(), kBase - 100);
    const Outcome o = detect({{weak, false}, {weak, false}}, f.base, kType0Config);
    EXPECT_EQ(o.rec[2], 0);  // no touched pixel
    EXPECT_EQ(o.rec[1], 0);  // no tracked frame
    EXPECT_EQ(o.track_status, 0u);
    std::vector<uint16_t> strong(f.base.size(), kBase - 101);
    const Outcome s = detect({{strong, false}}, f.base, kType0Config);
    // The whole signal image is touched, and for this sensor type it has 40 rows of 50 cells.
    EXPECT_EQ(s.rec[2], 40 * 50);
}

// The detection call gets only the frame; the base to compare it with is the one set through
// pv_nav_set_base. The base itself as a frame must therefore read as no change, and a frame 600
// below it as a touch.
TEST_F(NavFrontTest, FingerDownDetectionReadsTheNavigationBase) {
    initChip9();
    fdt_init_para p{};
    p.min_area_count = 2;
    p.threshold_gain = 4;
    p.nav_rows = 25;
    p.threshold_divisor = 64;
    p.nav_threshold_base = 100;
    p.image_threshold_base = 100;
    p.sensor_rows = 88;
    p.sensor_cols = 108;
    ASSERT_EQ(pv_fdt_init(1, 9, &p), 0u);
    uint32_t event = 9;
    ASSERT_EQ(pv_fdt_get_event_type(FDT_DATA_NAV, base_.data(), &event), 0u);
    EXPECT_EQ(event, static_cast<uint32_t>(FDT_EVENT_NO_CHANGE));
    const std::vector<uint16_t> touched(base_.size(), kBase - 600);
    ASSERT_EQ(pv_fdt_get_event_type(FDT_DATA_NAV, touched.data(), &event), 0u);
    EXPECT_EQ(event, static_cast<uint32_t>(FDT_EVENT_TOUCH));
    // Without a base the detection says so.
    pv_nav_destroy();
    fp_ta_standin::clearLog();
    EXPECT_NE(pv_fdt_get_event_type(FDT_DATA_NAV, touched.data(), &event), 0u);
}

// Random set-ups, frames and call orders over 300 rounds. Most set-up results are ignored because
// refusals are expected; what must hold is that a navigation code stays within its range and that
// the heart beat returns the status its sample count calls for.
TEST(NavFuzzTest, RandomFramesCountsAndConfigurations) {
    fp_ta_standin::resetAll();
    // A fixed seed repeats the run for one build. Several draws inside one call's arguments may be
    // evaluated in a different order by another compiler.
    std::mt19937 rng(2024);
    // Both bounds are included, and lo must not exceed hi.
    const auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round) {
        const uint32_t type = pick(6, 15);
        // One draw in four takes the wide range, which includes 0 and oversized values; the others
        // stay near real sensor sizes, so that many rounds get as far as a detection.
        const uint32_t a = pick(0, 3) == 0 ? pick(0, 400) : pick(40, 140), b = pick(0, 3) == 0 ? pick(0, 120) : pick(20, 110);
        pv_nav_init(pick(0, 3), type, a, b, pick(0, 8));
        pv_nav_set_mode(pick(0, 9));
        pv_nav_set_config(pick(0, 2), pick(0, 5), pick(0, 5), 0, 0, 0, 0, pick(0, 40));
        // Read from the globals and not computed from a and b, because a refused init or an
        // unknown type leaves the earlier geometry in force.
        const uint32_t samples = g_kavro_f_series_nav_rows * g_kavro_f_series_nav_cols;
        // Leaves out empty and very large geometries; the heart beat part of the round is skipped
        // with them.
        if (samples == 0 || samples > 60000) continue;
        std::vector<uint16_t> base(samples);
        for (auto& v : base) v = static_cast<uint16_t>(pick(0, 4095));
        pv_nav_set_base(base.data(), pick(0, 5) == 0 ? pick(1, samples + 5) : samples);
        const uint32_t count = pick(0, 3);
        // Room for at least one frame, so the pointer passed stays valid when the count is 0.
        std::vector<uint16_t> frames(static_cast<size_t>(samples) * std::max<uint32_t>(count, 1));
        for (int frame_no = 0; frame_no < 8; ++frame_no) {
            // A quarter of the samples span the full 16 bits, the rest a narrower middle range,
            // which mixes extreme values into otherwise moderate frames.
            for (auto& v : frames) v = static_cast<uint16_t>(pick(0, 3) == 0 ? pick(0, 65535) : pick(1500, 3200));
            uint32_t code = 0;
            pv_nav_detect(frames.data(), 0, pick(0, 1), count, &code);
            EXPECT_LE(code, PV_NAV_HEAVY);
            // Now and then a stop falls between two frames, possibly in the middle of a gesture.
            if (pick(0, 9) == 0) pv_nav_stop();
        }
        if (pick(0, 9) == 0) pv_nav_destroy();
        // The heart beat on random samples and counts.
        uint16_t hb[16];
        for (auto& v : hb) v = static_cast<uint16_t>(pick(0, 65535));
        uint8_t out[PV_HBD_RECORD_BYTES] = {};
        if (pick(0, 30) == 0) pv_heart_beat_init();
        for (int call = 0; call < 12; ++call) {
            // One call in five draws a count from 0 to 16, never more than the buffer holds; from
            // 12 samples on the call must succeed.
            const uint32_t n = pick(0, 4) == 0 ? pick(0, 16) : 12;
            EXPECT_EQ(pv_heart_beat(hb, n, out), n >= 12 ? 0u : 1003u);
            for (auto& v : hb) v = static_cast<uint16_t>(pick(0, 1) ? pick(0, 65535) : pick(1900, 2100));
        }
    }
    // Releases the navigation state, so that tests run later in this process do not find the last
    // round's base.
    pv_nav_destroy();
}
