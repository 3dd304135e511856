// Benchmarks of recognition against full templates, per core: a genuine query
// accepted at the first slot (safe class 0 stops there), the slowest real
// impostor of a few, the worst impostor (its points pair consistently with
// every slot but its ridges agree with none, so every slot is scored, in both
// passes where the core has a second one), and that worst impostor against
// five full templates in a row (one authentication over five fingers).
// Times are ratios to one GaussianBlur pass and a memcpy of the frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_floors.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/finger_template.h"
#include "fp_core/preprocess.h"
#include "fp_core/recognition.h"
#include "fp_core/template_codec.h"
#include "fpgen/dataset.h"
#include "pipeline_support.h"

namespace {

using fp_bench::Clock;
using fp_bench::timedLoop;

constexpr int kImpostors = 4;

// One finger's full template, a genuine query and the slowest impostor query.
struct Recognition {
    int rows = 0, cols = 0;
    FingerTemplate* full = nullptr;
    std::vector<uint8_t> stream;
    SubTemplate* genuine = nullptr;
    SubTemplate* impostor = nullptr;
    SubTemplate worst{};  // the genuine points with an impostor's ridge pictures (borrowed, not owned)
    std::vector<SubTemplate*> others;

    explicit Recognition(int chipType) {
        const fp_test::ChipConfig& cfg = fp_test::chipConfig(chipType);
        FingerTemplate* probe = nullptr;
        newTemp(&probe, FP_MAX_SUBTEMPLATES, cfg.chipInfo);
        const int capacity = probe->subTemplateCapacity;
        deleteTemp(&probe);
        fpgen::DatasetSpec spec;
        spec.fingers = 2;
        spec.impressions = capacity + 8;
        spec.chip_type = chipType;
        spec.seed = 77;
        fpgen::Dataset data = fpgen::make_dataset(spec);
        rows = data.geometry.rows;
        cols = data.geometry.cols;
        fp_test::CalibBlock block;
        uint32_t state = 0;
        auto features = [&](fpgen::Sample& s, const FingerTemplate* t) {
            Mat* image = nullptr;
            int32_t q = 0, a = 0;
            preProcess(&image, s.frame.pixels.data(), static_cast<uint32_t>(s.frame.pixels.size() * 2), block.data(),
                       cfg.chipInfo, &state, cfg.threshold, &q, &a);
            SubTemplate* set = nullptr;
            if (image != nullptr) getFeature(&set, image, q, a, 0, t);
            matFree(&image);
            return set;
        };
        {
            Mat* none = nullptr;
            int32_t q = 0, a = 0;
            preProcess(&none, data.base.pixels.data(), static_cast<uint32_t>(data.base.pixels.size() * 2), block.data(),
                       cfg.chipInfo, &state, cfg.threshold, &q, &a);
            matFree(&none);
        }
        // Every slot filled with a feature set of its own impression, in order;
        // the query is a second extraction of the impression in slot 0.
        newTemp(&full, FP_MAX_SUBTEMPLATES, cfg.chipInfo);
        const int perFinger = spec.impressions;
        int filled = 0;
        for (int i = 0; i < perFinger && filled < full->subTemplateCapacity; ++i) {
            SubTemplate* set = features(data.samples[static_cast<size_t>(i)], full);
            if (set == nullptr || set->pointCount == 0) {
                freeFeature(&set);
                continue;
            }
            if (filled == 0 && genuine == nullptr) genuine = features(data.samples[static_cast<size_t>(i)], full);
            freeFeature(&full->slots[filled]);
            full->slots[filled] = set;
            full->orderList[filled] = filled;
            full->subTemplateCount = ++filled;
        }
        stream.resize(SizeofFingerTemplate(full));
        uint32_t length = 0;
        EncodeFingerTemplate(nullptr, stream.data(), &length, full, static_cast<uint32_t>(stream.size()));
        // The slowest of a few impressions of the other finger.
        double slowest = -1;
        for (int i = 0; i < kImpostors; ++i) {
            SubTemplate* set = features(data.samples[static_cast<size_t>(perFinger + i)], full);
            if (set == nullptr || set->pointCount == 0) {
                freeFeature(&set);
                continue;
            }
            const auto t0 = Clock::now();
            match(set, full);
            const double took = std::chrono::duration<double>(Clock::now() - t0).count();
            others.push_back(set);
            if (took > slowest) slowest = took, impostor = set;
        }
        if (genuine != nullptr && impostor != nullptr) {
            worst = *genuine;
            worst.firstMask = impostor->firstMask;
            worst.secondMask = impostor->secondMask;
            std::copy(impostor->blockBitmap, impostor->blockBitmap + FP_BLOCK_BITMAP_BYTES, worst.blockBitmap);
        }
    }
    ~Recognition() {
        freeFeature(&genuine);
        for (SubTemplate*& s : others) freeFeature(&s);
        deleteTemp(&full);
    }
    static int32_t match(const SubTemplate* query, FingerTemplate* t, int32_t safeClass = 2) {
        int32_t result = 0, kind = 0;
        fingerFeatureRecognition(&result, query, t, 0, &kind, safeClass, nullptr);
        return result;
    }
    FingerTemplate* copy() const {
        const uint8_t* cursor = stream.data();
        uint32_t remaining = static_cast<uint32_t>(stream.size());
        FingerTemplate* t = nullptr;
        DecodeFingerTemplate(&cursor, &remaining, &t, nullptr);
        return t;
    }
};

Recognition& scene(int chipType) {
    static std::unique_ptr<Recognition> general, k;
    std::unique_ptr<Recognition>& r = chipType == 11 ? general : k;
    if (!r) r = std::make_unique<Recognition>(chipType);
    return *r;
}

const char* coreName(int chipType) { return chipType == 11 ? "general core, chip type 11" : "K core, chip type 10"; }

// range(0): chip type; range(1): 0 genuine, 1 slowest real impostor, 2 worst
// impostor, 5 the worst impostor against five templates.
void BM_Recognition(benchmark::State& state) {
    const int chip = static_cast<int>(state.range(0));
    const int which = static_cast<int>(state.range(1));
    Recognition& r = scene(chip);
    if (r.genuine == nullptr || r.impostor == nullptr) {
        state.SkipWithError("no query");
        return;
    }
    // Safe class 0 changes no template; class 2 changes one only on acceptance, which no impostor gets.
    std::vector<FingerTemplate*> templates;
    for (int i = 0; i < (which == 5 ? 5 : 1); ++i) templates.push_back(r.copy());
    const SubTemplate* query = which == 0 ? r.genuine : which == 1 ? r.impostor : &r.worst;
    const int32_t safeClass = which == 0 ? 0 : 2;
    int32_t last = 0;
    // An acceptance counts matches and re-sorts the order list, which would move
    // the matched slot back: the genuine case puts both back after each match.
    FingerTemplate* first = templates.front();
    int32_t order[FP_MAX_SUBTEMPLATES], matches[FP_MAX_SUBTEMPLATES];
    std::copy(first->orderList, first->orderList + FP_MAX_SUBTEMPLATES, order);
    for (int32_t s = 0; s < first->subTemplateCount; ++s) matches[s] = first->slots[s]->matchCount;
    timedLoop(state, r.rows, r.cols, [&] {
        for (FingerTemplate* t : templates) last = Recognition::match(query, t, safeClass);
        if (which == 0) {
            std::copy(order, order + FP_MAX_SUBTEMPLATES, first->orderList);
            for (int32_t s = 0; s < first->subTemplateCount; ++s) first->slots[s]->matchCount = matches[s];
        }
        benchmark::DoNotOptimize(last);
    });
    for (FingerTemplate*& t : templates) deleteTemp(&t);
    state.counters["result"] = last;
    state.counters["slots"] = r.full->subTemplateCount;
    static const char* const kWhat[] = {", genuine, accepted at the first slot", ", slowest real impostor",
                                        ", worst impostor: every slot scored", "", "",
                                        ", worst impostor x 5 templates"};
    state.SetLabel(std::string(coreName(chip)) + kWhat[which]);
}
BENCHMARK(BM_Recognition)
    ->Args({11, 0})->Args({11, 1})->Args({11, 2})->Args({11, 5})
    ->Args({10, 0})->Args({10, 1})->Args({10, 2})->Args({10, 5})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
