// Cost of the factory pixel tests beside the floor of moving their frames:
// the whole bad-point test (set-up, base frame, five frames through the
// image interrupts) per sensor geometry, and the pixel-open verdict, each as
// a ratio to a memcpy of the same frames timed in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo_testing/chip_setup.h"
#include "bad_point/pv_bad_point_test.h"
#include "fpgen/sensor.h"
#include "pixel_test/pv_pixel_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the sampling restart, so the interrupt path can run between frames with no sensor
// behind it.
uint32_t noResume() { return 0; }

// Best time of `reps` rounds of `iterations` calls, in microseconds per call.
template <class F>
double timePerCall(int reps, int iterations, F&& f) {
    // Starts above any real time, so the first round always replaces it. Keeping the smallest
    // round instead of an average drops rounds slowed by other work on the machine.
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < iterations; ++i) f();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / iterations;
        best = std::min(best, us);
    }
    return best;
}

// Being volatile, it makes one copied pixel an observable result, so the optimiser cannot drop the
// memcpy loops as dead work.
volatile uint16_t g_sink;

// Frames are generated before the clock starts, so the timed body holds just the set-up, the base
// frame and the five interrupts.
void benchBadPoint(int chip_type, int reps, int iterations) {
    const auto g = algo_testing::configureChip(chip_type);
    const fpgen::SensorModel model(g, 5);
    const fpgen::Impression stamp = fpgen::flat_stamp(g.rows, g.cols, 0.5);
    const fpgen::Frame base = model.base_frame({1});
    std::vector<fpgen::Frame> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(model.finger_frame(stamp, {static_cast<uint64_t>(10 + i)}));
    std::vector<uint8_t> payload(273744, 0);
    pv_spi_function_t ops{};
    ops.data_sample_resume = noResume;
    const uint32_t n = static_cast<uint32_t>(g.pixels());

    const double test_us = timePerCall(reps, iterations, [&] {
        // The payload is reused by every call, so the done flag of the previous run has to be
        // cleared before a new test begins.
        payload[PV_BAD_POINT_PAYLOAD_DONE] = 0;
        pv_bad_point_test_init(&ops);
        pv_bad_point_test_save_base_frame_data(base.pixels.data(), n);
        for (const auto& f : frames) pv_bad_point_test_on_image_irq(f.pixels.data(), n, payload.data());
    });
    // Six slots: the base frame at offset 0 and test frame i at n * (i + 1), so the fifth ends
    // exactly at the buffer's end.
    std::vector<uint16_t> store(static_cast<size_t>(n) * 6);
    // A copy is far shorter than the test, so each round makes 50 times as many calls to rise
    // above the clock's resolution. Both times are per call, so the ratio is unaffected.
    const double copy_us = timePerCall(reps, iterations * 50, [&] {
        std::memcpy(store.data(), base.pixels.data(), size_t{n} * 2);
        for (int i = 0; i < 5; ++i) std::memcpy(store.data() + size_t{n} * (i + 1), frames[i].pixels.data(), size_t{n} * 2);
        g_sink = store[n / 2];
    });
    std::printf("bad-point test, chip type %2d (%3d x %3d): %9.1f us; memcpy of its 6 frames %6.2f us; ratio %.0f\n", chip_type,
                g.rows, g.cols, test_us, copy_us, test_us / copy_us);
}

void benchPixelOpen(int chip_type, int reps, int iterations) {
    const auto g = algo_testing::configureChip(chip_type);
    const fpgen::SensorModel model(g, 5);
    fpgen::FrameConditions after{2};
    after.drift = -1500;
    const fpgen::Frame a = model.base_frame({1}), b = model.base_frame(after);
    const uint32_t n = static_cast<uint32_t>(g.pixels());
    // Both frames are handed over once, outside the timed loop, so that the figure covers the
    // verdict alone.
    pv_pixel_test_step1(a.pixels.data(), n);
    pv_pixel_test_step2(b.pixels.data(), n);
    uint32_t bad = 0;
    const double verdict_us = timePerCall(reps, iterations, [&] { pv_pixel_test(&bad); });
    std::vector<uint16_t> store(static_cast<size_t>(n) * 2);
    const double copy_us = timePerCall(reps, iterations, [&] {
        std::memcpy(store.data(), a.pixels.data(), size_t{n} * 2);
        std::memcpy(store.data() + n, b.pixels.data(), size_t{n} * 2);
        g_sink = store[n / 2];
    });
    // Cancelled only after the last timed verdict, since the verdict works on the frames given in
    // the two steps.
    pv_pixel_test_cancel();
    std::printf("pixel-open verdict, chip type %2d (%3d x %3d): %7.2f us; memcpy of its 2 frames %6.2f us; ratio %.1f (bad %u)\n",
                chip_type, g.rows, g.cols, verdict_us, copy_us, verdict_us / copy_us, bad);
}

}  // namespace

int main(int argc, char** argv) {
    bool brief = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--brief") {
            brief = true;
        } else if (arg == "--help") {
            std::printf("usage: pv_factory_bench [--brief]\n"
                        "Times the factory bad-point test per sensor geometry and the pixel-open verdict, each\n"
                        "beside a memcpy of its frames measured in the same run, and prints the ratios.\n"
                        "  --brief  few repetitions (a quick check that the benchmark runs)\n");
            return 0;
        } else {
            std::fprintf(stderr, "pv_factory_bench: unknown argument %s (see --help)\n", arg.c_str());
            // Arguments are handled in order, so an unknown one ends the run with status 2 even if
            // --help follows it.
            return 2;
        }
    }
    // A full run times 5 rounds of 20 bad-point tests against 5 rounds of 1000 copies; a brief one
    // makes 2 rounds of 2 against 2 of 100.
    const int reps = brief ? 2 : 5, iterations = brief ? 2 : 20;
    for (int type : {0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}) benchBadPoint(type, reps, iterations);
    for (int type : {0, 11}) benchPixelOpen(type, reps, iterations * 20);
    return 0;
}
