// Sign-bit codes against the Walsh-Hadamard definition and hand-worked vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "fp_core/sign_bits.h"

namespace {

// Bit k counts on from the lowest bit of code[word], so a run of bits crosses words: with word 3,
// k = 37 reads bit 5 of code[4].
bool bitOf(const uint32_t* code, int word, int k) { return (code[word + k / 32] >> (k % 32)) & 1u; }

// Entry (i, k) of the Hadamard matrix in natural order: minus when i and k share an odd number of
// set bits. Thus sign(3, 1) is -1 and sign(3, 3) is +1.
int sign(int i, int k) { return (std::popcount(static_cast<unsigned>(i & k)) & 1) ? -1 : 1; }

TEST(Hadamard, Form128MatchesTheSylvesterDefinition) {
    std::mt19937 rng(1);
    for (int trial = 0; trial < 50; ++trial) {
        uint16_t v[128];
        for (auto& x : v) x = static_cast<uint16_t>(rng() % 4000);
        // The result words start as ones, so a bit that is left unwritten instead of cleared shows
        // up as a wrong 1.
        uint32_t code[9] = {1, 2, 3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        hadamardSignBits(code, v, 128);
        EXPECT_EQ(code[0], 1u);
        for (int k = 0; k < 128; ++k) {
            int32_t sum = 0;
            for (int i = 0; i < 128; ++i) sum += sign(i, k) * static_cast<int16_t>(v[i]);
            // Sums of 128 values below 4000 can reach 511872, far beyond 16 bits. The expected bit
            // is therefore the sign of the sum wrapped to int16_t, not of the true sum.
            ASSERT_EQ(bitOf(code, 3, k), static_cast<int16_t>(sum) > 0) << k;
        }
        // The 128 result bits fill words 3 to 6; the last two words must come back cleared.
        EXPECT_EQ(code[7], 0u);
        EXPECT_EQ(code[8], 0u);
    }
}

TEST(Hadamard, Form96IsTheTwoDimensionalTransform) {
    std::mt19937 rng(2);
    uint16_t v[128];
    for (auto& x : v) x = static_cast<uint16_t>(rng() % 3000);
    uint32_t code[9] = {};
    hadamardSignBits(code, v, 96);
    for (int j = 0; j < 8; ++j) {
        for (int r = 0; r < 16; ++r) {
            int32_t sum = 0;
            // The input is read as 16 rows of 8, so this form also uses the full 128 elements.
            for (int rr = 0; rr < 16; ++rr)
                for (int jj = 0; jj < 8; ++jj) sum += sign(jj, j) * sign(rr, r) * static_cast<int16_t>(v[rr * 8 + jj]);
            // Bits are grouped by column index: j = 2, r = 5 is bit 37, in code[4].
            ASSERT_EQ(bitOf(code, 3, j * 16 + r), static_cast<int16_t>(sum) > 0) << j << "," << r;
        }
    }
}

TEST(Hadamard, KnownVectors) {
    uint16_t zero[128] = {};
    uint32_t code[9] = {0, 0, 0, 5, 5, 5, 5, 5, 5};
    hadamardSignBits(code, zero, 128);
    // A sum of zero gives a 0 bit because the comparison is strict; the fives must be overwritten.
    for (int w = 3; w < 9; ++w) EXPECT_EQ(code[w], 0u);

    uint16_t impulse[128] = {};
    impulse[0] = 1;
    hadamardSignBits(code, impulse, 128);
    // Element 0 enters every sum with a plus sign, so each sum is 1 and each bit is set.
    for (int w = 3; w < 7; ++w) EXPECT_EQ(code[w], 0xFFFFFFFFu);
    hadamardSignBits(code, impulse, 96);
    for (int w = 3; w < 7; ++w) EXPECT_EQ(code[w], 0xFFFFFFFFu);

    uint16_t second[128] = {};
    second[1] = 1;  // first row, second entry
    hadamardSignBits(code, second, 96);
    for (int g = 0; g < 8; ++g) {
        // Column entry 1 has sign(1, g), plus for even g and minus for odd g, so groups of 16 bits
        // alternate.
        const bool set = g % 2 == 0;
        for (int i = 0; i < 16; ++i) ASSERT_EQ(bitOf(code, 3, g * 16 + i), set) << g;
    }
    code[4] = 77;
    hadamardSignBits(code, impulse, 64);  // any other form only clears
    for (int w = 3; w < 9; ++w) EXPECT_EQ(code[w], 0u);
}

TEST(Projection, KnownCaseAndRandomAgainstDirectSums) {
    std::vector<int16_t> patterns(32 * 128, 0);
    uint16_t v[128] = {};
    for (int q = 0; q < 4; ++q) {
        patterns[32 * q] = 1;
        v[32 * q] = 1;
    }
    uint32_t code[9] = {};
    projectionSignBits(code, v, patterns.data());
    // Only pattern 0 is non-zero, and its quarter sums are 1, 1, 1, 1. Adding them gives 4 and
    // sets bit 0; the three combinations with minus signs give 0, which leaves the bit clear.
    EXPECT_EQ(code[3], 1u);
    EXPECT_EQ(code[4], 0u);
    EXPECT_EQ(code[5], 0u);
    EXPECT_EQ(code[6], 0u);

    std::mt19937 rng(3);
    for (auto& p : patterns) p = static_cast<int16_t>(static_cast<int>(rng() % 3) - 1);
    for (auto& x : v) x = static_cast<uint16_t>(rng() % 60000);
    projectionSignBits(code, v, patterns.data());
    for (int k = 0; k < 32; ++k) {
        int32_t s[4];
        for (int q = 0; q < 4; ++q) {
            int64_t sum = 0;
            for (int i = 0; i < 32; ++i) sum += int64_t(v[32 * q + i]) * patterns[k * 128 + 32 * q + i];
            // Each quarter sum wraps to 16 bits before the quarters are combined. The wrap makes
            // it irrelevant whether inputs above 32767 are read as signed or unsigned.
            s[q] = static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
        }
        // The four wrapped sums are combined in 32 bits without a second wrap, one sign
        // combination per code word.
        EXPECT_EQ(bitOf(code, 3, k), s[0] + s[1] + s[2] + s[3] > 0);
        EXPECT_EQ(bitOf(code, 4, k), s[0] - s[1] + s[2] - s[3] > 0);
        EXPECT_EQ(bitOf(code, 5, k), s[0] + s[1] - s[2] - s[3] > 0);
        EXPECT_EQ(bitOf(code, 6, k), s[0] - s[1] - s[2] + s[3] > 0);
    }
}

TEST(Median, SampledAndFullRank) {
    uint16_t v[128] = {};
    const uint16_t samples[5] = {10, 20, 30, 40, 50};
    for (int k = 0; k < 5; ++k) v[1 + 2 * k] = samples[k];
    uint32_t code[9] = {};
    const int32_t params[8] = {0, 0, 5, 2, 0, 0, 1, 0};
    medianSignBits(code, v, params);
    // The median of the five samples is 30, and only 40 and 50 lie strictly above it. A median
    // over the whole vector would be 0 and would set five bits.
    EXPECT_EQ(code[7], (1u << 3) | (1u << 4));

    // Mode 0: the median is the rank-63 value of all 128 elements.
    std::mt19937 rng(4);
    uint16_t w[128];
    for (auto& x : w) x = static_cast<uint16_t>(rng() % 1000);
    std::vector<int16_t> sorted(w, w + 128);
    std::sort(sorted.begin(), sorted.end());
    uint32_t full[9] = {};
    const int32_t p0[8] = {0, 0, 64, 2, 0, 0, 0, 0};
    medianSignBits(full, w, p0);
    // Of the 128 sorted values, index 63 is the lower of the two middle ones. With step 2 the last
    // sample is element 1 + 2 * 63 = 127, just inside the vector.
    for (int k = 0; k < 64; ++k) ASSERT_EQ(bitOf(full, 7, k), static_cast<int16_t>(w[1 + 2 * k]) > sorted[63]) << k;

    uint32_t untouched[9] = {};
    // 65 samples exceed the 64 bits of words 7 and 8, although element 65 itself exists.
    const int32_t tooMany[8] = {0, 0, 65, 1, 0, 0, 1, 0};
    // Here the count fits, but the last sample would be element 1 + 3 * 63 = 190, past the end.
    const int32_t pastEnd[8] = {0, 0, 64, 3, 0, 0, 1, 0};
    medianSignBits(untouched, w, tooMany);
    medianSignBits(untouched, w, pastEnd);
    EXPECT_EQ(untouched[7], 0u);
    EXPECT_EQ(untouched[8], 0u);
}

}  // namespace
