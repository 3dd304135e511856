// Relation search between two sub-templates of one enrolment.
#include "registration/slot_relation.h"

#include "fp_core/geometric_verification.h"
#include "fp_core/pair_search.h"

// Decides whether two slots overlap enough to be related. matchPointSetsExhaustive proposes point
// pairs, the loop keeps the usable ones, and estimateTransformTriplets fits one transform from k
// onto j and flags the pairs that support it. The result is written only on success, so after a
// false return the caller's struct is unchanged.
bool relateSlots(const SubTemplate* j, const SubTemplate* k, SlotRelation* out) {
    if (j == nullptr || k == nullptr || out == nullptr || j->points == nullptr || k->points == nullptr) return false;
    PairList22 pairs;
    matchPointSetsExhaustive(j, k, &pairs);
    // The valid pairs, compacted: positions in k (the later image) and in j.
    PointI32 inK[FP_PAIR_LIST_SIZE];
    PointI32 inJ[FP_PAIR_LIST_SIZE];
    int32_t n = 0;
    for (int32_t e = 0; e < FP_PAIR_LIST_SIZE; ++e) {
        const int32_t a = pairs.a[e], b = pairs.b[e];
        // Index a refers to j and b to k; skipping whole pairs keeps inJ[n] and inK[n] matched.
        if (a < 0 || b < 0 || a >= j->pointCount || b >= k->pointCount) continue;
        inJ[n] = PointI32{j->points[a].x, j->points[a].y};
        inK[n] = PointI32{k->points[b].x, k->points[b].y};
        ++n;
    }
    if (n < REGISTRATION_MIN_PAIRS) return false;
    uint8_t flags[FP_CONSENSUS_MAX_PAIRS] = {};
    int32_t meanError = 0;
    Transform kToJ{};
    estimateTransformTriplets(inK, inJ, n, &kToJ, flags, &meanError);
    int32_t inliers = 0;
    for (int32_t e = 0; e < n; ++e) inliers += flags[e] != 0;
    if (inliers <= REGISTRATION_MIN_INLIERS) return false;
    out->inliers = inliers;
    out->kToJ = kToJ;
    return true;
}
