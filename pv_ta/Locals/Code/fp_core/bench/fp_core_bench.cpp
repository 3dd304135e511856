// Benchmarks of the algorithm core's hot paths: GaussianBlur on a full sensor
// frame and the template stream codec on a full template.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fp_core/gaussian_blur.h"
#include "fp_core/template_codec.h"
#include "template_builder.h"

namespace {

// 132 x 112, the largest sensor frame.
void BM_GaussianBlur(benchmark::State& state) {
    const auto index = static_cast<int32_t>(state.range(0));
    Mat* src = MatCreatNew(132, 112, MAT_ELEM_U16);
    Mat* dst = MatCreatNew(132, 112, MAT_ELEM_U16);
    std::mt19937 rng(1);
    auto* px = reinterpret_cast<uint16_t*>(src->data);
    for (uint32_t i = 0; i < 132 * 112; ++i) px[i] = static_cast<uint16_t>(rng());
    for (auto _ : state) {
        GaussianBlur(src, dst, -1, -1, index, -1, -1);
        benchmark::DoNotOptimize(dst->data[0]);
    }
    state.SetItemsProcessed(state.iterations() * 132 * 112);
    matFree(&src);
    matFree(&dst);
}
BENCHMARK(BM_GaussianBlur)->Arg(6)->Arg(0)->Arg(5)->Arg(8);

FingerTemplate* fullTemplate() {
    std::mt19937 rng(2);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, {2, 132, 112, 1}, 30, 30);
    for (int i = 0; i < 30; ++i) t->slots[i]->pointCount = 160;
    t->stitch.stitchCount = 20;
    return t;
}

void BM_EncodeFingerTemplate(benchmark::State& state) {
    FingerTemplate* t = fullTemplate();
    std::vector<uint8_t> buf(SizeofFingerTemplate(t));
    for (auto _ : state) {
        uint32_t length = 0;
        EncodeFingerTemplate(nullptr, buf.data(), &length, t, static_cast<uint32_t>(buf.size()));
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
    fp_test::releaseTemplate(&t);
}
BENCHMARK(BM_EncodeFingerTemplate);

void BM_DecodeFingerTemplate(benchmark::State& state) {
    FingerTemplate* t = fullTemplate();
    std::vector<uint8_t> buf(SizeofFingerTemplate(t));
    uint32_t length = 0;
    EncodeFingerTemplate(nullptr, buf.data(), &length, t, static_cast<uint32_t>(buf.size()));
    fp_test::releaseTemplate(&t);
    for (auto _ : state) {
        const uint8_t* cursor = buf.data();
        uint32_t remaining = static_cast<uint32_t>(buf.size());
        FingerTemplate* out = nullptr;
        DecodeFingerTemplate(&cursor, &remaining, &out, nullptr);
        fp_test::releaseTemplate(&out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_DecodeFingerTemplate);

}  // namespace

BENCHMARK_MAIN();
