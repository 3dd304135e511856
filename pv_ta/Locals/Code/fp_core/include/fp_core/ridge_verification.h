// Checking a candidate alignment of two feature sets on their ridge pictures:
// warped binary images compared pixel by pixel over the common valid area,
// the block-map overlap, and the small morphology and span helpers.
#pragma once

#include <cstdint>

#include "fp_core/affine.h"
#include "fp_core/mat.h"
#include "fp_core/template_types.h"

inline constexpr uint32_t VERIFY_MORPHOLOGY_BYTES = 19600;  // each of the two morphology buffers

// One check of one alignment (on the caller's stack).
struct VerifyContext {
    const Mat* first;         // binary image of A (element code 8)
    const Mat* second;        // binary image of B (element code 8)
    const Mat* firstMask;     // valid mask of A (0/1 bytes)
    const Mat* secondMask;    // valid mask of B
    Mat* warpedMask;          // A's mask in B's frame: made by the first comparison, reused after
    PointI32 warpedOrigin;    // where the warped mask starts in B's frame
    Transform map;            // A's pixels into B's
    int32_t offsets[3];       // o0, o1, o2 of the score
    int32_t border;           // margin of the warp
    int32_t matcherCount;     // the matcher's count (mode 1)
    int32_t cachedShare;      // 1-pixel share, -1 until computed
};

// Parameters shared by verifyAlignment and its callers.
struct VerifyParams {
    int32_t half;    // the binary images are at half resolution
    int32_t border;  // margin of the warp
    int32_t mode;    // 0 or 1 (the strict rating)
};

// Pair counters of one comparison: first pixel, then second pixel (0 dark, 1 bright).
struct RidgeCounts {
    int32_t c00, c01, c10, c11;
    int32_t total() const { return c00 + c01 + c10 + c11; }
};

// Target geometry of warpIntoFrame.
struct WarpGeometry {
    int32_t targetWidth;
    int32_t targetHeight;
    int32_t inset;   // the source rectangle moved inwards (0 for every caller)
    int32_t border;  // margin passed to the bilinear warp
};

// Warps src (and its mask, when both are given) into a new image of the part of
// the target that the mapped source covers, filled with 255 where nothing
// lands. 1, or 0 when the source misses the target (or memory runs out); the
// origin and the map adjusted to the new image are written when asked for.
int32_t warpIntoFrame(const Mat* src, const Mat* srcMask, const Transform* map, Mat** out, Mat** maskOut,
                      const WarpGeometry* geometry, PointI32* origin, Transform* adjusted);
// Compares the context's binary images under its map: 1 with the outputs
// written, 0 when no overlap exists (or memory runs out; outputs untouched,
// the warped mask dropped). 0 also for a rectangle beyond the morphology buffers.
int32_t compareRidgeMaps(VerifyContext* ctx, int32_t mode, int32_t* score, int32_t* overlap, int32_t* agreement,
                         int32_t* disagreement);
// The score of the counters (mode 0 rule, or the strict rule for mode 1, which
// also fills the context's cached share).
int32_t scoreRidgeCounts(const RidgeCounts& counts, int32_t area, VerifyContext* ctx, int32_t mode);
int32_t ridgeAgreement(const RidgeCounts& counts);
int32_t rateAgreementStrict(int32_t n, int32_t area, int32_t c00, int32_t c11, const VerifyContext* ctx);
// Score of the alignment on the first (and second) binary images; 0 when the
// first comparison finds no overlap.
int32_t verifyAlignment(const SubTemplate* a, const SubTemplate* b, const Transform* map, const VerifyParams* params,
                        int32_t* firstScore, int32_t* secondScore, int32_t* agreement, int32_t* overlap,
                        int32_t* disagreement, int32_t matcherCount);
// Share (Q8) and count of A's valid blocks that land on B's under the map.
void blockMapOverlap(const SubTemplate* a, const SubTemplate* b, const Transform* map, const VerifyParams* params,
                     int32_t* share, int32_t* count);
// Erosion / dilation of a 0/255 image over a k x k window ending at the pixel,
// n times; nothing when (w + k) x (h + k) exceeds the 19600-byte buffers.
void erodeBinary(const uint8_t* src, uint8_t* dst, int32_t k, int32_t n, int32_t h, int32_t w);
void dilateBinary(const uint8_t* src, uint8_t* dst, int32_t k, int32_t n, int32_t h, int32_t w);
// The steps k = 0..n-1 of start + k x step (Q8) that stay within 0..(length - 1) x 256.
void affineStepSpan(int32_t start, int32_t step, int32_t length, int32_t n, int32_t* first, int32_t* last);
