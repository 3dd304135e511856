// Navigation on generated gestures, in the application's call pattern, for
// every kavro chip type: swipes in the four directions, taps, presses, the
// axis modes, a stop in mid-gesture and the heavy-press memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "fp_ta_standins.h"
#include "fpgen/gesture.h"
#include "fpgen/master.h"
#include "nav/kavro_f_series/kavro_f_series_navigation.h"
#include "nav/kavro_f_series/pv_kavro_f_series_nav.h"
#include "nav/pv_nav.h"
#include "nav_replay.h"

using fpgen::DieDirection;
using fpgen::GestureKind;

namespace {

constexpr DieDirection kDirections[] = {DieDirection::East, DieDirection::West, DieDirection::South,
                                        DieDirection::North};

// The master print is built on first use and then shared by the tests, so they all draw their
// gestures from the same finger.
const fpgen::MasterPrint& master() {
    static const fpgen::MasterPrint m = fpgen::make_master(11);
    return m;
}

class NavGestureTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        chip_ = *fpgen::chip_geometry(GetParam());
        sensor_.emplace(chip_, 5);
    }
    fpgen::Gesture gesture(GestureKind kind, DieDirection dir, uint64_t seed) const {
        fpgen::GestureParams p;
        p.kind = kind;
        p.direction = dir;
        p.seed = seed;
        return fpgen::make_gesture(master(), *sensor_, p);
    }
    // Each run sets navigation up again, so one test can replay several gestures independently.
    // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    nav_replay::Replay run(uint32_t mode, const fpgen::Gesture& g) const {
        EXPECT_EQ(nav_replay::setUp(chip_, mode), 0u);
        return nav_replay::replay(g);
    }

    fpgen::ChipGeometry chip_;
    std::optional<fpgen::SensorModel> sensor_;
};

bool vertical(uint32_t code) { return code == PV_NAV_UP || code == PV_NAV_DOWN; }

}  // namespace

TEST_P(NavGestureTest, SwipesGiveTheirDirection) {
    // Counts swipes by returned code, with PV_NAV_UP at index 0. Four directions with three seeds
    // give 12 swipes, and each of the four codes must come up exactly three times.
    int seen[4] = {};
    for (DieDirection dir : kDirections) {
        for (uint64_t seed : {1, 2, 3}) {
            const fpgen::Gesture g = gesture(GestureKind::Swipe, dir, seed);
            ASSERT_GE(g.die_travel, 25.0);
            const nav_replay::Replay r = run(PV_NAV_MODE_XY, g);
            EXPECT_EQ(r.status, 0u);
            EXPECT_EQ(r.code, g.expected_code) << "direction " << static_cast<int>(dir) << " seed " << seed;
            // The range check keeps the index within 0 to 3 when the detector returns something
            // other than a swipe code.
            if (r.code >= PV_NAV_UP && r.code <= PV_NAV_RIGHT) ++seen[r.code - PV_NAV_UP];
        }
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(seen[k], 3) << "code " << k + 3;
}

TEST_P(NavGestureTest, TapsClickAndPressesAreHeavyWithTheZAxis) {
    for (uint64_t seed : {1, 2, 3}) {
        const fpgen::Gesture tap = gesture(GestureKind::Tap, DieDirection::East, seed);
        EXPECT_EQ(run(PV_NAV_MODE_XY, tap).code, PV_NAV_CLICK) << "tap, seed " << seed;
        const fpgen::Gesture press = gesture(GestureKind::Press, DieDirection::East, seed);
        EXPECT_EQ(run(PV_NAV_MODE_XYZ, press).code, PV_NAV_HEAVY) << "press, seed " << seed;
        // The same press gesture is replayed without the Z axis, so the difference between heavy
        // and click comes from the mode alone.
        EXPECT_EQ(run(PV_NAV_MODE_XY, press).code, PV_NAV_CLICK) << "press without Z, seed " << seed;
    }
}

TEST_P(NavGestureTest, SingleAxisModesIgnoreTheOtherAxis) {
    for (DieDirection dir : kDirections) {
        const fpgen::Gesture g = gesture(GestureKind::Swipe, dir, 7);
        const bool swipe_is_vertical = vertical(g.expected_code);
        // Mode X sees no vertical swipe, mode Y no horizontal one.
        const nav_replay::Replay x = run(PV_NAV_MODE_X, g), y = run(PV_NAV_MODE_Y, g);
        // On the ignored axis the test only rules out that axis's two codes; the detector may
        // return any other code there. On the matching axis the exact expected code is required.
        if (swipe_is_vertical) {
            EXPECT_FALSE(vertical(x.code)) << x.code;
            EXPECT_EQ(y.code, g.expected_code);
        } else {
            EXPECT_TRUE(y.code != PV_NAV_LEFT && y.code != PV_NAV_RIGHT) << y.code;
            EXPECT_EQ(x.code, g.expected_code);
        }
    }
}

TEST_P(NavGestureTest, StopInMidGestureStartsTheNextAfresh) {
    const fpgen::Gesture swipe = gesture(GestureKind::Swipe, DieDirection::East, 4);
    const fpgen::Gesture tap = gesture(GestureKind::Tap, DieDirection::East, 4);
    ASSERT_EQ(nav_replay::setUp(chip_, PV_NAV_MODE_XY), 0u);
    // Half a swipe (no code yet), then a stop: the tap is a tap.
    fpgen::Gesture half = swipe;
    // Keeps at most four frames; the minimum stops resize from padding a shorter gesture with
    // empty frames.
    half.frames.resize(std::min<size_t>(4, half.frames.size()));
    // These frames go to the detector by hand instead of through replay, so the base has to be set
    // here first.
    ASSERT_EQ(pv_nav_set_base(swipe.base.pixels.data(), static_cast<uint32_t>(swipe.base.pixels.size())), 0u);
    for (const fpgen::Frame& f : half.frames) {
        // The preset 99 makes a call that succeeds without writing a code fail the check below.
        uint32_t code = 99;
        ASSERT_EQ(pv_nav_detect(f.pixels.data(), 0, 0, 1, &code), 0u);
        ASSERT_EQ(code, PV_NAV_NONE);
    }
    EXPECT_EQ(pv_nav_stop(), 0u);
    EXPECT_EQ(nav_replay::replay(tap).code, PV_NAV_CLICK);
    // The same tap and the swipe's second half run as one gesture without the stop.
    ASSERT_EQ(nav_replay::setUp(chip_, PV_NAV_MODE_XY), 0u);
    // Starting from a copy of the tap keeps the tap's base frame; only the half swipe's frames are
    // put in front.
    fpgen::Gesture joined = tap;
    joined.frames.insert(joined.frames.begin(), half.frames.begin(), half.frames.end());
    // One code more than there are frames is expected: with 4 swipe frames and a tap of 10, the
    // replay must collect 15 codes.
    EXPECT_EQ(nav_replay::replay(joined).codes.size(), tap.frames.size() + half.frames.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(KavroChips, NavGestureTest, ::testing::ValuesIn(fpgen::kKavroChipTypes),
                         [](const ::testing::TestParamInfo<int>& i) { return "chip" + std::to_string(i.param); });

TEST(NavHeavyPressTest, ReferenceAndCountMoveAfterEachHeavyPress) {
    fp_ta_standin::resetAll();
    const auto chip = *fpgen::chip_geometry(10);
    const fpgen::SensorModel sensor(chip, 5);
    // Set up once, outside the loop, because the reference and the count must carry over from one
    // press to the next.
    ASSERT_EQ(nav_replay::setUp(chip, PV_NAV_MODE_XYZ), 0u);
    EXPECT_EQ(NavMaxMeanRef(), 800);
    EXPECT_EQ(NavHeavyPressNum(), 0);
    int32_t ref = 800;
    for (int press = 1; press <= 3; ++press) {
        fpgen::GestureParams p;
        p.kind = GestureKind::Press;
        p.seed = static_cast<uint64_t>(press);
        const fpgen::Gesture g = fpgen::make_gesture(master(), sensor, p);
        // Through the detector itself, to read the debug record.
        int32_t largest_peak = 0;
        uint32_t result = 0;
        // Feeding stops at the first non-zero result, so frames after the decision add nothing to
        // the peak.
        for (size_t i = 0; i < g.frames.size() && result == 0; ++i) {
            int32_t rec[kNavDebugWords] = {};
            NavDebugDesc debug{0, 0, rec, kNavDebugBytes};
            const NavFrameDesc frame{g.frames[i].pixels.data(), g.base.pixels.data(),
                                     static_cast<uint32_t>(g.base.pixels.size()), 0};
            ASSERT_EQ(MoveDetectAllDirectPro(&frame, &result, g_nav_config, &debug), 0u);
            // Only frames whose word 30 exceeds 90 may raise the peak; the others are fed to the
            // detector but left out of the expected reference.
            if (rec[30] > 90) largest_peak = std::max(largest_peak, rec[36]);
        }
        ASSERT_EQ(result, static_cast<uint32_t>(NAV_RESULT_HEAVY)) << "press " << press;
        // A running mean in which the starting 800 counts as one sample. With a first peak of 1000
        // the reference becomes (800 * 1 + 1000) / 2 = 900; a second peak of 600 gives (900 * 2 +
        // 600) / 3 = 800. The integer division drops the remainder at each step, so the expected
        // value must be carried forward rather than computed from all peaks at the end.
        ref = (ref * press + largest_peak) / (press + 1);
        EXPECT_EQ(NavHeavyPressNum(), press);
        EXPECT_EQ(NavMaxMeanRef(), ref) << "press " << press;
    }
}
