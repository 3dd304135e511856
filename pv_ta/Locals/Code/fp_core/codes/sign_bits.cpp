// Sign-bit codes: Walsh-Hadamard and projection sign bits, median bits.
#include "fp_core/sign_bits.h"

#include <algorithm>
#include <cstring>

namespace {

// Length of every input vector and of each projection pattern.
constexpr int kVectorLength = 128;
// Words 3 to 6 take 128 sign bits and words 7 and 8 the median bits; words 0 to 2 are not touched
// here.
constexpr int kFirstCodeWord = 3;
constexpr int kMedianWord = 7;

// Natural-order Walsh-Hadamard transform in place, 16-bit wrapping.
void walshHadamard(int16_t* x, int length) {
    // Each stage replaces pairs h apart by their sum and difference, without scaling: 3, 5 becomes
    // 8, -2.
    for (int h = length / 2; h >= 1; h /= 2) {
        for (int g = 0; g < length; g += 2 * h) {
            for (int i = 0; i < h; ++i) {
                const int16_t a = x[g + i];
                const int16_t b = x[g + h + i];
                x[g + i] = static_cast<int16_t>(a + b);
                x[g + h + i] = static_cast<int16_t>(a - b);
            }
        }
    }
}

// Six words reach into the median words too, so medianSignBits, which only sets bits, has to run
// after the function that clears them.
void clearCodeWords(uint32_t* code) { std::memset(code + kFirstCodeWord, 0, 6 * sizeof(uint32_t)); }

// Bits run on into the following words: k = 37 from word 3 lands in word 4, bit 5.
void setBit(uint32_t* code, int word, int k) { code[word + k / 32] |= 1u << (k % 32); }

}  // namespace

void hadamardSignBits(uint32_t* code, const uint16_t* vector, int32_t form) {
    if (code == nullptr) {
        return;
    }
    // Clearing comes before the input checks, so a null vector or another form leaves a code of
    // zero bits.
    clearCodeWords(code);
    if (vector == nullptr || (form != 128 && form != 96)) {
        return;
    }
    int16_t x[kVectorLength];
    for (int i = 0; i < kVectorLength; ++i) {
        x[i] = static_cast<int16_t>(vector[i]);
    }
    const int16_t* result = x;
    int16_t regrouped[kVectorLength];
    if (form == 128) {
        walshHadamard(x, kVectorLength);
    } else {
        // 2-D transform of a 16 x 8 block, output in column-frequency-major order.
        for (int r = 0; r < 16; ++r) {
            walshHadamard(x + 8 * r, 8);
        }
        for (int j = 0; j < 8; ++j) {
            for (int r = 0; r < 16; ++r) {
                // The transposition makes each column contiguous for the second transform: row 2,
                // column 3 moves from index 19 to 50.
                regrouped[j * 16 + r] = x[r * 8 + j];
            }
        }
        for (int j = 0; j < 8; ++j) {
            walshHadamard(regrouped + 16 * j, 16);
        }
        result = regrouped;
    }
    for (int k = 0; k < kVectorLength; ++k) {
        // Zero counts as not positive and leaves its bit clear.
        if (result[k] > 0) {
            setBit(code, kFirstCodeWord, k);
        }
    }
}

// Splits each of 32 patterns into four quarter sums and combines these with four sign patterns, so
// one pass over the products yields four bits, one in each of words 3 to 6.
void projectionSignBits(uint32_t* code, const uint16_t* vector, const int16_t* patterns) {
    if (code == nullptr) {
        return;
    }
    clearCodeWords(code);
    if (vector == nullptr || patterns == nullptr) {
        return;
    }
    for (int k = 0; k < 32; ++k) {
        const int16_t* p = patterns + k * kVectorLength;
        int32_t s[4];
        for (int q = 0; q < 4; ++q) {
            uint16_t sum = 0;
            for (int i = 0; i < 32; ++i) {
                // The product is formed in unsigned 32 bits because two promoted 16-bit values
                // could overflow int; the low 16 bits equal those of the signed product.
                sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(static_cast<uint32_t>(vector[32 * q + i]) *
                                                                  static_cast<uint16_t>(p[32 * q + i])));
            }
            s[q] = static_cast<int16_t>(sum);
        }
        if (s[0] + s[1] + s[2] + s[3] > 0) setBit(code, 3, k);
        if (s[0] - s[1] + s[2] - s[3] > 0) setBit(code, 4, k);
        if (s[0] + s[1] - s[2] - s[3] > 0) setBit(code, 5, k);
        if (s[0] - s[1] - s[2] + s[3] > 0) setBit(code, 6, k);
    }
}

void medianSignBits(uint32_t* code, const uint16_t* vector, const int32_t* params) {
    if (code == nullptr || vector == nullptr || params == nullptr) {
        return;
    }
    const int32_t n = params[2];
    const int32_t stride = params[3];
    const int32_t mode = params[6];
    // The samples must fit the two median words and the 128-value vector.
    if (n <= 0 || n > 64 || stride < 0 || 1 + static_cast<int64_t>(n - 1) * stride >= kVectorLength) {
        return;
    }
    // Selection reorders its input, so it works on a copy and the bit loop still reads the vector
    // in order.
    int16_t work[kVectorLength];
    int count;
    int rank;
    if (mode == 0) {
        for (int i = 0; i < kVectorLength; ++i) {
            work[i] = static_cast<int16_t>(vector[i]);
        }
        count = kVectorLength;
        // The lower of the two middle ranks, as (n - 1) / 2 gives for the other mode.
        rank = 63;
    } else {
        for (int k = 0; k < n; ++k) {
            work[k] = static_cast<int16_t>(vector[1 + k * stride]);
        }
        count = n;
        rank = (n - 1) / 2;
    }
    std::nth_element(work, work + rank, work + count);
    const int16_t median = work[rank];
    for (int k = 0; k < n; ++k) {
        // Samples equal to the median give a zero bit.
        if (static_cast<int16_t>(vector[1 + k * stride]) > median) {
            setBit(code, kMedianWord, k);
        }
    }
}
