// The (key, index) sort and the Q8 point mapping of the matching module.
#include "fp_core/matching.h"

// Sorts key and index entries in place by insertion and maps single points through a fixed-point
// transform. Equal keys are ordered by index, so the result doesn't depend on the input order.
void sortPairsByDistance(KeyIndexPair* entries, int32_t n) {
    if (entries == nullptr || n < 2) return;
    auto before = [](const KeyIndexPair& l, const KeyIndexPair& r) {
        return l.key < r.key || (l.key == r.key && l.index < r.index);
    };
    for (int32_t i = 1; i < n; ++i) {
        const KeyIndexPair item = entries[i];
        int32_t j = i - 1;
        while (j >= 0 && before(item, entries[j])) {
            entries[j + 1] = entries[j];
            --j;
        }
        entries[j + 1] = item;
    }
}

void transformPoint(const PointI32* in, PointI32* out, const Transform* map) {
    if (in == nullptr || out == nullptr || map == nullptr) return;
    // Signed 32-bit arithmetic (wrapping), arithmetic shifts.
    auto row = [&](int32_t p, int32_t q, int32_t t) {
        // Unsigned arithmetic makes overflow wrap. The translation is added before the shift: a =
        // 256, x = 1000, t = 512 gives 1002.
        const uint32_t sum = static_cast<uint32_t>(p) * static_cast<uint32_t>(in->x) +
                             static_cast<uint32_t>(q) * static_cast<uint32_t>(in->y) + static_cast<uint32_t>(t) + 128u;
        return static_cast<int32_t>(sum) >> 8;
    };
    // Both rows are computed before writing, so in and out may be the same point.
    const int32_t x = row(map->a, map->b, map->tx);
    const int32_t y = row(map->c, map->d, map->ty);
    out->x = x;
    out->y = y;
}
