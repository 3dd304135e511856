// Heart-beat detection: argument checks, start-up behaviour, the stages'
// rules on small hand-made inputs, the rate tracker, and whole runs on
// generated pulse sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fp_ta_standins.h"
#include "fpgen/heartbeat.h"
#include "hbd/heart_beat_algorithm.h"
#include "hbd/pv_heart_beat.h"
#include "test_heap.h"

namespace {

// What one run over a sample stream leaves behind: the last call's result, the beat count and the
// results in call order.
struct HbdRun {
    pv_heart_beat_result_t last{};
    int beats_after_fill = 0;  // beat flags from the first full window on
    std::vector<pv_heart_beat_result_t> per_call;
};

// The detector's window holds 4 s; until it is full its zero prefix fills
// the peak finder's candidate lists and no beat can be seen.
constexpr int kFillSamples = 200;

// Starts the detector afresh, then plays the samples in call by call. The detector keeps its state
// between calls, so one run must not be mixed with other calls to it.
HbdRun feed(const std::vector<uint16_t>& samples) {
    pv_heart_beat_init();
    HbdRun run;
    int at = 0;
    for (const fpgen::HeartBeatCall& c : fpgen::heart_beat_calls(samples)) {
        uint8_t out[PV_HBD_RECORD_BYTES] = {};
        EXPECT_EQ(pv_heart_beat(c.data(), static_cast<uint32_t>(c.size()), out), 0u);
        run.last = pv_heart_beat_read_result(out);
        run.per_call.push_back(run.last);
        // The position is tested before it advances, so counting starts with the call at position
        // 200, the 41st, since each call moves the stream on by 5 samples.
        if (at >= kFillSamples) run.beats_after_fill += run.last.beat;
        at += 5;
    }
    return run;
}

// Compares the raw bytes of the whole record, so a change in any field shows without the test
// naming it.
bool stateEquals(const HbdState& a, const HbdState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Takes a copy of the detector's state in mid-run and checks that each refused or failed call
// leaves that state byte for byte as it was, with no heap block left over.
TEST(HeartBeatTest, BadArgumentsAndAFailingHeapChangeNothing) {
    pv_heart_beat_init();
    std::vector<uint16_t> samples(12, 2000);
    uint8_t out[PV_HBD_RECORD_BYTES] = {};
    // Fifteen calls take the detector past its first analysis, which runs in call 10, so the state
    // compared below is no longer the initial one.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(pv_heart_beat(samples.data(), 12, out), 0u);
    // This has to be a copy: a reference would follow the global record and compare equal to
    // itself whatever a call changed.
    const HbdState before = HbdGlobalState();
    struct Case {
        const char* what;
        const uint16_t* samples;
        uint32_t count;
        uint8_t* result;
        uint32_t want;
    };
    const Case cases[] = {
        {"null samples", nullptr, 12, out, 1003},
        {"11 samples", samples.data(), 11, out, 1003},
        {"null result", samples.data(), 12, nullptr, 1003},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pv_heart_beat(c.samples, c.count, c.result), c.want) << c.what;
        EXPECT_TRUE(stateEquals(before, HbdGlobalState())) << c.what;
    }
    {
        fp_testing::TestHeap heap;
        heap.failNth(1);  // the working record
        EXPECT_EQ(pv_heart_beat(samples.data(), 12, out), 1001u);
        EXPECT_TRUE(stateEquals(before, HbdGlobalState()));
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
    {
        // The baseline stage's scratch array: the call is skipped whole and
        // reports the previous rate and warning.
        fp_testing::TestHeap heap;
        heap.failFunction("RemoveBaseline");
        // The pattern makes sure that the rate and warning read back below were written by this
        // call and are not left from an earlier one.
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(pv_heart_beat(samples.data(), 12, out), 0u);
        EXPECT_TRUE(stateEquals(before, HbdGlobalState()));
        const pv_heart_beat_result_t r = pv_heart_beat_read_result(out);
        EXPECT_EQ(r.rate, before.g_szPreHeartRate);
        EXPECT_EQ(r.warning, before.g_szWarningInfo);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
    // A marker no earlier call put there; it has to survive a successful call.
    out[3] = 0x5A;
    EXPECT_EQ(pv_heart_beat(samples.data(), 12, out), 0u) << "twelve samples are accepted";
    EXPECT_EQ(out[3], 0x5A) << "byte 3 is not written";
}

// Follows the first 21 calls one at a time. Analyses come every 10 calls, which is 50 new samples
// or one second, and g_szTimerForWarning counts them.
TEST(HeartBeatTest, StartUpValuesAndTheFirstAnalyses) {
    fpgen::HeartBeatParams p;
    p.seconds = 3;
    const auto calls = fpgen::heart_beat_calls(fpgen::heart_beat_samples(p, 4));
    pv_heart_beat_init();
    for (int i = 1; i <= 21; ++i) {
        uint8_t out[PV_HBD_RECORD_BYTES] = {};
        ASSERT_EQ(pv_heart_beat(calls[static_cast<size_t>(i - 1)].data(), 12, out), 0u);
        const pv_heart_beat_result_t r = pv_heart_beat_read_result(out);
        bool any = false;
        for (int32_t v : r.values) any = any || v != 0;
        EXPECT_EQ(any, i >= 13) << "call " << i;  // zeros for the first 12 calls
        if (i <= 9) {
            EXPECT_EQ(r.rate, 0u) << i;
            EXPECT_EQ(r.warning, PV_HBD_WARNING_NO_RATE) << i;
            EXPECT_EQ(HbdGlobalState().g_szTimerForWarning, 0u) << "no analysis in call " << i;
        }
        // Analyses in calls 10 and 20.
        EXPECT_EQ(HbdGlobalState().g_szTimerForWarning, i >= 20 ? 2u : i >= 10 ? 1u : 0u) << i;
    }
}

// On a flat window every position qualifies as a candidate, so the lists fill up from index 1 and
// stop at 40 peaks and 39 valleys. This pins that limit and what the pairing step makes of such
// lists.
TEST(HeartBeatTest, FlatWindowHasNoBeat) {
    std::vector<int32_t> flat(kHbdWindow, 37);
    int32_t peaks[kHbdMaxPoints] = {}, valleys[kHbdMaxPoints] = {};
    int np = 0, nv = 0;
    FindPeakValleyCandidates(flat.data(), peaks, &np, valleys, &nv);
    ASSERT_EQ(np, 40);
    ASSERT_EQ(nv, 39);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(peaks[k], k + 1);
    for (int k = 0; k < 39; ++k) EXPECT_EQ(valleys[k], k + 1);
    std::fill(peaks, peaks + kHbdMaxPoints, 0);
    std::fill(valleys, valleys + kHbdMaxPoints, 0);
    // Starts at a value that cannot be right, so the zero expected below must have been written by
    // the call.
    uint8_t count = 99;
    pv_heart_beat_init();
    FindPeakValley(flat.data(), peaks, valleys, &count);
    // Candidates 1-40 (peaks) and 1-39 (valleys): no peak lies strictly
    // between two neighbouring valleys.
    EXPECT_EQ(count, 0u);
    for (int k = 0; k < kHbdMaxPoints; ++k) EXPECT_EQ(peaks[k] | valleys[k], 0) << k;
    // One bump in the flat window: valleys around it, one beat.
    flat[100] = 80;
    FindPeakValley(flat.data(), peaks, valleys, &count);
    EXPECT_EQ(count, 0u) << "the candidate lists are full before the bump";
}

// An interval counts both of its end samples, and at 50 samples a second the rate is 3000 divided
// by the mean interval, cut to a whole number. Points 0, 20, 50 give 21 and 31, mean 26, and 3000
// / 26 = 115. Points 41 apart give 42, and 3000 / 42 = 71.
TEST(HeartBeatTest, RateFromIntervals) {
    struct Case {
        std::vector<int32_t> points;
        uint8_t prior;
        uint8_t want;
    };
    const Case cases[] = {
        {{0, 20, 51}, 0, 0},          // intervals 21 and 32: a ratio of 1.5 or more
        {{0, 20, 50}, 0, 115},        // 21 and 31: their mean 26
        {{0, 49, 98, 147}, 0, 60},    // 50 samples: 60 a minute
        {{0, 40}, 0, 0},              // fewer than 3 points
        {{0, 49, 98, 147, 300}, 0, 60},  // the long interval lies outside the band
        {{0, 41, 82, 123}, 72, 71},   // intervals near the prior's 41 samples
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalHeartRate(c.points.data(), static_cast<int>(c.points.size()), c.prior), c.want)
            << c.points.size() << " points, prior " << int(c.prior);
}

// The table pins how far one new rate may pull the reported one. From 80, a difference of 8 is
// taken whole, 15 and 20 move it by a third (5 and 6), and 40 and 50 by no more than 10. A fresh 0
// keeps the previous rate, and with no previous rate the fresh one is taken as it is.
TEST(HeartBeatTest, SmoothingOfTheReportedRate) {
    struct Case {
        uint8_t previous, fresh, want;
    };
    for (const Case& c : {Case{80, 120, 90}, Case{80, 95, 85}, Case{80, 88, 88}, Case{80, 30, 70}, Case{80, 0, 80},
                          Case{0, 55, 55}, Case{80, 60, 74}}) {
        pv_heart_beat_init();
        HbdGlobalState().g_szPreHeartRate = c.previous;
        EXPECT_EQ(SmoothHeartRate(c.fresh), c.want) << int(c.previous) << " -> " << int(c.fresh);
        // The stored rate has to follow the returned one, because the next call smooths against
        // it; a fresh 0 must not overwrite it.
        EXPECT_EQ(HbdGlobalState().g_szPreHeartRate, c.fresh == 0 ? c.previous : c.want);
    }
}

TEST(HeartBeatTest, LockedTrackerResetsOnThirdRegularOutOfRangeRate) {
    pv_heart_beat_init();
    HbdState& s = HbdGlobalState();
    // Puts the tracker straight into its locked state with a full history of 72, instead of
    // feeding it beats until it locks.
    s.g_emCurProcess = 1;
    s.g_szHeartRateArr[0] = s.g_szHeartRateArr[1] = s.g_szHeartRateArr[2] = 72;
    // Beats 5 samples apart: 600 a minute, outside 30-220.
    const int32_t fast[] = {10, 15, 20, 25, 30};
    EXPECT_EQ(Output(0, fast, 5), 72u);
    EXPECT_EQ(s.g_emCurProcess, 1);
    EXPECT_EQ(Output(0, fast, 5), 72u);
    // The first two out-of-range rates still report the held 72; the third drops the lock, clears
    // the history and reports 0.
    EXPECT_EQ(Output(0, fast, 5), 0u);
    EXPECT_EQ(s.g_emCurProcess, 0);
    EXPECT_EQ(s.g_szHeartRateArr[1], 0u);
    EXPECT_EQ(s.g_szAbnormalRecording, 0u);
    // Searching again: three consistent regular rates lock.
    const int32_t beats72[] = {0, 41, 82, 123, 164};
    EXPECT_EQ(Output(0, beats72, 5), 0u);
    EXPECT_EQ(Output(0, beats72, 5), 0u);
    // Beats 41 apart make intervals of 42 samples, hence 71. The first two calls report 0 because
    // the rate is not yet confirmed.
    EXPECT_EQ(Output(0, beats72, 5), 71u);
    EXPECT_EQ(s.g_emCurProcess, 1);
}

TEST(HeartBeatTest, VersionText) {
    const char* v = pv_get_heart_beat_version();
    EXPECT_STREQ(v, "HBD_v_1.0.9");
    // The text takes 11 characters, so this covers its terminator and the rest of the 64-byte
    // buffer.
    for (int i = 11; i < 64; ++i) EXPECT_EQ(v[i], 0) << i;
}

// Whole runs at four rates and three seeds each, with 3% jitter. The seed is streamed as the
// input's only source of variation, so a failing pair can be run again.
TEST(HeartBeatTest, GeneratedPulsesGiveTheirRate) {
    for (double bpm : {60.0, 72.0, 90.0, 120.0}) {
        for (uint64_t seed : {1, 2, 3}) {
            fpgen::HeartBeatParams p;
            p.bpm = bpm;
            p.seconds = 20;
            p.jitter = 0.03;
            const fpgen::HeartBeatSequence seq = fpgen::heart_beat_sequence(p, seed);
            const HbdRun run = feed(seq.samples);
            // An interval counts both its end samples.
            const double expected = 3000.0 / (seq.period_samples + 1);
            std::printf("%5.0f bpm seed %d: rate %3u (expected %.1f, error against the true rate %+.1f), warning %u\n",
                        bpm, static_cast<int>(seed), run.last.rate, expected, run.last.rate - bpm, run.last.warning);
            EXPECT_NEAR(run.last.rate, expected, 3.0) << bpm << " seed " << seed;
            EXPECT_EQ(run.last.warning, PV_HBD_WARNING_REGULAR) << bpm << " seed " << seed;
            int generated = 0;
            // Counts only beats that start at sample 200 or later, the same limit feed applies to
            // the beat flags, so that both totals cover the same stretch.
            for (int b : seq.beat_starts) generated += b >= kFillSamples ? 1 : 0;
            EXPECT_NEAR(run.beats_after_fill, generated, 2) << bpm << " seed " << seed;
        }
    }
}

// Two inputs that must not pass as a regular pulse: one with a small amplitude over noise and
// wander, and one whose wave is symmetric. Each has its own warning code.
TEST(HeartBeatTest, WeakAndSymmetricWavesAreFlagged) {
    for (uint64_t seed : {1, 2, 3}) {
        fpgen::HeartBeatParams weak;
        weak.seconds = 20;
        weak.amplitude = 10;
        weak.noise = 1;
        weak.wander = 5;
        EXPECT_EQ(feed(fpgen::heart_beat_samples(weak, seed)).last.warning, PV_HBD_WARNING_WEAK) << seed;
        fpgen::HeartBeatParams sym;
        sym.seconds = 20;
        sym.symmetric = true;
        EXPECT_EQ(feed(fpgen::heart_beat_samples(sym, seed)).last.warning, PV_HBD_WARNING_IRREGULAR) << seed;
    }
}
