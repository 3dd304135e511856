// Helpers of the matching module shared across the algorithm core: the
// (key, index) sort and the Q8 point mapping.
#pragma once

#include <cstdint>

#include "fp_core/affine.h"

// A sort entry: ordering value, then the index of what it ranks.
struct KeyIndexPair {
    int32_t key;
    int32_t index;
};

// Insertion sort, ascending by key, equal keys by ascending index; nothing for n < 2.
void sortPairsByDistance(KeyIndexPair* entries, int32_t n);
// Whole-pixel point through a Q8 map: ((a x + b y + tx + 128) >> 8, (c x + d y + ty + 128) >> 8).
void transformPoint(const PointI32* in, PointI32* out, const Transform* map);
