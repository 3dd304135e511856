// Row and column gain profiles of the finger signal and the gain map built from them.
#include "fp_core/calibration.h"

namespace {

constexpr int32_t kMaxLine = 256;

// profile[i] = sums[i] relative to their mean, Q13 (8192 = average line).
void relativeProfile(const uint32_t* sums, uint32_t total, int32_t length, uint32_t* profile) {
    const uint32_t len = static_cast<uint32_t>(length);
    const uint32_t m = (total + len / 2) / len;
    for (int32_t i = 0; i < length; ++i) {
        if (m == 0) {
            profile[i] = sums[i] << 13;
        } else {
            profile[i] = static_cast<uint32_t>(((static_cast<uint64_t>(sums[i]) << 13) + m / 2) / m);
        }
    }
}

int32_t clampIndex(int32_t j, int32_t length) { return j < 0 ? 0 : (j > length - 1 ? length - 1 : j); }

// 9-tap box with edge replication.
void boxSmooth9(const uint32_t* p, uint32_t* out, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        uint32_t sum = 0;
        for (int32_t j = i - 4; j <= i + 4; ++j) sum += p[clampIndex(j, length)];
        out[i] = (sum + 4) / 9;
    }
}

// One-sided weights: the first half looks towards higher indices, the
// second half towards lower ones (both towards the middle line).
void oneSidedSmooth(const uint32_t* p, uint32_t* out, int32_t length) {
    static constexpr uint32_t kWeights[5] = {132, 106, 54, 17, 3};
    for (int32_t i = 0; i < length; ++i) {
        const int32_t dir = i < length / 2 ? 1 : -1;
        uint32_t sum = 156;
        for (int32_t k = 0; k < 5; ++k) sum += kWeights[k] * p[clampIndex(i + dir * k, length)];
        out[i] = sum / 312;
    }
}

bool isBoxKind(int32_t kind) {
    return kind == 0 || kind == 2 || kind == 3 || kind == 6 || kind == 7 || kind == 62 || kind == 63;
}
bool isTripled(int32_t kind) { return kind == 1 || kind == 4 || kind == 5 || kind == 8; }

}  // namespace

void computeGainProfiles(const uint16_t* signal, uint16_t* gainMap, int32_t rows, int32_t cols, int32_t kind) {
    if (signal == nullptr || gainMap == nullptr || rows < 1 || cols < 1 || rows > kMaxLine || cols > kMaxLine) {
        return;
    }
    uint32_t rowSums[kMaxLine] = {};
    uint32_t colSums[kMaxLine] = {};
    uint32_t total = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const uint16_t* line = signal + r * cols;
        for (int32_t c = 0; c < cols; ++c) {
            rowSums[r] += line[c];
            colSums[c] += line[c];
        }
        total += rowSums[r];
    }
    uint32_t rowProfile[kMaxLine] = {};
    uint32_t colProfile[kMaxLine] = {};
    relativeProfile(rowSums, total, rows, rowProfile);
    relativeProfile(colSums, total, cols, colProfile);
    buildGainMap(gainMap, rowProfile, colProfile, rows, cols, kind);
}

void buildGainMap(uint16_t* gainMap, const uint32_t* rowProfile, const uint32_t* colProfile, int32_t rows,
                  int32_t cols, int32_t kind) {
    if (gainMap == nullptr || rowProfile == nullptr || colProfile == nullptr || rows < 1 || cols < 1 ||
        rows > kMaxLine || cols > kMaxLine) {
        return;
    }
    uint32_t rs[kMaxLine] = {};
    uint32_t cs[kMaxLine] = {};
    bool halve = true;
    if (isBoxKind(kind)) {
        boxSmooth9(rowProfile, rs, rows);
        boxSmooth9(colProfile, cs, cols);
    } else if (isTripled(kind)) {
        smoothProfilesBanded(rowProfile, colProfile, rs, cs, rows, cols);
        halve = false;  // the map of these kinds is Q14
    } else if (kind == 9 || kind == 10) {
        oneSidedSmooth(rowProfile, rs, rows);
        oneSidedSmooth(colProfile, cs, cols);
    } else {
        for (int32_t i = 0; i < rows * cols; ++i) gainMap[i] = 8192;
        return;
    }
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            const uint32_t sum = rs[r] + cs[c];
            gainMap[r * cols + c] = static_cast<uint16_t>(halve ? sum >> 1 : sum);
        }
    }
}

namespace {

// 5-tap mean of the usable lines; an unusable line keeps its value and, as a
// neighbour, is replaced by the centre value.
template <typename Usable>
void smoothUsable(const uint32_t* profile, uint32_t* smoothed, int32_t length, Usable usable) {
    for (int32_t i = 0; i < length; ++i) {
        if (!usable(i)) {
            smoothed[i] = profile[i];
            continue;
        }
        uint32_t sum = 2;
        for (int32_t k = -2; k <= 2; ++k) sum += profile[usable(i + k) ? i + k : i];
        smoothed[i] = sum / 5;
    }
}

}  // namespace

void smoothProfilesBanded(const uint32_t* rowProfile, const uint32_t* colProfile, uint32_t* rowSmoothed,
                          uint32_t* colSmoothed, int32_t rows, int32_t cols) {
    if (rowProfile == nullptr || colProfile == nullptr || rowSmoothed == nullptr || colSmoothed == nullptr) return;
    // Rows: the first four, the last eight and the band 25-35 carry their own
    // drive-line response and are neither smoothed nor used as neighbours.
    smoothUsable(rowProfile, rowSmoothed, rows, [rows](int32_t j) { return j >= 4 && j < rows - 8 && !(j >= 25 && j <= 35); });
    smoothUsable(colProfile, colSmoothed, cols, [cols](int32_t j) { return j >= 4 && j < cols - 4; });
}
