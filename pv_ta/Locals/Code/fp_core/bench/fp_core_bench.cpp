// Benchmarks of the algorithm core's hot paths: GaussianBlur on a full sensor
// frame and the template stream codec on a full template.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "fp_core/gaussian_blur.h"
#include "fp_core/template_codec.h"
#include "template_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per call of the last run of each measured case, for the ratios
// printed at the end (the floor, one memcpy of the frame, is measured in the
// same run).
double g_memcpy_ns = 0;
// Keyed by the index given to the blur. The library may run a case several times, and each run
// overwrites its entry. The map's order makes main print 0, 5, 6, 8 although the cases are
// registered as 6, 0, 5, 8.
std::map<int32_t, double> g_blur_ns;

// Call it right after the loop, with t0 taken just before it, or setup and cleanup would count
// too. A run without iterations gives 0.
double nsPerIteration(Clock::time_point t0, const benchmark::State& state) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return state.iterations() ? static_cast<double>(ns) / static_cast<double>(state.iterations()) : 0;
}

// 132 x 112, the largest sensor frame.
constexpr uint32_t kFrameW = 132, kFrameH = 112;

void BM_FrameMemcpy(benchmark::State& state) {
    std::vector<uint16_t> a(kFrameW * kFrameH, 7), b(kFrameW * kFrameH);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 2);
        // Together these two calls make the copied bytes count as used, so the compiler cannot
        // drop the repeated memcpy.
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    g_memcpy_ns = nsPerIteration(t0, state);
}
BENCHMARK(BM_FrameMemcpy);

void BM_GaussianBlur(benchmark::State& state) {
    const auto index = static_cast<int32_t>(state.range(0));
    Mat* src = MatCreatNew(kFrameW, kFrameH, MAT_ELEM_U16);
    Mat* dst = MatCreatNew(kFrameW, kFrameH, MAT_ELEM_U16);
    // The fixed seed gives every index the same pixels, so the blur times are compared on equal
    // input.
    std::mt19937 rng(1);
    auto* px = reinterpret_cast<uint16_t*>(src->data);
    for (uint32_t i = 0; i < kFrameW * kFrameH; ++i) px[i] = static_cast<uint16_t>(rng());
    const auto t0 = Clock::now();
    for (auto _ : state) {
        GaussianBlur(src, dst, -1, -1, index, -1, -1);
        benchmark::DoNotOptimize(dst->data[0]);
    }
    g_blur_ns[index] = nsPerIteration(t0, state);
    state.SetItemsProcessed(state.iterations() * kFrameW * kFrameH);
    matFree(&src);
    matFree(&dst);
}
BENCHMARK(BM_GaussianBlur)->Arg(6)->Arg(0)->Arg(5)->Arg(8);

// The caller owns the result and frees it with fp_test::releaseTemplate. The fixed seed lets the
// encode and decode cases work on the same content.
FingerTemplate* fullTemplate() {
    std::mt19937 rng(2);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, {2, 132, 112, 1}, 30, 30);
    // The builder allocates storedPointCapacity points per slot: never claim more.
    for (int i = 0; i < 30; ++i) t->slots[i]->pointCount = std::min(160, t->storedPointCapacity);
    t->stitch.stitchCount = 20;
    return t;
}

void BM_EncodeFingerTemplate(benchmark::State& state) {
    FingerTemplate* t = fullTemplate();
    // Allocated once outside the loop, so the allocation is not timed; its size is also the limit
    // passed to the encoder.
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
        // The decoder takes both by address, so each iteration sets them anew to cover the whole
        // stream.
        const uint8_t* cursor = buf.data();
        uint32_t remaining = static_cast<uint32_t>(buf.size());
        FingerTemplate* out = nullptr;
        DecodeFingerTemplate(&cursor, &remaining, &out, nullptr);
        // Freeing inside the loop keeps memory from growing, and its cost is part of the reported
        // decode time.
        fp_test::releaseTemplate(&out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_DecodeFingerTemplate);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [index, ns] : g_blur_ns) {
        // A command line filter can leave the memcpy case out; its time then stays 0 and the line
        // is skipped, not divided by zero. With 500000 ns and 1000 ns the ratio printed is 500.0.
        if (g_memcpy_ns > 0) {
            std::printf("GaussianBlur index %d on a %ux%u frame: %.1f us; one memcpy of the frame: %.2f us; ratio %.1f\n",
                        index, kFrameW, kFrameH, ns / 1000, g_memcpy_ns / 1000, ns / g_memcpy_ns);
        }
    }
    return 0;
}
