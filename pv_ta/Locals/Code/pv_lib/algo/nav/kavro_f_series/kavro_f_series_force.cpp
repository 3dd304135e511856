// Force (heavy press) stage of the navigation detector: touch measures from
// running minima and maxima of the signal image, a base over the first
// full-contact frames, and the press decision from the fall of the ridge
// contrast and the rise of the touched mean against that base.
#include <algorithm>
#include <cstdlib>

#include "fp_core/cpl.h"
#include "nav/kavro_f_series/kavro_f_series_internal.h"
#include "nav/kavro_f_series/kavro_f_series_navigation.h"

namespace {

// Tells a hard press from a tap and from a moving finger over successive frames. navForceStage
// measures a frame with GetFtTouchInfo, gives full-contact frames to GetForceDetectionBase until
// three have set the base, and later ones to GetForceDetectionResult. A decision, movement, lift
// or timeout ends the gesture: both helpers are reset by a call with finished set, and the result
// stays readable until navForceEndGesture. The state is in file-level variables, so frames must
// arrive in order, one gesture at a time.
constexpr int32_t knMeanThrArr[2] = {140, 150};
constexpr int32_t knMeanThrReguArr[5] = {120, 110, 100, 90, 80};
constexpr int32_t kTouchFloor = 100;     // signal above which a pixel is touched
constexpr int32_t kFullContactPct = 90;  // touch ratio of a force measurement
constexpr int32_t kMaxHeavyPresses = 10;

// Per gesture.
int32_t g_force_done;
uint32_t emResultZ;
// 0 while the base is collected, 1 while frames are tested for a press, 2 once finished;
// navForceStage reports the 2 to its caller and then sets it back to 0.
int32_t emForceStatus;
int32_t nTouchFrameCount;
int32_t nMaxPeakMean;
int32_t nMeanBase, nVppBase0, nVppBase1;
int32_t nSumDxForce, nSumDyForce;
// Across gestures: adapts the press threshold to the user.
int32_t nHeavyPressNum;
int32_t nMaxMeanRef = 800;

// GetForceDetectionBase's frames.
int32_t g_base_means[3], g_base_ppv[3], g_base_count;
// GetForceDetectionResult's state.
int32_t nForceFrameCount = 3;
int32_t g_mean_window[3];
int32_t nVppReducePct, nVppRaisePct, nMeanDelta, nMeanDeltaPrep, nVppDeltaPrep;

struct TouchInfo {
    int32_t ratio, ppv_mean, touched_mean, peak_mean;
};

// Running extreme over a centred window of 2k + 1 pixels along rows (or
// columns), clipped at the borders.
template <class Pick>
void runningExtreme(const uint16_t* in, uint16_t* out, int rows, int cols, int k, bool along_rows, Pick pick) {
    // Both directions share one loop: along a column the walk starts at c and steps by cols, along
    // a row it starts at r * cols and steps by 1. The output must be a separate image, because
    // later pixels still read the unmodified input.
    const int len = along_rows ? cols : rows, step = along_rows ? 1 : cols;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int at = along_rows ? c : r;
            const uint16_t* line = in + (along_rows ? r * cols : c);
            uint16_t v = line[at * step];
            for (int j = std::max(0, at - k); j <= std::min(len - 1, at + k); ++j) v = pick(v, line[j * step]);
            out[r * cols + c] = v;
        }
}

template <class Pick>
void square3(const uint16_t* in, uint16_t* out, int rows, int cols, Pick pick) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            uint16_t v = in[r * cols + c];
            for (int i = std::max(0, r - 1); i <= std::min(rows - 1, r + 1); ++i)
                for (int j = std::max(0, c - 1); j <= std::min(cols - 1, c + 1); ++j) v = pick(v, in[i * cols + j]);
            out[r * cols + c] = v;
        }
}

// 0, 3 or 4.
uint32_t GetFtTouchInfo(const NavForceFrame& f, TouchInfo* ti) {
    const int rows = f.rows, cols = f.cols, n = rows * cols;
    const auto bytes = static_cast<uint32_t>(n) * sizeof(uint16_t);
    auto* mask = static_cast<uint8_t*>(cpl_malloc(static_cast<uint32_t>(n), 0, "kavro_f_series_force", "GetFtTouchInfo", __LINE__));
    uint16_t* img[4];
    for (auto*& p : img) p = static_cast<uint16_t*>(cpl_malloc(bytes, 0, "kavro_f_series_force", "GetFtTouchInfo", __LINE__));
    const auto release = [&]() {
        cpl_free(mask);
        for (auto* p : img) cpl_free(p);
    };
    if (mask == nullptr || img[0] == nullptr || img[1] == nullptr || img[2] == nullptr || img[3] == nullptr) {
        release();
        return 3;
    }
    const auto mx = [](uint16_t a, uint16_t b) { return std::max(a, b); };
    const auto mn = [](uint16_t a, uint16_t b) { return std::min(a, b); };
    // The row window spans 7 pixels for sensor type 0 and 11 for the others, the column window 7
    // for both; combining them below gives the extreme over a cross centred on the pixel.
    const int k = f.sensor_type == 0 ? 3 : 5;
    uint16_t *U = img[0], *L = img[1], *A = img[2], *B = img[3];
    runningExtreme(f.E, U, rows, cols, k, true, mx);
    runningExtreme(f.E, A, rows, cols, 3, false, mx);
    runningExtreme(f.E, L, rows, cols, k, true, mn);
    runningExtreme(f.E, B, rows, cols, 3, false, mn);
    for (int i = 0; i < n; ++i) {
        U[i] = std::max(U[i], A[i]);
        L[i] = std::min(L[i], B[i]);
    }
    square3(U, A, rows, cols, mn);  // U'
    square3(L, B, rows, cols, mx);  // L'
    uint16_t* V = U;
    int masked = 0;
    for (int i = 0; i < n; ++i) {
        mask[i] = f.E[i] > kTouchFloor ? 1 : 0;
        masked += mask[i];
    }
    *ti = TouchInfo{};
    if (masked > 0) {
        const int32_t mL = MeanValueCalculation(L, mask, n);
        masked = 0;
        for (int i = 0; i < n; ++i) {
            // Drops pixels whose local minimum lies under 70 % of the mean local minimum: with a
            // mean of 200, those below 140 go. This trims the rim of the touch, where the window
            // reaches untouched pixels.
            if (mask[i] && static_cast<int32_t>(L[i]) * 100 < mL * 70) mask[i] = 0;
            masked += mask[i];
        }
        ti->ratio = masked * 100 / n;
        // Must come before the difference is written, since V is the same buffer as U.
        ti->peak_mean = MeanValueCalculation(U, mask, n);
        ti->touched_mean = MeanValueCalculation(f.E, mask, n);
        for (int i = 0; i < n; ++i) V[i] = A[i] > B[i] ? static_cast<uint16_t>(A[i] - B[i]) : 0;
        ti->ppv_mean = MeanValueCalculation(V, mask, n);
    }
    release();
    if (ti->ratio > 10 && (ti->ppv_mean == 0 || ti->touched_mean == 0 || ti->peak_mean == 0)) return 4;
    return 0;
}

}  // namespace

// Returns 0 while collecting and 1 once three frames are stored. The mean and the first contrast
// then come from the first frame, the upper contrast from the largest of the three. A call with
// finished set only empties the stores.
int32_t GetForceDetectionBase(const NavForceInfo* info) {
    if (info->finished) {
        std::fill(g_base_means, g_base_means + 3, 0);
        std::fill(g_base_ppv, g_base_ppv + 3, 0);
        g_base_count = 0;
        return 0;
    }
    if (g_base_count < 3) {
        g_base_means[g_base_count] = info->touched_mean;
        g_base_ppv[g_base_count] = info->ppv_mean;
        g_base_count += 1;
    }
    if (g_base_count < 3) return 0;
    // For means 100, 140 and 142 the first gap is 40, more than 10 and more than twice the second
    // gap of 2, so the first mean becomes (140 + 120) / 2 = 130.
    int32_t* m = g_base_means;
    // A first frame far off the two after it is pulled towards them.
    if (std::abs(m[0] - m[1]) > 10 && std::abs(m[0] - m[1]) > 2 * std::abs(m[1] - m[2])) m[0] = (m[1] + (m[1] + m[0]) / 2) / 2;
    nMeanBase = m[0];
    nVppBase0 = g_base_ppv[0];
    nVppBase1 = std::max({g_base_ppv[0], nVppBase1, g_base_ppv[1], g_base_ppv[2]});
    return 1;
}

// Gathers the trend first, freezes a reference when the count reaches n, and judges a press on
// counts n + 1 to 2n - 1. The count starts at 3, so with n = 7 these are calls 5 to 10 after the
// base, with n = 10 calls 8 to 16. navForceStage takes a positive return as a press.
int32_t GetForceDetectionResult(const NavForceInfo* info, const uint32_t* cfg, int32_t ref, int32_t mean_base,
                                int32_t base0, int32_t base1) {
    const int32_t n = cfg[NAV_CFG_SENSOR_TYPE] != 0 ? 10 : 7;
    if (info->finished) {
        std::fill(g_mean_window, g_mean_window + 3, 0);
        nVppReducePct = nVppRaisePct = nMeanDelta = nMeanDeltaPrep = nVppDeltaPrep = 0;
        nForceFrameCount = 3;
        return 0;
    }
    int32_t& c = nForceFrameCount;
    if (c < 5) {
        g_mean_window[c - 3] = info->touched_mean;
    } else {
        g_mean_window[2] = info->touched_mean;
        // The percentages change only while the last three means do not fall; otherwise the
        // earlier values stay in force. Adding half of base1 rounds the quotient: a contrast
        // falling from 200 to 150 gives 5100 / 200 = 25.
        if (g_mean_window[0] <= g_mean_window[1] && g_mean_window[1] <= g_mean_window[2] && base1 != 0) {
            nVppReducePct = ((base1 - info->ppv_mean) * 100 + base1 / 2) / base1;
            nVppRaisePct = ((base1 - base0) * 100 + base1 / 2) / base1;
            nMeanDelta = info->touched_mean - mean_base;
        }
        g_mean_window[0] = g_mean_window[1];
        g_mean_window[1] = g_mean_window[2];
    }
    c += 1;
    if (c == n) {
        nMeanDeltaPrep = nMeanDelta;
        nVppDeltaPrep = base1 - base0;
        return 0;
    }
    if (c < n) return 0;

    const int32_t word2 = static_cast<int32_t>(cfg[NAV_CFG_MEAN_THR_SEL] & 1);
    const int32_t word10 = static_cast<int32_t>(std::min<uint32_t>(cfg[NAV_CFG_FORCE_PCT_INDEX], 4));
    // With ref 800, base 700 and a table value of 140 at 100 %, the threshold is min(70, 140) =
    // 70. The floor of 50 also keeps the divisor below positive when ref is under the base.
    int32_t t = std::max(50, std::min((ref - mean_base) * 7 / 10, knMeanThrArr[word2] * knMeanThrReguArr[word10] / 100));
    const int32_t reduce = nVppReducePct, raise = nVppRaisePct, delta = nMeanDelta;
    int32_t p = 0;
    // p is the contrast fall that makes a press when the mean alone does not. With t = 100 and
    // delta = 80 the first case gives 20 + 20 = 40; a delta at or above t needs only 20.
    if (raise < 26) {
        if (raise < 6 || reduce < 6) {
            p = std::min(60, std::max(0, (t - delta) * 100 / t) + 20);
        } else {
            p = 15;
            t = 9 * t / 10;
        }
    } else {
        p = 20;
        t = 11 * t / 10;
    }
    // True when more than 80 % of the present rise was already there at the reference frame, so
    // slow settling is not taken for a press; it is not consulted once the contrast has fallen by
    // more than 8 %.
    const bool mean_rejects = 100 * nMeanDeltaPrep > 80 * delta;
    if (reduce <= 3) {
        if (100 * nVppDeltaPrep > 80 * (base1 - base0) || mean_rejects) return 0;
    } else if (reduce <= 8) {
        if (mean_rejects) return 0;
    }
    if (c >= 2 * n) return 0;
    if (8 * t < 10 * delta || reduce > 50) return 3;
    if (delta > t) return 2;
    if (reduce > p) return 1;
    return 0;
}

uint32_t navForceStage(const NavForceFrame& f, const uint32_t* cfg, int32_t* rec, uint32_t* force_status) {
    TouchInfo ti{};
    const uint32_t measured = GetFtTouchInfo(f, &ti);
    if (measured != 0) return measured;
    const bool finger_up = (f.xy_result != NAV_RESULT_NONE && f.xy_result != NAV_RESULT_CLICK) || f.finger_up;
    const bool error = emForceStatus == 1 && (nMeanBase == 0 || nVppBase0 == 0);
    const auto max_frames = static_cast<int64_t>(cfg[NAV_CFG_MAX_FORCE_FRAMES]);
    int32_t decision = 0;
    if (!finger_up && nTouchFrameCount <= max_frames && !error) {
        nTouchFrameCount += 1;
        if (ti.ratio > kFullContactPct) {
            nMaxPeakMean = std::max(nMaxPeakMean, ti.peak_mean);
            const NavForceInfo info{ti.peak_mean, ti.touched_mean, ti.ppv_mean, ti.ratio, f.dx, f.dy, f.cost, 0};
            if (emForceStatus == 0) {
                emForceStatus = GetForceDetectionBase(&info);
            } else if (emForceStatus == 1) {
                nVppBase1 = std::max(nVppBase1, ti.ppv_mean);
                decision = GetForceDetectionResult(&info, cfg, nMaxMeanRef, nMeanBase, nVppBase0, nVppBase1);
            }
        }
        if (f.cost < f.cost_limit && std::abs(f.dx) <= 9 && std::abs(f.dy) <= 9) {
            nSumDxForce += std::abs(f.dx);
            nSumDyForce += std::abs(f.dy);
        }
    }
    // Movement is tested before the decision, so a press found on the same frame as too much
    // movement is dropped.
    if (nSumDxForce >= 10 || nSumDyForce >= 10 || error) {
        // A moving finger is a swipe, not a press.
        emResultZ = NAV_RESULT_NONE;
        emForceStatus = 2;
    } else if (nTouchFrameCount == 0) {
        emResultZ = NAV_RESULT_NONE;
    } else if (decision > 0) {
        emResultZ = NAV_RESULT_HEAVY;
        emForceStatus = 2;
    } else if (finger_up || nTouchFrameCount > max_frames) {
        emResultZ = NAV_RESULT_CLICK;
        emForceStatus = 2;
    }
    *force_status = static_cast<uint32_t>(emForceStatus);
    if (rec != nullptr) {
        rec[30] = ti.ratio;
        rec[31] = ti.ppv_mean;
        rec[32] = nVppBase0;
        rec[33] = nVppBase1;
        rec[34] = ti.touched_mean;
        rec[35] = nMeanBase;
        rec[36] = ti.peak_mean;
        rec[37] = static_cast<int32_t>(emResultZ);
    }
    // The working state is cleared here but emResultZ and g_force_done stay, so the caller skips
    // this stage until it ends the gesture.
    if (emForceStatus == 2 || finger_up) {
        if (emResultZ == NAV_RESULT_HEAVY) {
            nHeavyPressNum = std::min(kMaxHeavyPresses, nHeavyPressNum + 1);
            // The count is raised first, so a first press with a peak mean of 900 gives (800 * 1 +
            // 900) / 2 = 850. With the count held at 10, each later press weighs one eleventh.
            nMaxMeanRef = (nMaxMeanRef * nHeavyPressNum + nMaxPeakMean) / (nHeavyPressNum + 1);
        }
        const NavForceInfo finished{0, 0, 0, 0, 0, 0, 0, 1};
        GetForceDetectionBase(&finished);
        GetForceDetectionResult(&finished, cfg, nMaxMeanRef, 0, 0, 0);
        emForceStatus = 0;
        nTouchFrameCount = 0;
        nMeanBase = nVppBase0 = nVppBase1 = 0;
        nSumDxForce = nSumDyForce = 0;
        nMaxPeakMean = 0;
        g_force_done = 1;
    }
    return error ? 4 : 0;
}

bool navForceDone() { return g_force_done != 0; }
uint32_t navForceResult() { return emResultZ; }
void navForceEndGesture() {
    g_force_done = 0;
    emResultZ = NAV_RESULT_NONE;
}

int32_t NavMaxMeanRef() { return nMaxMeanRef; }
int32_t NavHeavyPressNum() { return nHeavyPressNum; }
