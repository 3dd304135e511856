// Alignment refinement from minutia pairs.
#include "fp_core/alignment_refinement.h"

#include <algorithm>

namespace {

// Refines a candidate map from A to B: it pairs minutiae that already fall close together, fits a
// new similarity map to the pairs and keeps it if ridge verification agrees better than before.
// A's minutiae are first painted into two index maps, one per split group, which the state caches.
// B's minutiae are then carried back through the inverse map and looked up there, so pairing takes
// one read per minutia instead of a search. The fit can become the best result only after
// verifyAlignment has scored it.
constexpr int32_t kNone = 128;

// Index map of B's size: the group's minutia index over each minutia's square, else -1.
Mat* buildIndexMap(const FeaturePoint* list, int32_t from, int32_t count, int32_t w, int32_t h, int32_t r) {
    if (w < 1 || h < 1) return nullptr;
    Mat* m = MatCreatNew(static_cast<uint32_t>(w), static_cast<uint32_t>(h), MAT_ELEM_U16);
    if (m == nullptr) return nullptr;
    auto* px = reinterpret_cast<int16_t*>(m->data);
    std::fill(px, px + w * h, int16_t{-1});
    // i counts from the start of the group, not of the list, so whoever reads the map must add the
    // group's first index. Where squares overlap, the later minutia wins.
    for (int32_t i = 0; i < count; ++i) {
        const FeaturePoint& p = list[from + i];
        // Coordinates have 8 fraction bits and round to the nearest pixel: 2700 (10.55) becomes
        // 11.
        const int32_t x = (p.x + 128) >> 8, y = (p.y + 128) >> 8;
        for (int32_t yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
            for (int32_t xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) px[yy * w + xx] = static_cast<int16_t>(i);
    }
    return m;
}

}  // namespace

void lookupMinutiaPairs(const FeaturePoint* list, const Transform* map, int32_t count, const Mat* index,
                        MinutiaPair* pairs, int32_t capacity, int32_t* inside, int32_t* found) {
    // *inside restarts at 0 on each call, but *found is taken as the current fill level and must
    // be set by the caller, so a second call appends to the same list. A list entry gives at most
    // one pair, while one indexed minutia may be paired with several entries.
    if (inside == nullptr || found == nullptr) return;
    *inside = 0;
    if (list == nullptr || map == nullptr || index == nullptr || pairs == nullptr || count < 1) return;
    Transform inv{};
    invertTransform(map, &inv);
    const auto w = static_cast<int32_t>(index->width), h = static_cast<int32_t>(index->height);
    const auto* idx = reinterpret_cast<const int16_t*>(index->data);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t x = list[i].x, y = list[i].y;
        // The first shift brings the product back to 8 fraction bits so that the translation can
        // be added; the second rounds to a pixel. With a = 256, b = 0, tx = 512 and x = 2560 this
        // gives (2560 + 512 + 128) >> 8 = 12.
        const auto xp = static_cast<int32_t>((((inv.a * x + inv.b * y + 128) >> 8) + inv.tx + 128) >> 8);
        const auto yp = static_cast<int32_t>((((inv.c * x + inv.d * y + 128) >> 8) + inv.ty + 128) >> 8);
        if (xp < 0 || yp < 0 || xp >= w || yp >= h) continue;
        ++*inside;
        const int16_t partner = idx[yp * w + xp];
        // The pair list holds 210; further pairs are not taken.
        if (partner >= 0 && *found < capacity) pairs[(*found)++] = MinutiaPair{i, partner};
    }
}

void fitSimilarityQ8(const SubTemplate* b, const FeaturePoint* listA, int32_t firstA, const Transform* map,
                     Transform* out, const Mat* indexFirst, const Mat* indexSecond) {
    if (out == nullptr || map == nullptr) return;
    *out = *map;
    if (b == nullptr || b->points == nullptr || listA == nullptr) return;
    MinutiaPair pairs[REFINE_MAX_PAIRS];
    int32_t n = 0, inside = 0;
    const int32_t firstB = std::clamp(b->splitIndex, 0, b->pointCount);
    lookupMinutiaPairs(b->points, map, firstB, indexFirst, pairs, REFINE_MAX_PAIRS, &inside, &n);
    const int32_t before = n;
    lookupMinutiaPairs(b->points + firstB, map, b->pointCount - firstB, indexSecond, pairs, REFINE_MAX_PAIRS, &inside, &n);
    // The second lookup counted from the start of both second groups, so its pairs need the group
    // offsets; those before this point are list indices already.
    for (int32_t k = before; k < n; ++k) {
        pairs[k].b += firstB;
        pairs[k].a += firstA;
    }
    if (n <= 2) return;
    int64_t px = 0, py = 0, qx = 0, qy = 0, pp = 0, sc = 0, ss = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int64_t Px = listA[pairs[k].a].x, Py = listA[pairs[k].a].y;
        const int64_t Qx = b->points[pairs[k].b].x, Qy = b->points[pairs[k].b].y;
        px += Px;
        py += Py;
        qx += Qx;
        qy += Qy;
        pp += Px * Px + Py * Py;
        sc += Qx * Px + Qy * Py;
        ss += Px * Qy - Py * Qx;
    }
    const int64_t SPx = (px + 128) >> 8, SPy = (py + 128) >> 8, SQx = (qx + 128) >> 8, SQy = (qy + 128) >> 8;
    const int64_t SPP = (pp + 32768) >> 16, SC = (sc + 32768) >> 16, SS = (ss + 32768) >> 16;
    const int64_t spread = SPx * SPx + SPy * SPy;
    // D is 0 when, for example, all paired points of A coincide; rotation and scale are then
    // undetermined and *out stays the unrefined map.
    const int64_t D = n * SPP - spread;
    if (D == 0) return;
    // inv is 1/D with 35 fraction bits, and the shifts by 27 below leave 8. For A points (0,0),
    // (10,0), (0,10) in pixels and B points shifted by (2,0), D = 3 * 200 - 200 = 400, inv =
    // 85899346 and the numerator of a is 400, so a = 256, which is 1.0.
    const int64_t inv = ((D >> 1) + (int64_t{1} << 35)) / D;
    // K is SPP / D in the same scale, because spread / D + 1 = n * SPP / D.
    const int64_t K = (spread * inv + (int64_t{1} << 35)) / n;
    const auto a = static_cast<int32_t>(((n * SC - SPx * SQx - SPy * SQy) * inv) >> 27);
    const auto bb = static_cast<int32_t>(((n * SS + SQx * SPy - SPx * SQy) * inv) >> 27);
    const auto tx = static_cast<int32_t>((K * SQx - SC * SPx * inv + SS * SPy * inv) >> 27);
    const auto ty = static_cast<int32_t>((K * SQy - SC * SPy * inv - SS * SPx * inv) >> 27);
    *out = Transform{a, -bb, tx, bb, a, ty};
}

void refineAndVerify(const SubTemplate* b, RefineState* state, Transform* out, RefineBest* best) {
    if (b == nullptr || state == nullptr || state->a == nullptr || state->a->points == nullptr || out == nullptr ||
        best == nullptr) {
        return;
    }
    const SubTemplate* a = state->a;
    // The maps are built once from b's size and the radius and then reused, so one state fits only
    // one such combination. Both are replaced together, and only after both builds succeeded.
    if (state->indexFirst == nullptr || state->indexSecond == nullptr) {
        const int32_t first = std::clamp(a->splitIndex, 0, a->pointCount);
        Mat* one = buildIndexMap(a->points, 0, first, b->width, b->height, state->radius);
        Mat* two = buildIndexMap(a->points, first, a->pointCount - first, b->width, b->height, state->radius);
        if (one == nullptr || two == nullptr) {
            matFree(&one);
            matFree(&two);
            return;
        }
        matFree(&state->indexFirst);
        matFree(&state->indexSecond);
        state->indexFirst = one;
        state->indexSecond = two;
    }
    Transform refined{};
    fitSimilarityQ8(b, a->points, std::clamp(a->splitIndex, 0, a->pointCount), &state->alignment, &refined,
                    state->indexFirst, state->indexSecond);
    int32_t agreement = 0, overlap = 0;
    const int32_t score = verifyAlignment(a, b, &refined, &state->params, nullptr, nullptr, &agreement, &overlap,
                                          nullptr, state->matcherCount);
    if (score == kNone) return;
    // Candidates compete on agreement, not on score; on a tie the earlier one stays.
    if (best->score == kNone || best->agreement < agreement) {
        best->score = score;
        best->agreement = agreement;
        best->overlap = overlap;
        *out = refined;
    }
}
