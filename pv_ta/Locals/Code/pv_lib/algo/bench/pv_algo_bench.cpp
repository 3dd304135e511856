// Benchmarks of navigation and heart-beat detection: MoveDetectAllDirectPro
// per frame for every kavro navigation geometry, pv_heart_beat per plain call
// and per analysis call. Each is printed as a ratio to a memcpy of the
// navigation frame measured in the same run. --brief runs few iterations.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fpgen/gesture.h"
#include "fpgen/heartbeat.h"
#include "fpgen/master.h"
#include "hbd/heart_beat_algorithm.h"
#include "hbd/pv_heart_beat.h"
#include "nav/kavro_f_series/kavro_f_series_navigation.h"
#include "nav/kavro_f_series/pv_kavro_f_series_nav.h"
#include "nav_replay.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds per memcpy of `samples` 16-bit values.
double memcpyFloor(size_t samples, int reps) {
    // The vectors are filled before the clock starts, so allocation and first page touches stay
    // out of the measured time.
    std::vector<uint16_t> a(samples, 7), b(samples);
    // Reading one copied sample into a volatile keeps the compiler from dropping the copy as
    // unused.
    volatile uint16_t sink = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) {
        // One source sample changes on each pass, so the copies are not identical and can't be
        // folded into one.
        a[static_cast<size_t>(i) % samples] = static_cast<uint16_t>(i);
        std::memcpy(b.data(), a.data(), samples * sizeof(uint16_t));
        sink = sink + b[static_cast<size_t>(i) % samples];
    }
    return seconds(Clock::now() - t0) / reps;
}

}  // namespace

int main(int argc, char** argv) {
    const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
    // An unknown first argument ends the run with exit code 2. Arguments after a valid --brief are
    // not looked at.
    if (argc > 1 && !brief) {
        std::fprintf(stderr, "usage: pv_algo_bench [--brief]\n");
        return 2;
    }
    // Rounds repeat the same work and the totals are divided by the number of calls, so brief mode
    // gives noisier figures but the same units.
    const int rounds = brief ? 2 : 20;
    const fpgen::MasterPrint master = fpgen::make_master(11, {200, 240, 6, std::nullopt});

    std::printf("MoveDetectAllDirectPro per frame (a swipe's frames):\n");
    for (int type : fpgen::kKavroChipTypes) {
        const auto chip = *fpgen::chip_geometry(type);
        const fpgen::SensorModel sensor(chip, 3);
        fpgen::GestureParams p;
        p.seed = 1;
        const fpgen::Gesture g = fpgen::make_gesture(master, sensor, p);
        // Setup runs once per chip, before the clock starts. The rounds then feed the same swipe
        // again without a new setup.
        nav_replay::setUp(chip, PV_NAV_MODE_XYZ);
        const uint32_t samples = static_cast<uint32_t>(g.base.pixels.size());
        int frames = 0;
        const auto t0 = Clock::now();
        for (int r = 0; r < rounds; ++r) {
            for (size_t i = 0; i < g.frames.size(); ++i) {
                int32_t rec[kNavDebugWords];
                NavDebugDesc debug{0, 0, rec, kNavDebugBytes};
                // The last field is 1 only for the final frame of the gesture, so each round ends
                // its swipe before the next one begins.
                const NavFrameDesc fd{g.frames[i].pixels.data(), g.base.pixels.data(), samples,
                                      i + 1 == g.frames.size() ? 1u : 0u};
                uint32_t result = 0;
                MoveDetectAllDirectPro(&fd, &result, g_nav_config, &debug);
                ++frames;
            }
        }
        // The measured time also covers filling the two descriptors, which is small next to a
        // navigation call.
        const double per_frame = seconds(Clock::now() - t0) / frames;
        // The floor copies as many samples as this chip's frame holds, so ratios of different
        // geometries are each relative to their own frame size. A call of 50 us against a floor of
        // 0.5 us prints as 100 x.
        const double floor = memcpyFloor(samples, brief ? 2000 : 200000);
        std::printf("  chip %2d  %3u x %3u  %9.1f us/frame  %9.0f x memcpy of the frame (%.3f us)\n", type,
                    g_kavro_f_series_nav_rows, g_kavro_f_series_nav_cols, per_frame * 1e6, per_frame / floor,
                    floor * 1e6);
    }

    // The heart beat: 20 s of pulse, calls timed one by one and split by
    // whether they ran the once-a-second analysis.
    fpgen::HeartBeatParams hp;
    hp.seconds = 20;
    const auto calls = fpgen::heart_beat_calls(fpgen::heart_beat_samples(hp, 1));
    double plain = 0, analysis = 0;
    int n_plain = 0, n_analysis = 0;
    for (int r = 0; r < rounds; ++r) {
        // Each round starts from a fresh detector state, so the calls that run the analysis fall
        // at the same places in every round.
        pv_heart_beat_init();
        for (const auto& c : calls) {
            // The counter has to be read before the call, because the call itself may change it.
            // The flag then decides which total and which count the time goes to.
            const bool analyses = HbdGlobalState().g_szTimeCount == 10;
            uint8_t out[PV_HBD_RECORD_BYTES];
            // The clock is read around each single call, so its own cost is part of both averages
            // and weighs more on the short plain calls.
            const auto t0 = Clock::now();
            pv_heart_beat(c.data(), static_cast<uint32_t>(c.size()), out);
            const double t = seconds(Clock::now() - t0);
            (analyses ? analysis : plain) += t;
            ++(analyses ? n_analysis : n_plain);
        }
    }
    // 25 x 108 gives 2700 samples, or 5400 bytes per copy. The size is fixed here because the
    // heart-beat input has no frame of its own to compare with.
    const size_t frame = 25 * 108;
    const double floor = memcpyFloor(frame, brief ? 2000 : 200000);
    std::printf("pv_heart_beat (ratios to a memcpy of a 25 x 108 navigation frame, %.3f us):\n", floor * 1e6);
    std::printf("  plain call     %9.1f us  %9.0f x\n", plain / n_plain * 1e6, plain / n_plain / floor);
    std::printf("  analysis call  %9.1f us  %9.0f x\n", analysis / n_analysis * 1e6, analysis / n_analysis / floor);
    return 0;
}
