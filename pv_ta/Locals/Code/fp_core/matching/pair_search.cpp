// Descriptor pair search (bodies follow).
#include "fp_core/pair_search.h"

namespace {
void clearList(int32_t* a, int32_t* b, int32_t n) {
    for (int32_t k = 0; k < n; ++k) a[k] = b[k] = -1;
}
}  // namespace

void resetBestTwoLists(BestTwoLists* lists) {
    if (lists == nullptr) return;
    for (int32_t r = 0; r < 2 * FP_BEST_TWO_ENTRIES; ++r) {
        lists->distance[r][0] = lists->distance[r][1] = FP_DESCRIPTOR_BITS;
        lists->partner[r][0] = lists->partner[r][1] = -1;
    }
}
int32_t descriptorDistance(const uint8_t*, const uint8_t*) { return FP_DESCRIPTOR_BITS; }
void searchBestTwo(const FeaturePoint*, const FeaturePoint*, BestTwoRow*, BestTwoRow*, BestTwoRow*, BestTwoRow*,
                   const DescriptorMatchParams*, int32_t, int32_t, int32_t, int32_t) {}
void selectCandidatePairs(const FeaturePoint*, const BestTwoRow*, const BestTwoRow*, int32_t,
                          const DescriptorMatchParams*, KeyIndexPair*, int32_t* outA, int32_t* outB,
                          int32_t capacity) {
    if (outA != nullptr && outB != nullptr) clearList(outA, outB, capacity);
}
void findCandidatePairs(const SubTemplate*, const SubTemplate*, PairList21* reverse, PairList22 forward[2],
                        const DescriptorMatchParams*) {
    if (reverse != nullptr) clearList(reverse->a, reverse->b, FP_REVERSE_PAIR_LIST_SIZE);
    if (forward != nullptr)
        for (int i = 0; i < 2; ++i) clearList(forward[i].a, forward[i].b, FP_PAIR_LIST_SIZE);
}
void searchBestTwoGuided(const FeaturePoint*, const FeaturePoint*, BestTwoRow*, BestTwoRow*,
                         const DescriptorMatchParams*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                         const Transform*) {}
void findGuidedPairs(const SubTemplate*, const SubTemplate*, PairList22* out, const Transform*,
                     const DescriptorMatchParams*) {
    if (out != nullptr) clearList(out->a, out->b, FP_PAIR_LIST_SIZE);
}
void matchPointSetsExhaustive(const SubTemplate*, const SubTemplate*, PairList22* out) {
    if (out != nullptr) clearList(out->a, out->b, FP_PAIR_LIST_SIZE);
}
void searchBestTwoBanded(const FeaturePoint*, const FeaturePoint*, BandedBestLists*, int32_t, int32_t, int32_t,
                         int32_t) {}
void selectBandPairs(const FeaturePoint*, const int32_t*, int32_t, const int32_t*, const int32_t*, KeyIndexPair*,
                     PairList22* out) {
    if (out != nullptr) clearList(out->a, out->b, FP_PAIR_LIST_SIZE);
}
void findBandedPairs(const SubTemplate*, const SubTemplate*, PairList22 out[9]) {
    if (out != nullptr)
        for (int i = 0; i < 9; ++i) clearList(out[i].a, out[i].b, FP_PAIR_LIST_SIZE);
}
