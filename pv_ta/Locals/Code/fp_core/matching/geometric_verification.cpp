// Geometric verification of descriptor pairs (bodies follow).
#include "fp_core/geometric_verification.h"

int32_t isTransformScaleInRange(const Transform*, int32_t, int32_t) { return 0; }
void estimateTransformConsensus(const PointI32*, const PointI32*, const int32_t*, const int32_t*, int32_t,
                                Transform* transformOut, uint8_t*, int32_t* meanErrorOut, int32_t) {
    if (transformOut != nullptr) *transformOut = Transform{};
    if (meanErrorOut != nullptr) *meanErrorOut = FP_NO_INLIER_MEAN_ERROR;
}
void estimateTransformTriplets(const PointI32*, const PointI32*, int32_t, Transform* transformOut, uint8_t*,
                               int32_t* meanErrorOut) {
    if (transformOut != nullptr) *transformOut = Transform{};
    if (meanErrorOut != nullptr) *meanErrorOut = FP_NO_INLIER_MEAN_ERROR;
}
void rejectDirectionOutliers(int32_t*, int32_t*, const int32_t*, int32_t) {}
void filterPairsByDirection(const SubTemplate*, const SubTemplate*, int32_t (&)[21], int32_t (&)[21]) {}
void filterPairsByDirection(const SubTemplate*, const SubTemplate*, int32_t (&)[22], int32_t (&)[22]) {}
int32_t countConsistentPairs(const FingerTemplate*, const SubTemplate*, int32_t, PairList22*, Transform* transformOut) {
    if (transformOut != nullptr) *transformOut = Transform{};
    return 0;
}
void sortWords(uint32_t*, int32_t) {}
void countTransformInliers(const SubTemplate*, const SubTemplate*, int32_t, const PairList22*, const Transform*,
                           uint8_t*, int32_t* countOut) {
    if (countOut != nullptr) *countOut = 0;
}
int32_t countMaskBits(const Mat*) { return 0; }
