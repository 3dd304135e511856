// Reference costs of the benchmarks: one GaussianBlur pass (kernel 10) and one
// memcpy of a frame, measured in the same run, and the benchmark loop that
// reports a case's time as a ratio to both.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "fp_core/gaussian_blur.h"
#include "fp_core/mat.h"

namespace fp_bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds of one call of f, the best of several timed batches.
template <typename F>
inline double floorNanos(F&& f) {
    double best = 1e30;
    for (int batch = 0; batch < 5; ++batch) {
        const auto t0 = Clock::now();
        for (int i = 0; i < 50; ++i) f();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 50);
    }
    return best;
}

struct Floors {
    double blur;
    double copy;
};

// The two reference costs for a frame of rows x cols, measured once per size.
inline const Floors& floorsFor(int rows, int cols) {
    static std::map<int, Floors> cache;
    auto it = cache.find(rows * 1000 + cols);
    if (it != cache.end()) return it->second;
    Mat* src = MatCreatNew(cols, rows, MAT_ELEM_U16);
    Mat* dst = MatCreatNew(cols, rows, MAT_ELEM_U16);
    for (uint32_t i = 0; i < src->size / 2; ++i) reinterpret_cast<uint16_t*>(src->data)[i] = static_cast<uint16_t>(i * 2654435761u);
    Floors f{};
    f.blur = floorNanos([&] {
        GaussianBlur(src, dst, -1, -1, 10, -1, -1);
        benchmark::DoNotOptimize(dst->data[0]);
    });
    f.copy = floorNanos([&] {
        std::memcpy(dst->data, src->data, src->size);
        benchmark::ClobberMemory();
    });
    matFree(&src);
    matFree(&dst);
    return cache.emplace(rows * 1000 + cols, f).first->second;
}

// Times the benchmark loop itself and reports the two ratios.
template <typename F>
void timedLoop(benchmark::State& state, int rows, int cols, F&& body) {
    const Floors& floors = floorsFor(rows, cols);
    const auto t0 = Clock::now();
    for (auto _ : state) body();
    const double each = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["x_blur10"] = each / floors.blur;
    state.counters["x_memcpy"] = each / floors.copy;
}

}  // namespace fp_bench
