// Benchmarks of the paths a user waits on, through the adapter as the
// application calls it, per kavro geometry:
//  - authentication from a raw frame (pv_algo_get_acquired_info plus
//    pv_algo_authenticate) against 5 enrolled fingers, worst case: no finger
//    matches, so every finger is tried;
//  - enrolment of one finger, pre-enrolment to remaining 0.
// Each is printed beside one GaussianBlur pass (kernel index 9) over the frame
// and one memcpy of the frame, measured in the same run, and the
// authentication beside the 50 ms goal on one core. --brief runs few rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "adapter_support.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/mat.h"
#include "fp_ta_standins.h"
#include "fpgen/chip.h"
#include "fpgen/impression.h"
#include "fpgen/master.h"
#include "pipeline_support.h"
#include "pv_algo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives seconds as a double, from a clock that does not jump when the system time is set.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Sorts its own copy and takes the element at size / 2, which for an even count is the upper of
// the middle two: {1, 2} gives 2, so the two rounds of --brief report the slower one. No samples
// give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Average seconds for one copy of a 16-bit frame. Both pixels and reps must be above zero, as they
// are divisors here.
double memcpySeconds(size_t pixels, int reps) {
    std::vector<uint16_t> a(pixels, 3), b(pixels);
    // Changing a source pixel before each copy and reading a copied one into a volatile afterwards
    // keeps the compiler from dropping or merging the copies.
    volatile uint16_t sink = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) {
        a[static_cast<size_t>(i) % pixels] = static_cast<uint16_t>(i);
        std::memcpy(b.data(), a.data(), pixels * 2);
        sink = sink + b[static_cast<size_t>(i) % pixels];
    }
    return since(t0) / reps;
}

double blurSeconds(uint32_t cols, uint32_t rows, int reps) {
    Mat* src = MatCreatNew(cols, rows, MAT_ELEM_U16);
    Mat* dst = MatCreatNew(cols, rows, MAT_ELEM_U16);
    auto* px = reinterpret_cast<uint16_t*>(src->data);
    // Multiplying wraps at 32 bits and the shift keeps the top 12, so the pixels spread over 0 to
    // 4095 without a random generator; pixel 1, for example, is 2531. The image is filled as one
    // unbroken run of cols * rows values.
    for (uint32_t i = 0; i < cols * rows; ++i) px[i] = static_cast<uint16_t>(i * 2654435761u >> 20);
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) GaussianBlur(src, dst, -1, -1, 9, -1, -1);
    const double s = since(t0) / reps;
    matFree(&src);
    matFree(&dst);
    return s;
}

// Holds the chip's geometry and sensor model and turns a synthetic finger into raw frames. enrol
// needs the adapter initialised and the active group equal to group, because setting the finger's
// status is refused for another group.
struct Rig {
    int rows, cols;
    uint32_t group = 1;
    fpgen::SensorModel sensor;
    fpgen::Pose spot{0, 0, 0};

    // Each call draws a new impression and moves rng on, so repeated touches of one finger differ
    // while a fixed seed repeats the same series.
    std::vector<uint16_t> frame(const fpgen::MasterPrint& m, fpgen::Rng& rng) const {
        const auto p = fpgen::random_impression(m, rows, cols, rng, spot, 0.2);
        return sensor.finger_frame(fpgen::render_impression(m, rows, cols, p)).pixels;
    }
    // One enrolment to remaining 0 from touches of m; its record, or none.
    std::vector<uint8_t> enrol(const fpgen::MasterPrint& m, fpgen::Rng& rng, int* steps) const {
        pv_algo_pre_enroll(group);
        // Allows 40 touches, counting the refused ones, so a core that accepts nothing cannot loop
        // forever.
        for (*steps = 0; *steps < 40; ++*steps) {
            std::vector<uint16_t> f = frame(m, rng);
            int32_t q = 0, a = 0;
            // A refused frame leaves no image for pv_algo_enroll to work on, so the next touch is
            // taken.
            if (pv_algo_get_acquired_info(f.data(), static_cast<uint32_t>(f.size()), PV_ALGO_OP_ENROLL, &q, &a) != 0)
                continue;
            uint32_t g = 0, id = 0, dup = 0;
            // Starts above zero so that a call which returns without writing it cannot pass for a
            // finished enrolment.
            uint16_t remaining = 1;
            if (pv_algo_enroll(&g, &id, &remaining, &dup) == 0 && remaining == 0) {
                // A finished finger enters the list as PV_FINGER_STATUS_ENROLLED, and
                // authentication skips anything but STORED, so the status is raised before the
                // record is taken.
                pv_algo_set_finger_status(group, id, PV_FINGER_STATUS_STORED);
                uint32_t size = 0;
                pv_algo_get_fingerTempInfo_size(id, &size);
                std::vector<uint8_t> r(size);
                pv_algo_get_finger_pdu(group, id, r.data(), size);
                return r;
            }
        }
        // Releases the unfinished finger and any image still held; the empty record tells the
        // caller that no enrolment completed.
        pv_algo_cancel_enroll();
        return {};
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
    if (argc > 1 && !brief) {
        std::fprintf(stderr, "usage: pv_algo_adapter_bench [--brief]\n");
        return 2;
    }
    const int rounds = brief ? 2 : 15;
    std::printf("adapter paths per kavro geometry (median of %d), beside a GaussianBlur pass and a frame memcpy\n",
                rounds);
    for (int type : fpgen::kKavroChipTypes) {
        const fpgen::ChipGeometry geo = *fpgen::chip_geometry(type);
        const fp_test::ChipConfig& chip = fp_test::chipConfig(type);
        pv_algo_config_t config = adapter_test::configFor(type);
        // Keeps the comparison with fingers already listed out of the enrolment path.
        config.forbidden_duplicate_finger = 0;
        fp_ta_standin::resetAll();
        Rig rig{geo.rows, geo.cols, 1, fpgen::SensorModel(geo, 5)};
        adapter_test::initAndCalibrate(config, rig.sensor, rig.group);

        // Five enrolled fingers (random templates when the core cannot enrol).
        std::vector<std::vector<uint8_t>> records;
        std::vector<double> enrol_s;
        int steps = 0;
        for (uint64_t f = 0; f < 5; ++f) {
            const fpgen::MasterPrint m = fpgen::make_master(100 + f);
            fpgen::Rng rng(f + 1);
            // Selecting the group empties the finger list, so each enrolment starts with no other
            // finger present. The finished ones survive as records and are added together
            // afterwards.
            pv_algo_set_active_group(rig.group);
            const auto t0 = Clock::now();
            // Once the core has refused one enrolment, the others take random templates.
            std::vector<uint8_t> r = (f == 0 || !enrol_s.empty()) ? rig.enrol(m, rng, &steps) : std::vector<uint8_t>{};
            if (!r.empty()) enrol_s.push_back(since(t0));
            if (r.empty()) {
                r = adapter_test::frameFingerRecord(static_cast<uint32_t>(f + 1), 1, rig.group,
                                                    adapter_test::randomTemplateStream(chip.chipInfo, 7 + f, 8));
            }
            records.push_back(std::move(r));
        }
        // Empties the list once more, so that it holds the five records and nothing left from the
        // last enrolment.
        pv_algo_set_active_group(rig.group);
        for (const auto& r : records) {
            uint32_t id = 0;
            pv_algo_add(r.data(), static_cast<uint32_t>(r.size()), rig.group, &id);
        }
        // The enrolled fingers use seeds 100 to 104, so seed 999 is a different finger and the
        // search runs through the whole list.
        const fpgen::MasterPrint stranger = fpgen::make_master(999);
        fpgen::Rng rng(77);
        std::vector<double> auth_s;
        for (int i = 0; i < rounds; ++i) {
            // The frame is made before the clock starts, so the authentication time covers the
            // adapter's work and not the synthesis.
            std::vector<uint16_t> f = rig.frame(stranger, rng);
            const auto t0 = Clock::now();
            int32_t q = 0, a = 0, score = 0;
            // Leaves the preprocessed image in the authentication slot, from which
            // pv_algo_authenticate takes it; the two calls must stay in this order.
            pv_algo_get_acquired_info(f.data(), static_cast<uint32_t>(f.size()), PV_ALGO_OP_AUTHENTICATE, &q, &a);
            uint32_t g = 0, id = 0;
            uint8_t save = 0, stitch = 0;
            pv_algo_authenticate(1, &g, &id, &save, &stitch, &q, &a, &score);
            auth_s.push_back(since(t0));
        }
        const double blur = blurSeconds(static_cast<uint32_t>(geo.cols), static_cast<uint32_t>(geo.rows), brief ? 5 : 50);
        const double copy = memcpySeconds(static_cast<size_t>(geo.pixels()), brief ? 200 : 20000);
        const double auth = median(auth_s);
        // Times are in seconds, so 1e3 gives milliseconds and 0.05 is the goal: 0.040 s prints as
        // 40.00 ms and 0.80 of the goal.
        std::printf("  chip %2d %3d x %3d  authentication (5 fingers, no match) %8.2f ms = %6.1f blur passes = %8.0f "
                    "memcpy; %.2f of the 50 ms goal\n",
                    type, geo.rows, geo.cols, auth * 1e3, auth / blur, auth / copy, auth / 0.05);
        if (enrol_s.empty()) {
            std::printf("  chip %2d            enrolment: no finger completed (the core refused the samples)\n", type);
        } else {
            const double e = median(enrol_s);
            std::printf("  chip %2d            enrolment of one finger %8.2f ms = %6.1f blur passes = %8.0f memcpy\n",
                        type, e * 1e3, e / blur, e / copy);
        }
        std::printf("  chip %2d            reference: blur pass %.1f us, memcpy %.2f us\n", type, blur * 1e6,
                    copy * 1e6);
        // Frees this chip's list, template and calibration block before the next geometry is
        // initialised.
        pv_algo_destroy();
    }
    return 0;
}
