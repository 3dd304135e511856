// Benchmarks of the frame-to-image path on generated frames of every kavro
// geometry. Each reports its time as a ratio to one GaussianBlur pass
// (kernel 10) and to a memcpy of the same frame, both timed in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fp_core/alignment_refinement.h"
#include "fp_core/calibration.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/chip_info.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/img_quality.h"
#include "fp_core/orientation_field.h"
#include "fp_core/preprocess.h"
#include "fp_core/template_codec.h"
#include "fpgen/rng.h"
#include "bench_floors.h"
#include "pipeline_support.h"

namespace {

using namespace fp_bench;

// A calibrated sensor of one chip type and a few moving finger frames.
struct Scene {
    const fp_test::ChipConfig& cfg;
    // Must stay declared before sensor: members are built in declaration order, and sensor is
    // constructed from geo.
    fpgen::ChipGeometry geo;
    fpgen::SensorModel sensor;
    // The block and state are handed to every preProcess call of this scene, so what one call
    // leaves in them is what the next one starts from.
    fp_test::CalibBlock block;
    uint32_t state = 0;
    Mat* image = nullptr;
    std::vector<std::vector<uint16_t>> frames;

    // The chip type must be one that fpgen::chip_geometry knows, because its result is
    // dereferenced at once. The fixed seeds make a scene of a given type the same in every run.
    explicit Scene(int chipType) : cfg(fp_test::chipConfig(chipType)), geo(*fpgen::chip_geometry(chipType)), sensor(geo, 3) {
        int32_t q = 0, a = 0;
        // The base frame goes through preProcess before any finger frame does, with the same block
        // and state that the benchmarks use later.
        std::vector<uint16_t> base = sensor.base_frame({.noise_seed = 1}).pixels;
        preProcess(&image, base.data(), static_cast<uint32_t>(base.size() * 2), block.data(), cfg.chipInfo, &state,
                   cfg.threshold, &q, &a);
        fpgen::MasterParams small;
        small.width = 200;
        small.height = 240;
        small.iterations = 5;
        const fpgen::MasterPrint master = fpgen::make_master(11, small);
        fpgen::Rng rng(chipType);
        // All four frames show the same master. They differ because rng moves on with each
        // impression and the noise seed runs from 0 to 3.
        for (int i = 0; i < 4; ++i) {
            frames.push_back(sensor.finger_frame(fp_test::fullContactImpression(master, geo.rows, geo.cols, rng),
                                                 {.noise_seed = static_cast<uint64_t>(i)}).pixels);
        }
    }
    ~Scene() { matFree(&image); }
    // The first frame's 8-bit image into `image`.
    void preprocessFirst() {
        int32_t q = 0, a = 0;
        // Works on a copy, so frames[0] stays as generated whatever the call does to its input
        // buffer.
        std::vector<uint16_t> raw = frames[0];
        preProcess(&image, raw.data(), static_cast<uint32_t>(raw.size() * 2), block.data(), cfg.chipInfo, &state,
                   cfg.threshold, &q, &a);
    }
    // The values are matched to the descriptor's fields by position, so their order must follow
    // its declaration. For chip type 11 the first three are 132, 112 and 14784.
    CalibFrameDesc desc() const {
        const ChipInfo ci = decodeChipInfo(cfg.chipInfo);
        return {geo.cols, geo.rows, geo.rows * geo.cols, static_cast<int32_t>(ci.invertedSignal),
                static_cast<int32_t>(ci.centredBase), static_cast<int32_t>(ci.lowTarget), static_cast<int32_t>(ci.kind)};
    }
};

constexpr int kGeometries[] = {7, 8, 10, 11, 12, 13, 14};  // 176x64 108x88 80x80 132x112 176x54 120x64 80x64

void BM_PreProcess(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    const bool both = state.range(1) != 0;
    size_t i = 0;
    std::vector<uint16_t> raw;
    timedLoop(state, s.geo.rows, s.geo.cols, [&] {
        // Cycles through the four frames as 0, 1, 2, 3, 0. The copy restores the input each time
        // and is part of the measured time; after the first iteration it reuses the storage of
        // raw, since all frames have one size.
        raw = s.frames[i++ % s.frames.size()];
        int32_t q = 0, a = 0;
        // w = 1 sends every frame through the second pass; above every score, none does.
        preProcess(&s.image, raw.data(), static_cast<uint32_t>(raw.size() * 2), s.block.data(), s.cfg.chipInfo, &s.state,
                   both ? 1 : 0x7FFFFFFF, &q, &a);
        benchmark::DoNotOptimize(q);
    });
    state.SetLabel(both ? "both passes" : "one pass");
}
// Registers each of the seven chip types with both = 0 and both = 1, 14 cases in all, which the
// benchmark reads back as range(0) and range(1).
void preProcessArgs(benchmark::internal::Benchmark* b) {
    for (int chip : kGeometries)
        for (int both : {0, 1}) b->Args({chip, both});
}
BENCHMARK(BM_PreProcess)->Apply(preProcessArgs);

void BM_ApplyCalibration(benchmark::State& state) {
    Scene s(11);
    const bool learning = state.range(0) != 0;
    const CalibFrameDesc d = s.desc();
    // A frame the finger does not cover never reaches the learning branch.
    const std::vector<uint16_t> light = s.sensor.finger_frame(fp_test::flatPress(s.geo.rows, s.geo.cols), {.finger_scale = 0.05}).pixels;
    size_t i = 0;
    timedLoop(state, s.geo.rows, s.geo.cols, [&] {
        // Both arms are existing vectors, so the reference binds without copying pixels into the
        // measured time. The block is not reset between iterations, so any change made to it
        // carries over to the next call.
        const std::vector<uint16_t>& f = learning ? s.frames[i++ % s.frames.size()] : light;
        benchmark::DoNotOptimize(applyCalibration(f.data(), s.block.data(), 0, &d));
    });
    state.SetLabel(learning ? "learning" : "no learning");
}
BENCHMARK(BM_ApplyCalibration)->Arg(0)->Arg(1);

void BM_ImgQuality(benchmark::State& state) {
    Scene s(11);
    // Runs once before the loop, so the measured time holds the quality computation alone on an
    // unchanging choice of frame.
    s.preprocessFirst();
    int32_t q = 0, a = 0;
    timedLoop(state, s.geo.rows, s.geo.cols, [&] {
        img_quality(s.image, &q, &a);
        benchmark::DoNotOptimize(q);
    });
}
BENCHMARK(BM_ImgQuality);

void BM_OrientedSmooth(benchmark::State& state) {
    Scene s(11);
    s.preprocessFirst();
    timedLoop(state, s.geo.rows, s.geo.cols, [&] {
        // Each call hands back a Mat that the caller must free, so the reported time includes
        // releasing it.
        Mat* out = orientedSmooth(s.image);
        benchmark::DoNotOptimize(out);
        matFree(&out);
    });
}
BENCHMARK(BM_OrientedSmooth);

// Feature extraction of one preprocessed frame per geometry, in mode 0 and mode 1.
void BM_GetFeature(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    s.preprocessFirst();
    FingerTemplate* t = nullptr;
    newTemp(&t, 10, s.cfg.chipInfo);
    SubTemplate* set = nullptr;
    const auto mode = static_cast<int32_t>(state.range(1));
    timedLoop(state, s.geo.rows, s.geo.cols, [&] {
        // The set pointer is null only for the first call; later calls receive the previous set,
        // which is freed once after the loop. The fixed 80 and 100 stand where SetPair passes the
        // measured quality and area, so they do not vary with the frame.
        getFeature(&set, s.image, 80, 100, mode, t);
        benchmark::DoNotOptimize(set->pointCount);
    });
    freeFeature(&set);
    deleteTemp(&t);
    state.SetLabel(mode == 0 ? "mode 0" : "mode 1");
}
void getFeatureArgs(benchmark::internal::Benchmark* b) {
    for (int chip : kGeometries)
        for (int mode : {0, 1}) b->Args({chip, mode});
}
BENCHMARK(BM_GetFeature)->Apply(getFeatureArgs);

// Two feature sets of two frames of one sensor.
struct SetPair {
    Scene s;
    FingerTemplate* t = nullptr;
    SubTemplate* a = nullptr;
    SubTemplate* b = nullptr;
    // Frame 0 becomes a and frame 1 becomes b. Both passes write to the same s.image, so the
    // features must be extracted before the next frame is preprocessed.
    explicit SetPair(int chip) : s(chip) {
        newTemp(&t, 10, s.cfg.chipInfo);
        for (int i = 0; i < 2; ++i) {
            int32_t q = 0, area = 0;
            std::vector<uint16_t> raw = s.frames[static_cast<size_t>(i)];
            preProcess(&s.image, raw.data(), static_cast<uint32_t>(raw.size() * 2), s.block.data(), s.cfg.chipInfo,
                       &s.state, s.cfg.threshold, &q, &area);
            getFeature(i == 0 ? &a : &b, s.image, q, area, 1, t);
        }
    }
    // Frees both sets and the template; the scene, with its image, is destroyed after this body
    // has run.
    ~SetPair() {
        freeFeature(&a);
        freeFeature(&b);
        deleteTemp(&t);
    }
};

// One alignment check at full (kind 9) and half resolution (kind 2).
void BM_VerifyAlignment(benchmark::State& state) {
    SetPair p(static_cast<int>(state.range(0)));
    // The resolution flag comes from the template made for this chip type, so the same flag
    // selects both the check's setting and the label.
    const VerifyParams params{p.t->halfResolution, 0, 1};
    timedLoop(state, p.s.geo.rows, p.s.geo.cols, [&] {
        int32_t agreement = 0;
        benchmark::DoNotOptimize(verifyAlignment(p.a, p.b, &FP_IDENTITY_TRANSFORM, &params, nullptr, nullptr, &agreement,
                                                 nullptr, nullptr, 9));
    });
    state.SetLabel(p.t->halfResolution ? "half resolution" : "full resolution");
}
BENCHMARK(BM_VerifyAlignment)->Arg(11)->Arg(10);

// Refinement of one candidate including the index maps of the enrolled set.
void BM_RefineAndVerify(benchmark::State& state) {
    SetPair p(11);
    const VerifyParams params{p.t->halfResolution, 0, 1};
    timedLoop(state, p.s.geo.rows, p.s.geo.cols, [&] {
        // The state, best result and output are passed as writable, so they are rebuilt to give
        // every iteration the same start. The index maps begin as null and are freed below, which
        // puts their creation and release inside the measured time.
        RefineState st{p.a, FP_IDENTITY_TRANSFORM, params, 9, 3, nullptr, nullptr};
        RefineBest best{128, {0, 0}, 0, 0};
        Transform out{};
        refineAndVerify(p.b, &st, &out, &best);
        matFree(&st.indexFirst);
        matFree(&st.indexSecond);
        benchmark::DoNotOptimize(best.score);
    });
}
BENCHMARK(BM_RefineAndVerify);

// Registration of the next image as the template fills: one finger's template
// holding 1, 10, 25 or 49 samples (chip type 14, 50 slots) takes one more.
struct Enrolment {
    static constexpr int kChip = 14;
    // Owned here and freed in the destructor, after the template they were registered in has been
    // deleted.
    std::vector<SubTemplate*> sets;
    std::map<int, std::vector<uint8_t>> snapshots;  // template streams by sample count
    Enrolment() {
        fp_test::FeatureSensor sensor(kChip);
        const fpgen::MasterPrint master = fpgen::make_master(21);
        fpgen::Rng rng(5);
        FingerTemplate* t = nullptr;
        newTemp(&t, 50, sensor.cfg.chipInfo);
        // Counts usable sets, not attempts: an empty result is freed and the loop tries another
        // impression, which differs because rng has moved on.
        while (sets.size() < 50) {
            SubTemplate* set = sensor.features(fp_test::fullContactImpression(master, sensor.geo.rows, sensor.geo.cols, rng));
            if (set == nullptr || set->pointCount == 0) {
                freeFeature(&set);
                continue;
            }
            // The snapshot is taken before the current set is registered. The stream for 10
            // samples therefore holds the template as this set finds it, and sets[10] is that set
            // as long as each earlier registration raised the count by one.
            if (t->subTemplateCount == 1 || t->subTemplateCount == 10 || t->subTemplateCount == 25 ||
                t->subTemplateCount == 49) {
                std::vector<uint8_t> stream(SizeofFingerTemplate(t));
                uint32_t length = 0;
                EncodeFingerTemplate(nullptr, stream.data(), &length, t, static_cast<uint32_t>(stream.size()));
                snapshots[t->subTemplateCount] = stream;
            }
            uint32_t progress = 0;
            fingerFeatureRegister(&progress, set, t, nullptr);
            sets.push_back(set);
        }
        deleteTemp(&t);
    }
    ~Enrolment() {
        for (SubTemplate*& s : sets) freeFeature(&s);
    }
};

void BM_FingerFeatureRegister(benchmark::State& state) {
    // Built on the first case that runs and then shared by the others, so the 50 registrations of
    // the setup happen once and outside the timed part.
    static Enrolment e;
    const int count = static_cast<int>(state.range(0));
    // Throws std::out_of_range for a count that has no snapshot, so the registered arguments must
    // match the counts saved by Enrolment.
    const std::vector<uint8_t>& stream = e.snapshots.at(count);
    const fpgen::ChipGeometry geo = *fpgen::chip_geometry(Enrolment::kChip);
    const Floors& floors = floorsFor(geo.rows, geo.cols);
    double timed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FingerTemplate* t = nullptr;
        const uint8_t* cursor = stream.data();
        uint32_t remaining = static_cast<uint32_t>(stream.size());
        // Registration changes the template, so each iteration decodes a new one; reusing it would
        // let the sample count grow away from the one in the label.
        DecodeFingerTemplate(&cursor, &remaining, &t, nullptr);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        uint32_t progress = 0;
        fingerFeatureRegister(&progress, e.sets[static_cast<size_t>(count)], t, nullptr);
        // Sums only the registration calls. The shared timedLoop would also count decoding and
        // deletion, because its clock does not stop on PauseTiming.
        timed += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(progress);
        state.PauseTiming();
        deleteTemp(&t);
        state.ResumeTiming();
    }
    // The lower bound of 1 avoids a division by zero. With 40 iterations and 8000000 ns in total,
    // each is 200000 ns; against a blur of 100000 ns, x_blur10 is 2.
    const double each = timed / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["x_blur10"] = each / floors.blur;
    state.counters["x_memcpy"] = each / floors.copy;
    state.SetLabel(std::to_string(count) + " samples held");
}
// A fixed count: every iteration also loads the template, untimed.
BENCHMARK(BM_FingerFeatureRegister)->Arg(1)->Arg(10)->Arg(25)->Arg(49)->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace
