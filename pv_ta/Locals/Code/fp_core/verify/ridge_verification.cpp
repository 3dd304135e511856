// Ridge-map overlap verification of a candidate alignment.
#include "fp_core/ridge_verification.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fp_core/cpl.h"
#include "fp_core/matching.h"
#include "fp_core/ridge_images.h"

namespace {

// Checks a candidate alignment by laying A's binary ridge maps over B's and counting how the
// pixels agree. verifyAlignment prepares a context with the map and the expanded block masks, and
// compareRidgeMaps warps one map into the other's frame, counts the four pixel combinations under
// both masks and has them scored. The context carries the warped mask and a cached share from the
// first map pair to the second, so the pairs must run in that order with an unchanged map. A score
// of 128 means that the evidence is too thin to decide. blockMapOverlap is a cheaper test that
// uses the block masks alone.
constexpr int32_t kNeutral = 128;

// Sole owner of a Mat: copying is deleted because two owners would free it twice. To hand the Mat
// on, take it out with std::exchange and leave nullptr behind.
struct Owned {
    Mat* m = nullptr;
    Owned() = default;
    explicit Owned(Mat* mat) : m(mat) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { matFree(&m); }
};

// Positions outside the map read as 0, which for a mask means not usable, so callers need no
// bounds check of their own.
uint8_t at(const Mat* m, int32_t x, int32_t y) {
    return x < 0 || y < 0 || x >= static_cast<int32_t>(m->width) || y >= static_cast<int32_t>(m->height)
               ? 0
               : m->data[y * static_cast<int32_t>(m->width) + x];
}

// s and r of a comparison (step 9).
void scoreTerms(const RidgeCounts& c, int32_t area, const int32_t* o, int32_t* s, int32_t* r) {
    // Callers must rule out n = 0. In the else branch half is then at least 1, since n <= half.
    // The bonus on s climbs from 19 to 38 as the overlap grows to half the area, so a small
    // overlap earns less: with area 10000, n = 2500 and c00 = 1250, s is 128 + 9 + 19 = 156 before
    // the offset.
    const int32_t n = c.total(), half = area >> 1;
    if (n > half) {
        *s = (n / 2 + c.c00 * 256) / n + 38 + o[0];
    } else {
        *s = (n / 2 + c.c00 * 256) / (n + 1) + (19 * n) / half + 19 + o[1];
    }
    *r = (n / 2 + c.c11 * 256) / n + o[2];
}

// The morphology pass shared by erosion (255 survives only without a 0 in the
// window) and dilation (255 where the window holds one).
void morphology(const uint8_t* src, uint8_t* dst, int32_t k, int32_t n, int32_t h, int32_t w, bool erode) {
    // On a refused size dst is left untouched, so the caller has to check the limit itself if it
    // relies on the result.
    if (src == nullptr || dst == nullptr || k < 1 || h < 1 || w < 1 ||
        int64_t{w + k} * (h + k) > static_cast<int64_t>(VERIFY_MORPHOLOGY_BYTES)) {
        return;
    }
    static uint8_t work[VERIFY_MORPHOLOGY_BYTES];  // one check at a time
    const int32_t reach = k / 2;
    std::memcpy(dst, src, static_cast<size_t>(w) * h);
    for (int32_t rep = 0; rep < n; ++rep) {
        // Each pass reads a snapshot, so pixels already written in this pass do not influence
        // their neighbours.
        std::memcpy(work, dst, static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                bool anyZero = false, anySet = false;
                // The window runs from -reach to reach - 1 and is therefore not centred: k = 2
                // covers the pixel, its left and upper neighbours and the one diagonally between
                // them. An odd k covers no more than k - 1 does. Pixels outside the image count as
                // 0, so erosion also eats at the left and upper border.
                for (int32_t yy = y - reach; yy <= y + reach - 1; ++yy) {
                    for (int32_t xx = x - reach; xx <= x + reach - 1; ++xx) {
                        const bool inside = xx >= 0 && yy >= 0 && xx < w && yy < h;
                        const uint8_t v = inside ? work[yy * w + xx] : 0;
                        anyZero |= v == 0;
                        anySet |= v == 255;
                    }
                }
                if (erode) {
                    dst[y * w + x] = work[y * w + x] == 255 && !anyZero ? 255 : 0;
                } else {
                    dst[y * w + x] = anySet ? 255 : 0;
                }
            }
        }
    }
}

}  // namespace

int32_t warpIntoFrame(const Mat* src, const Mat* srcMask, const Transform* map, Mat** out, Mat** maskOut,
                      const WarpGeometry* g, PointI32* origin, Transform* adjusted) {
    if (src == nullptr || map == nullptr || out == nullptr || g == nullptr || src->width < 1 || src->height < 1) return 0;
    const auto w = static_cast<int32_t>(src->width), h = static_cast<int32_t>(src->height);
    // An affine map sends the rectangle to a parallelogram, so its four corners are enough to
    // bound it.
    const PointI32 corners[4] = {{g->inset, g->inset}, {w - 1 - g->inset, g->inset}, {g->inset, h - 1 - g->inset},
                                 {w - 1 - g->inset, h - 1 - g->inset}};
    int32_t minX = INT32_MAX, maxX = INT32_MIN, minY = INT32_MAX, maxY = INT32_MIN;
    for (const PointI32& c : corners) {
        PointI32 p{};
        transformPoint(&c, &p, map);
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const int32_t c0 = std::max(0, minX), c1 = std::min(g->targetWidth - 1, maxX);
    const int32_t r0 = std::max(0, minY), r1 = std::min(g->targetHeight - 1, maxY);
    if (c0 > c1 || r0 > r1) return 0;
    // The output starts at (c0, r0) of the target frame, so the translation, which has 8 fraction
    // bits, moves by that many whole pixels. The caller needs origin to find its way back.
    Transform shifted = *map;
    shifted.tx -= c0 << 8;
    shifted.ty -= r0 << 8;
    const auto ow = static_cast<uint32_t>(c1 - c0 + 1), oh = static_cast<uint32_t>(r1 - r0 + 1);
    Owned image(MatCreatNew(ow, oh, src->elemSize));
    Owned mask;
    const bool withMask = srcMask != nullptr && maskOut != nullptr;
    if (withMask) mask.m = MatCreatNew(ow, oh, srcMask->elemSize);
    if (image.m == nullptr || (withMask && mask.m == nullptr)) return 0;
    // Pixels that the warp does not write keep 255. compareRidgeMaps skips ridge values of 2 and
    // above, so they are not counted even though 255 in the mask would pass as usable.
    std::memset(image.m->data, 255, image.m->size);
    warpImage(src, image.m, &shifted, h, w, static_cast<int32_t>(oh), static_cast<int32_t>(ow), g->border);
    if (withMask) {
        std::memset(mask.m->data, 255, mask.m->size);
        warpImage(srcMask, mask.m, &shifted, static_cast<int32_t>(srcMask->height), static_cast<int32_t>(srcMask->width),
                  static_cast<int32_t>(oh), static_cast<int32_t>(ow), g->border);
        *maskOut = std::exchange(mask.m, nullptr);
    }
    *out = std::exchange(image.m, nullptr);
    if (adjusted != nullptr) *adjusted = shifted;
    if (origin != nullptr) *origin = PointI32{c0, r0};
    return 1;
}

// Rates the shared zeros among the pixels that are not 1 in both maps, in 256ths, and takes off a
// penalty when fewer than 15/256 of all pixels are 1 in both. A share of 10 costs 3 + (5 >> 1) = 5
// points. With no overlap at all the result is 0 - 3 - 7 = -10, so it can be negative.
int32_t ridgeAgreement(const RidgeCounts& c) {
    const int32_t notBoth = c.c00 + c.c01 + c.c10, n = c.total();
    const int32_t a0 = notBoth == 0 ? 0 : (notBoth / 2 + c.c00 * 256) / (notBoth + 1);
    const int32_t a1 = (n / 2 + c.c11 * 256) / (n + 1);
    return a1 < 15 ? a0 - 3 - ((15 - a1) >> 1) : a0;
}

int32_t rateAgreementStrict(int32_t n, int32_t area, int32_t c00, int32_t c11, const VerifyContext* ctx) {
    if (n == 0 || ctx == nullptr) return kNeutral;
    // Only c00 and c11 enter s and r; the split of the rest does not matter.
    const RidgeCounts c{c00, n - c00 - c11, 0, c11};
    int32_t s = 0, r = 0;
    scoreTerms(c, area, ctx->offsets, &s, &r);
    const int32_t j = ctx->cachedShare, m = ctx->matcherCount;
    // r above 23 is enough alone; a weaker r needs support from the cached share, the matcher
    // count or a high s. With r = 19, a share of 55 is too low for the second test, but is
    // accepted once m is at least 8. A share still at -1 fails every test on j.
    const bool accept = r > 23 || (r > 18 && j > 62) || (r > 19 && j > 50) || (r > 17 && j > 40 && m > 7) ||
                        (r > 17 && m > 8) || (r > 15 && s > 230);
    return accept ? s : kNeutral;
}

int32_t scoreRidgeCounts(const RidgeCounts& c, int32_t area, VerifyContext* ctx, int32_t mode) {
    const int32_t n = c.total();
    if (n == 0) return kNeutral;
    if (mode == 1) {
        // Only the first comparison with an overlap sets the share, and later ones on the same
        // context are judged by it. It is the part of the pixels set in either map that is set in
        // both: c11 = 100, c10 = 50 and c01 = 49 give 25600 / 200 = 128.
        if (ctx->cachedShare < 0) ctx->cachedShare = (c.c11 << 8) / (c.c11 + c.c10 + c.c01 + 1);
        return rateAgreementStrict(n, area, c.c00, c.c11, ctx);
    }
    int32_t s = 0, r = 0;
    scoreTerms(c, area, ctx->offsets, &s, &r);
    if (r >= 24) return s;
    // The middle band of r, 16 to 23, counts only together with a very high s.
    if (r >= 16) return s > 230 ? s : kNeutral;
    return kNeutral;
}

int32_t compareRidgeMaps(VerifyContext* ctx, int32_t mode, int32_t* score, int32_t* overlap, int32_t* agreement,
                         int32_t* disagreement) {
    if (ctx == nullptr || score == nullptr || ctx->first == nullptr || ctx->second == nullptr ||
        ctx->firstMask == nullptr || ctx->secondMask == nullptr) {
        return 0;
    }
    // Failures from here on release the warped mask, because verifyAlignment returns at once when
    // the first comparison fails.
    auto fail = [&] {
        matFree(&ctx->warpedMask);
        return 0;
    };
    Owned first(unpackBitImage(ctx->first));
    Owned second(unpackBitImage(ctx->second));
    if (first.m == nullptr || second.m == nullptr) return fail();
    const WarpGeometry g{static_cast<int32_t>(second.m->width), static_cast<int32_t>(second.m->height), 0, ctx->border};
    // The mask is warped only on the first call and is then indexed with the same x and y as the
    // warped image. That holds as long as the map and the image size stay the same between calls.
    const bool newMask = ctx->warpedMask == nullptr;
    Owned warped;
    Mat* mask = nullptr;
    PointI32 origin{};
    if (warpIntoFrame(first.m, newMask ? ctx->firstMask : nullptr, &ctx->map, &warped.m, newMask ? &mask : nullptr, &g,
                      &origin, nullptr) == 0) {
        return fail();
    }
    if (newMask) {
        ctx->warpedMask = mask;
        ctx->warpedOrigin = origin;
    }
    const int32_t width = std::min(static_cast<int32_t>(warped.m->width), g.targetWidth - origin.x);
    const int32_t height = std::min(static_cast<int32_t>(warped.m->height), g.targetHeight - origin.y);
    Owned differ;
    if (disagreement != nullptr) {
        // The morphology works in fixed buffers: a larger rectangle is not compared.
        if (int64_t{width + 2} * (height + 2) > static_cast<int64_t>(VERIFY_MORPHOLOGY_BYTES)) return fail();
        differ.m = MatCreatNew(static_cast<uint32_t>(width), static_cast<uint32_t>(height), MAT_ELEM_U8);
        if (differ.m == nullptr) return fail();
    }
    RidgeCounts c{0, 0, 0, 0};
    // Indexed by the first map's pixel, then the second's: c10 counts pixels that are 1 only in
    // the warped first map.
    int32_t* cell[2][2] = {{&c.c00, &c.c01}, {&c.c10, &c.c11}};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t p = warped.m->data[y * static_cast<int32_t>(warped.m->width) + x];
            const uint8_t q = at(second.m, origin.x + x, origin.y + y);
            if (p >= 2 || q >= 2 || at(ctx->warpedMask, x, y) == 0 || at(ctx->secondMask, origin.x + x, origin.y + y) == 0) {
                continue;
            }
            ++*cell[p][q];
            if (differ.m != nullptr && p != q) differ.m->data[y * width + x] = 255;
        }
    }
    // Erosion followed by dilation drops differences narrower than 2 pixels, such as the thin
    // seams along slightly shifted ridge edges, so only solid patches are counted. A line one
    // pixel wide vanishes, while a 3 by 3 block still counts 9. The size test above uses the same
    // k = 2, so neither step is refused.
    if (differ.m != nullptr) {
        Owned eroded(MatCreatNew(static_cast<uint32_t>(width), static_cast<uint32_t>(height), MAT_ELEM_U8));
        if (eroded.m == nullptr) return fail();
        erodeBinary(differ.m->data, eroded.m->data, 2, 1, height, width);
        dilateBinary(eroded.m->data, differ.m->data, 2, 1, height, width);
        *disagreement = static_cast<int32_t>(std::count_if(differ.m->data, differ.m->data + differ.m->size,
                                                           [](uint8_t v) { return v != 0; }));
    }
    const int32_t area = static_cast<int32_t>(ctx->first->width * ctx->first->height);
    const int32_t n = c.total();
    // The share is in 256ths of the first map's whole area, not of its usable part: 4800 of 9600
    // pixels give 128.
    if (overlap != nullptr) *overlap = area == 0 ? 0 : (area / 2 + n * 256) / area;
    if (agreement != nullptr) *agreement = ridgeAgreement(c);
    *score = scoreRidgeCounts(c, area, ctx, mode);
    return 1;
}

int32_t verifyAlignment(const SubTemplate* a, const SubTemplate* b, const Transform* map, const VerifyParams* params,
                        int32_t* firstScore, int32_t* secondScore, int32_t* agreement, int32_t* overlap,
                        int32_t* disagreement, int32_t matcherCount) {
    if (a == nullptr || b == nullptr || map == nullptr || params == nullptr || a->firstMask == nullptr ||
        b->firstMask == nullptr) {
        return 0;
    }
    const bool half = params->half != 0;
    VerifyContext ctx{};
    ctx.map = *map;
    // Halving both frames leaves rotation and scale as they are, so only the translation is
    // halved.
    if (half) {
        ctx.map.tx = (ctx.map.tx + 1) / 2;
        ctx.map.ty = (ctx.map.ty + 1) / 2;
        ctx.offsets[0] = 3;
        ctx.offsets[1] = 2;
        ctx.offsets[2] = 3;
    }
    Owned maskA(expandBlockMap(a->blockBitmap, half ? 1 : 0, a->height, a->width));
    Owned maskB(expandBlockMap(b->blockBitmap, half ? 1 : 0, b->height, b->width));
    if (maskA.m == nullptr || maskB.m == nullptr) return 0;
    ctx.first = a->firstMask;
    ctx.second = b->firstMask;
    // The context merely borrows both masks, which maskA and maskB free on return.
    ctx.firstMask = maskA.m;
    ctx.secondMask = maskB.m;
    ctx.border = params->border;
    ctx.matcherCount = matcherCount;
    // -1 marks the share as not yet computed; the 0 from the initialisation would pass for a real
    // value.
    ctx.cachedShare = -1;
    int32_t s1 = 0, ov = 0, g1 = 0;
    if (compareRidgeMaps(&ctx, params->mode, &s1, &ov, &g1, nullptr) == 0) return 0;
    if (firstScore != nullptr) *firstScore = s1;
    if (overlap != nullptr) *overlap = ov;
    if (agreement != nullptr) *agreement = g1;
    int32_t result = s1;
    if (a->secondMask != nullptr && b->secondMask != nullptr) {
        ctx.first = a->secondMask;
        ctx.second = b->secondMask;
        int32_t s2 = 0, g2 = 0, dis = 0;
        // The second pair is optional: if it fails, the first result stands. It gets no overlap
        // pointer, so *overlap stays that of the first pair.
        if (compareRidgeMaps(&ctx, params->mode, &s2, nullptr, &g2, &dis) != 0) {
            if (params->mode == 1 && agreement != nullptr && g2 > *agreement && s1 > 220) *agreement = g2;
            if (secondScore != nullptr) *secondScore = s2;
            if (disagreement != nullptr) *disagreement = dis;
            // The second score must be higher and also be backed by its agreement: s1 = 128, s2 =
            // 210 and g2 = 200 return 210, but with g2 = 190 the result stays 128.
            if (s2 > s1 && g2 > 195) result = s2;
        }
    } else if (secondScore != nullptr) {
        *secondScore = 0;
    }
    // The context holds the warped mask as a plain pointer, so no destructor releases it.
    matFree(&ctx.warpedMask);
    return result;
}

void blockMapOverlap(const SubTemplate* a, const SubTemplate* b, const Transform* map, const VerifyParams* params,
                     int32_t* share, int32_t* count) {
    if (a == nullptr || b == nullptr || map == nullptr || params == nullptr || share == nullptr || count == nullptr) return;
    const bool half = params->half != 0;
    Owned maskA(expandBlockMap(a->blockBitmap, half ? 1 : 0, a->height, a->width));
    Owned maskB(expandBlockMap(b->blockBitmap, half ? 1 : 0, b->height, b->width));
    *share = 0;
    *count = 0;
    if (maskA.m == nullptr || maskB.m == nullptr) return;
    Transform m = *map;
    if (half) {
        m.tx = (m.tx + 1) / 2;
        m.ty = (m.ty + 1) / 2;
    }
    const auto w = static_cast<int32_t>(maskA.m->width), h = static_cast<int32_t>(maskA.m->height);
    int32_t hits = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Each set pixel of A is carried into B's frame and is a hit if it lands on a set one.
            // The share still divides by A's full area, so a sparsely filled A cannot reach 256.
            // In half mode a pixel stands for four, hence the factor on *count.
            if (maskA.m->data[y * w + x] == 0) continue;
            const PointI32 p{x, y};
            PointI32 q{};
            transformPoint(&p, &q, &m);
            hits += at(maskB.m, q.x, q.y) != 0;
        }
    }
    const int32_t area = w * h;
    if (area < 1) return;
    *count = half ? hits * 4 : hits;
    *share = (area / 2 + hits * 256) / area;
}

// With k = 2 each pass strips a shape's left and upper edge: columns 5-8 become 6-8.
void erodeBinary(const uint8_t* src, uint8_t* dst, int32_t k, int32_t n, int32_t h, int32_t w) {
    morphology(src, dst, k, n, h, w, true);
}

// With k = 2 each pass grows a shape to the right and downwards: columns 6-8 become 6-9. After one
// erosion this restores the size but leaves the shape one pixel further on, which does not matter
// to a pure count away from the border.
void dilateBinary(const uint8_t* src, uint8_t* dst, int32_t k, int32_t n, int32_t h, int32_t w) {
    morphology(src, dst, k, n, h, w, false);
}

// Finds the steps k for which start + k * step stays within 0 and (length - 1) * 256. The bounds
// are not clamped to 0 and n - 1: start = 600 with step = 256 gives first = -2, so the caller must
// intersect them with its own range. An empty span has first above last.
void affineStepSpan(int32_t start, int32_t step, int32_t length, int32_t n, int32_t* first, int32_t* last) {
    if (first == nullptr || last == nullptr) return;
    const int64_t top = int64_t{length - 1} * 256;
    auto position = [&](int64_t k) { return int64_t{start} + k * step; };
    if (step == 0) {
        const bool inside = start >= 0 && start <= top;
        *first = inside ? 0 : 0x0FFFFFFF;
        *last = inside ? n - 1 : -268435455;
        return;
    }
    int64_t f = 0, l = 0;
    if (step > 0) {
        // Division truncates towards zero and can miss by a step, which the loops correct. With
        // start = -700, step = 256 and length = 10 the quotient 2 still lies at -188, so first
        // becomes 3; last is 3004 / 256 = 11.
        f = -int64_t{start} / step;
        while (f < n && position(f) < 0) ++f;
        l = (top - start) / step;
        while (l >= 0 && position(l) > top) --l;
    } else {
        f = (top - start) / step;
        while (f < n && position(f) > top) ++f;
        l = -int64_t{start} / step;
        while (l >= 0 && position(l) < 0) --l;
    }
    *first = static_cast<int32_t>(f);
    *last = static_cast<int32_t>(l);
}
