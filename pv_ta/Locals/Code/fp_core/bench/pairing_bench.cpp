// Benchmarks of the descriptor pairing and the consensus, each reported as a
// ratio to one GaussianBlur pass and to a memcpy of the largest frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench_floors.h"
#include "fp_core/geometric_verification.h"
#include "fp_core/pair_search.h"

namespace {

using namespace fp_bench;

constexpr int kFrameRows = 112, kFrameCols = 132;  // the largest sensor frame

// Two 150-point sets: the query holds the sub-template's points turned by 10
// degrees with 15 % of their code bits flipped, and 30 % strangers.
struct PointSets {
    std::vector<FeaturePoint> sub, query;
    SubTemplate S{}, Q{};
    PointSets() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> pos(15, 105), unit(0, 1);
        const double c = std::cos(0.17), s = std::sin(0.17);
        for (int i = 0; i < 150; ++i) {
            FeaturePoint p{};
            const double x = pos(rng), y = pos(rng);
            p.x = static_cast<uint16_t>(x * 256);
            p.y = static_cast<uint16_t>(y * 256);
            for (uint8_t& b : p.descriptor) b = static_cast<uint8_t>(rng());
            sub.push_back(p);
            FeaturePoint q = p;
            if (unit(rng) < 0.3) {
                for (uint8_t& b : q.descriptor) b = static_cast<uint8_t>(rng());
            } else {
                q.x = static_cast<uint16_t>((c * (x - 60) - s * (y - 60) + 62) * 256);
                q.y = static_cast<uint16_t>((s * (x - 60) + c * (y - 60) + 59) * 256);
                for (int bit = 0; bit < 192; ++bit)
                    if (unit(rng) < 0.15) q.descriptor[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            query.push_back(q);
        }
        for (SubTemplate* set : {&S, &Q}) {
            set->width = kFrameCols;
            set->height = kFrameRows;
            set->pointCount = set->splitIndex = 150;
        }
        S.points = sub.data();
        Q.points = query.data();
    }
};

void BM_FindCandidatePairs(benchmark::State& state) {
    const PointSets sets;
    PairList22 forward[2];
    PairList21 reverse;
    timedLoop(state, kFrameRows, kFrameCols, [&] {
        findCandidatePairs(&sets.S, &sets.Q, &reverse, forward, &FP_DESCRIPTOR_DEFAULTS);
        benchmark::DoNotOptimize(forward[0].a[0]);
    });
    state.SetLabel("150 x 150 points");
}
BENCHMARK(BM_FindCandidatePairs);

// 22 pairs of one rigid motion: every triple passes the cheap tests and runs
// the inlier loop, the consensus's worst case.
void BM_EstimateTransformConsensus(benchmark::State& state) {
    std::mt19937 rng(6);
    std::uniform_int_distribution<int32_t> pos(10 * 256, 110 * 256), jitter(-128, 128);
    PointI32 q[22], s[22];
    int32_t qd[22], sd[22];
    for (int k = 0; k < 22; ++k) {
        q[k] = {pos(rng), pos(rng)};
        s[k] = {q[k].x + 5 * 256 + jitter(rng), q[k].y - 3 * 256 + jitter(rng)};
        qd[k] = 100;
        sd[k] = 100;
    }
    Transform t{};
    uint8_t flags[22];
    int32_t mean = 0;
    timedLoop(state, kFrameRows, kFrameCols, [&] {
        estimateTransformConsensus(q, s, qd, sd, 22, &t, flags, &mean, 2);
        benchmark::DoNotOptimize(mean);
    });
    state.SetLabel("22 pairs, 1540 triples");
}
BENCHMARK(BM_EstimateTransformConsensus);

}  // namespace
