// Threshold tables of the K core, by pair count 5..22; each row's last listed
// value holds up to 22 pairs.
#include <initializer_list>

#include "fp_core/recognition.h"

namespace {

constexpr KThresholdTables makeTables(std::initializer_list<std::initializer_list<int32_t>> rows) {
    KThresholdTables t{};
    int32_t r = 0;
    for (const auto& row : rows) {
        int32_t i = 0, last = 0;
        for (const int32_t v : row) t.t[r][i++] = last = v;
        for (; i < K_TABLE_ENTRIES; ++i) t.t[r][i] = last;
        ++r;
    }
    return t;
}

// Kind 9's T2 holds 219 at 11 pairs between two 216s, kept as given.
constexpr KThresholdTables kKind9 = makeTables({
    {229, 227, 227, 225, 225, 220, 219, 216, 210, 207},
    {227, 224, 218, 218, 214, 203, 203, 194, 193},
    {227, 225, 224, 218, 216, 216, 219, 216, 208, 207},
    {224, 224, 218, 211, 209, 203, 203, 194, 194, 193, 190},
    {235, 233, 233, 231, 231, 226, 225, 221, 216},
    {233, 230, 224, 224, 220, 215, 209},
});
constexpr KThresholdTables kKind10 = makeTables({
    {231, 229, 229, 227, 227, 222, 221, 218, 212, 209},
    {229, 226, 220, 220, 216, 205, 205, 196, 195},
    {229, 227, 226, 220, 218, 218, 218, 218, 210, 209},
    {226, 226, 220, 213, 211, 205, 205, 196, 196, 195, 192},
    {237, 235, 235, 233, 233, 228, 227, 224, 218},
    {235, 232, 228, 226, 222, 220, 214},
});

}  // namespace

const KThresholdTables* kThresholdTables(int32_t chipKind) { return chipKind == 9 ? &kKind9 : &kKind10; }
