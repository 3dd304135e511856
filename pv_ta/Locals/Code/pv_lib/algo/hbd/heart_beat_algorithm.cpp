// Heart-beat detection: low-pass filter, baseline removal, peak and valley
// search, waveform judgement, rate estimate with lock tracking, and the
// waveform warning. Single-precision float where the rules say so, with
// every product truncated on its own.
#include "hbd/heart_beat_algorithm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fp_core/cpl.h"

namespace {

// One tracker for the whole module. Its windows, counters and rate history carry over from call to
// call, so calls must not overlap.
HbdState g_state;
// Set when a scratch array of the current call could not be had.
bool g_scratch_failed = false;

// The 21 taps are symmetric and sum to about 1, so a steady level keeps its size apart from
// truncation and the output lags the input by 10 samples.
constexpr float kFILTER_PATAMETER[21] = {
    1.55646e-18f,  0.003619161f, -3.265691e-18f, -0.01223825f, 7.740514e-18f, 0.03431555f, -1.32717e-17f,
    -0.08582925f,  1.774652e-17f, 0.3105831f,    0.4990995f,   0.3105831f,    1.774652e-17f, -0.08582925f,
    -1.32717e-17f, 0.03431555f,  7.740514e-18f,  -0.01223825f, -3.265691e-18f, 0.003619161f, 1.55646e-18f,
};

constexpr int kNeighbourhood = 13;    // half width of the peak and valley test
constexpr int32_t kRawStepLimit = 1200;  // a larger raw step suspends the baseline
constexpr int kBaselineSpan = 49;

// A request for zero or fewer elements still gets one. A failure is also remembered in
// g_scratch_failed, since CalHeartRate has no error code of its own and just returns the prior
// rate. The caller frees the array with cpl_free.
int32_t* scratch(int n, const char* function) {
    auto* p = static_cast<int32_t*>(cpl_malloc(static_cast<uint32_t>(n > 0 ? n : 1) * sizeof(int32_t), 0,
                                               "heart_beat_algorithm", function, __LINE__));
    if (p == nullptr) g_scratch_failed = true;
    return p;
}

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Windows run from oldest to newest, and n must be at least 5. The ranges overlap, hence memmove.
void shiftIn(int32_t* window, int n, const int32_t* fresh) {
    std::memmove(window, window + 5, static_cast<size_t>(n - 5) * sizeof(int32_t));
    std::memcpy(window + n - 5, fresh, 5 * sizeof(int32_t));
}

void removeFirst(int32_t* list) {
    std::memmove(list, list + 1, (kHbdMaxPoints - 1) * sizeof(int32_t));
    // Zero marks an empty slot, so the freed end must be cleared.
    list[kHbdMaxPoints - 1] = 0;
}

// Lock rule: H0 and H1 must lie in the band of r and near it.
bool lockHolds(int r, int h0, int h1) {
    // The allowed distance shrinks as r leaves the usual range: r = 75 accepts 65 to 85, r = 125
    // accepts 119 to 131, r = 200 accepts 197 to 203. A history entry of 0 lies outside every
    // band, so a lock needs two earlier valid estimates.
    int lo = 0, hi = 0, dist = 0;
    if (inRange(r, 50, 120)) {
        lo = 50, hi = 120, dist = 10;
    } else if (inRange(r, 40, 49) || inRange(r, 121, 150)) {
        lo = 40, hi = 150, dist = 6;
    } else if (inRange(r, 30, 39) || inRange(r, 151, 220)) {
        lo = 30, hi = 220, dist = 3;
    } else {
        return false;
    }
    return inRange(h0, lo, hi) && inRange(h1, lo, hi) && std::abs(h1 - r) <= dist && std::abs(h0 - r) <= dist;
}

// Start-up display estimate of a searching tracker.
int startupEstimate(int r, bool first) {
    // Pulls outlying rates towards the middle, so the result lies between 60 and 90: 115 becomes
    // 80 the first time and 85 later, 45 becomes 70.
    if (r > 120) return first ? 85 : 90;
    if (r >= 111) return r - (first ? 35 : 30);
    if (r >= 101) return r - (first ? 25 : 20);
    if (r >= 91) return r - (first ? 15 : 10);
    if (r >= 60) return r;
    if (r >= 50) return r + 15;
    if (r >= 40) return r + 25;
    if (r >= 30) return r + 35;
    return 70;
}

// Returns to searching and yields 0 as the rate, so Output can return the call directly.
// g_szPreHeartRate is kept, which lets SmoothHeartRate go on reporting the last rate.
uint8_t resetTracker() {
    HbdState& s = g_state;
    s.g_emCurProcess = 0;
    s.g_szHeartRateArr[0] = s.g_szHeartRateArr[1] = s.g_szHeartRateArr[2] = 0;
    s.g_szMoveRecording = 0;
    s.g_szAbnormalRecording = 0;
    return 0;
}

bool resetDue() {
    const HbdState& s = g_state;
    return s.g_szAbnormalRecording >= 3 || s.g_szMoveRecording >= 3 ||
           s.g_szAbnormalRecording + s.g_szMoveRecording >= 5;
}

// count is the number of valleys; peaks[k] lies between valleys[k] and valleys[k + 1], so there
// are count - 1 peaks. Lists must start zeroed, because FindPeakValley takes 0 for an unset slot.
struct PeakList {
    int32_t peaks[kHbdMaxPoints];
    int32_t valleys[kHbdMaxPoints];
    uint8_t count;
};

}  // namespace

HbdState& HbdGlobalState() { return g_state; }

// Resets the whole state except the warning record and szTempFixHR0, which are carried over.
void InitialHBAlgorithmBuffer() {
    HbdState& s = g_state;
    uint8_t record[3];
    std::copy(s.g_szWarningRecord, s.g_szWarningRecord + 3, record);
    const uint8_t temp = s.szTempFixHR0;
    s = HbdState{};
    std::copy(record, record + 3, s.g_szWarningRecord);
    s.szTempFixHR0 = temp;
    // Starting at 1 puts the first analysis on the tenth call, the same spacing as later ones,
    // which also restart the count at 1.
    s.g_szTimeCount = 1;
    s.g_nFirstValley = 1;
    s.g_szWarningInfo = 1;
    s.g_szWarningPre = 1;
}

// Adds into out, which the caller must therefore zero, and which must not be the input. Each
// product is truncated before it is added, so a constant input of 1 yields 0 rather than 1. The
// first 20 outputs use only the samples available so far.
void LowPassFilter(const int32_t* in, int32_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        const int taps = std::min(20, i);
        for (int k = 0; k <= taps; ++k) {
            out[i] += static_cast<int32_t>(static_cast<float>(in[i - k]) * kFILTER_PATAMETER[k]);
        }
    }
}

// Trailing mean of up to width samples; with width 5, output 2 averages the three samples 0 to 2.
// Except for widths below 2, out must not overlap in, because later means read earlier inputs
// again.
void AvgFilt(const int32_t* in, int32_t* out, int n, int width) {
    if (width < 2) {
        std::memmove(out, in, static_cast<size_t>(n) * sizeof(int32_t));
        return;
    }
    for (int i = 0; i < n; ++i) {
        int64_t sum = 0;
        if (i >= width) {
            for (int k = i - width + 1; k <= i; ++k) sum += in[k];
            out[i] = static_cast<int32_t>(sum / width);
        } else {
            for (int k = 0; k <= i; ++k) sum += in[k];
            out[i] = static_cast<int32_t>(sum / (i + 1));
        }
    }
}

// Subtracts from each sample the mean of up to 49 samples before it, then smooths the result over
// 5. Returns 1001 if the work array cannot be had. n must not exceed the raw window, which is read
// alongside the input.
uint32_t RemoveBaseline(const int32_t* in, int32_t* out, int n) {
    int32_t* t = scratch(n, "RemoveBaseline");
    if (t == nullptr) return 1001;
    const int32_t* raw = g_state.g_nLocalRawdataArr;
    t[0] = 0;
    for (int i = 1; i < n; ++i) {
        // The step test reads the raw window, whatever the input is.
        if (std::abs(raw[i] - raw[i - 1]) > kRawStepLimit) {
            t[i] = in[i];
            continue;
        }
        // The current sample is left out of its own mean: i = 60 averages samples 11 to 59. As i
        // is at least 1, the divisor is at least 1.
        const int start = i <= kBaselineSpan ? 0 : i - kBaselineSpan;
        int64_t sum = 0;
        for (int k = start; k < i; ++k) sum += in[k];
        t[i] = in[i] - static_cast<int32_t>(sum / (i - start));
    }
    AvgFilt(t, out, n, 5);
    cpl_free(t);
    return 0;
}

// Finds indices whose value is not exceeded, or not undercut, in their neighbourhood. Equal values
// pass, so a flat stretch gives several candidates and can count as both peak and valley. Both
// lists need kHbdMaxPoints slots; the search stops as soon as either is full.
void FindPeakValleyCandidates(const int32_t* x, int32_t* cand_peaks, int* peak_count, int32_t* cand_valleys,
                              int* valley_count) {
    int np = 0, nv = 0;
    for (int i = 0; i < kHbdWindow; ++i) {
        const int lo = std::max(0, i - kNeighbourhood);
        const int hi = i <= kHbdWindow - 1 - kNeighbourhood ? i + kNeighbourhood : kHbdWindow - 1;
        bool all_le = true, all_ge = true;
        // The upper bound is exclusive, so the test sees 13 samples before i but only 12 after it:
        // i = 100 compares with 87 to 112.
        for (int k = lo; k < hi; ++k) {
            if (x[k] > x[i]) all_le = false;
            if (x[k] < x[i]) all_ge = false;
        }
        // Index 0 must stay out of both lists, as 0 means an unset slot later on.
        if (all_le && i != 0 && i != kHbdWindow - 1) {
            cand_peaks[np++] = i;
            if (np == kHbdMaxPoints) break;
        }
        if (all_ge && i != 0) {
            if (i == kHbdWindow - 1) break;
            cand_valleys[nv++] = i;
            if (nv == kHbdMaxPoints) break;
        }
    }
    *peak_count = np;
    *valley_count = nv;
}

// Turns the candidates into alternating valleys and peaks. The caller passes zeroed lists. It also
// advances g_nFirstValley, so each call on any window can use up one of the start-up drops.
void FindPeakValley(const int32_t* x, int32_t* peaks, int32_t* valleys, uint8_t* count) {
    int32_t cand_peaks[kHbdMaxPoints] = {};
    int32_t cand_valleys[kHbdMaxPoints] = {};
    int np = 0, nv = 0;
    FindPeakValleyCandidates(x, cand_peaks, &np, cand_valleys, &nv);
    // Pair each two neighbouring valleys with the first peak between them.
    for (int k = 0; k + 1 < nv; ++k) {
        for (int j = 0; j < np; ++j) {
            if (cand_peaks[j] > cand_valleys[k] && cand_peaks[j] < cand_valleys[k + 1]) {
                peaks[k] = cand_peaks[j];
                valleys[k] = cand_valleys[k];
                valleys[k + 1] = cand_valleys[k + 1];
                break;
            }
        }
    }
    // Drop the valleys that start no beat.
    int last = -1;
    for (int k = 0; k < kHbdMaxPoints; ++k) {
        if (valleys[k] != 0) last = k;
    }
    if (last < 0) {
        *count = 0;
        return;
    }
    int L = last + 1;
    // A missing peak at m means valley m is followed by another valley with no peak between.
    // Valleys A, B, C, D with peaks p, 0, q become A, C, D with p, q: the later valley of the pair
    // stays and starts the next beat.
    for (int m = 0; m < L && m < nv - 1; ++m) {
        while (peaks[m] == 0 && m < L - 1) {
            for (int j = m; j < nv - 2; ++j) peaks[j] = peaks[j + 1];
            peaks[L - 2] = 0;
            for (int j = m; j < nv - 1; ++j) valleys[j] = valleys[j + 1];
            valleys[L - 1] = 0;
            --L;
        }
    }
    uint8_t c = static_cast<uint8_t>(L);
    // The first beats after a reset are incomplete: drop the first valley a few times.
    if (c >= 2 && g_state.g_nFirstValley <= 8) {
        // Dropping the first entry of both lists keeps each peak between its two valleys.
        removeFirst(peaks);
        removeFirst(valleys);
        g_state.g_nFirstValley += 1;
        c -= 1;
    }
    *count = c;
}

// Returns 0 for a regular waveform and 2 otherwise; fewer than 3 or more than 15 valleys count as
// irregular. With 5 valleys there are 4 waves: 3 must pass the stricter test, or all 4 the looser
// one.
uint8_t Judgement(const int32_t* x, const int32_t* peaks, const int32_t* valleys, uint8_t count) {
    const int c = count;
    if (c < 3 || c > 15) return 2;
    int c1 = 0, c2 = 0;
    for (int k = 0; k + 1 < c; ++k) {
        const int p = peaks[k], v0 = valleys[k], v1 = valleys[k + 1];
        const int rise = p - v0, fall = v1 - p;
        // The mean of the rise and fall heights: a peak of 60 between valleys of 20 and 10 gives
        // 45.
        const int amp = (2 * x[p] - x[v1] - x[v0]) / 2;
        if (inRange(amp, 15, 1000) &&
            (fall > static_cast<int>(1.15f * static_cast<float>(rise)) || fall > rise + 5))
            ++c1;
        if (inRange(amp, 8, 1000) && (fall > static_cast<int>(1.3f * static_cast<float>(rise)) || fall > rise + 6))
            ++c2;
    }
    return (c1 >= c - 2 || c2 == c - 1) ? 0 : 2;
}

// Converts point spacing to beats per minute at 50 samples per second, hence 3000 / spacing. Only
// intervals within 30 percent of a reference are averaged; a prior of 60 gives reference 50 and
// accepts 35 to 65. Fewer than three points give 0 even with a prior, while no usable interval
// gives the prior back.
uint8_t CalHeartRate(const int32_t* points, int n, uint8_t prior) {
    if (n < 3) return 0;
    const int m = n - 1;
    int32_t* d = scratch(m, "CalHeartRate");
    if (d == nullptr) return prior;
    for (int i = 0; i < m; ++i) d[i] = points[i + 1] + 1 - points[i];
    int32_t s[kHbdMaxPoints];
    const int ms = std::min(m, kHbdMaxPoints);
    std::copy(d, d + ms, s);
    std::sort(s, s + ms);
    int32_t ref = 0;
    if (prior != 0) {
        ref = 3000 / prior;
    } else if (n == 3) {
        // Two intervals that differ this much, such as 40 and 60, do not show which is the beat,
        // so no rate is given.
        if (static_cast<float>(s[1]) / static_cast<float>(s[0]) >= 1.5f) {
            cpl_free(d);
            return 0;
        }
        ref = (s[0] + s[1]) / 2;
    } else {
        // Here n is at least 4, so three intervals exist. Taking the second and third shortest
        // keeps a single short one from setting the reference.
        ref = (s[1] + s[2]) / 2;
    }
    const auto average = [&](int32_t r, int* used) {
        const float lo = 0.7f * static_cast<float>(r), hi = 1.3f * static_cast<float>(r);
        float sum = 0.0f;
        int k = 0;
        for (int i = 0; i < m; ++i) {
            const float v = static_cast<float>(d[i]);
            if (v >= lo && v <= hi) {
                sum += v;
                ++k;
            }
        }
        *used = k;
        return k > 0 ? sum / static_cast<float>(k) : 0.0f;
    };
    int used = 0;
    float avg = average(ref, &used);
    // With too few intervals near the reference, the average is retried around the median: n = 6
    // with at most 2 hits uses s[2] of five.
    if (static_cast<float>(used) < 0.8f * static_cast<float>(n) && static_cast<float>(used) < 0.4f * static_cast<float>(n))
        avg = average(s[(n - 1) / 2], &used);
    cpl_free(d);
    if (used == 0 || !(avg > 0.0f)) return prior;
    return static_cast<uint8_t>(static_cast<uint32_t>(3000.0f / avg + 0.5f) & 0xFF);
}

// Searches for a stable rate while g_emCurProcess is 0 and tracks it otherwise. H[0] and H[1] are
// the last two rates. n is the number of peaks; with none, the last reported rate is returned and
// the state stays as it is.
uint8_t Output(uint8_t judgement, const int32_t* peaks, int n) {
    HbdState& s = g_state;
    if (n == 0) return s.g_szPreHeartRate;
    uint8_t* H = s.g_szHeartRateArr;
    const bool regular = judgement == 0;
    if (s.g_emCurProcess == 0) {
        const int r = CalHeartRate(peaks, n, 0);
        if (!inRange(r, 30, 220)) {
            // Pushing a 0 into the history means two new valid estimates are needed before a lock.
            H[0] = H[1];
            H[1] = 0;
            H[2] = 0;
            s.g_szFlagIsFixed = 1;
            return 0;
        }
        if (regular && lockHolds(r, H[0], H[1])) {
            // History 70, 74 and a new 75 lock at 73, leaving 74, 73, 73.
            const auto v = static_cast<uint8_t>((H[0] + H[1] + r) / 3.0 + 0.5);
            H[0] = H[1];
            H[1] = H[2] = v;
            s.g_emCurProcess = 1;
            s.g_szFlagIsFixed = 1;
            return v;
        }
        H[0] = H[1];
        H[1] = static_cast<uint8_t>(r);
        H[2] = 0;
        // Start-up estimates are shown only until the first lock or the first unusable rate;
        // afterwards a search reports 0.
        if (s.g_szFlagIsFixed == 1) return 0;
        if (H[0] == 0) {
            s.szTempFixHR0 = static_cast<uint8_t>(startupEstimate(r, true));
            return s.szTempFixHR0;
        }
        // Averaging with the previous estimate softens the change: 130 twice in a row shows 85,
        // then (90 + 85) / 2 = 87.
        const int e = startupEstimate(r, false);
        const auto result = static_cast<uint8_t>((e + s.szTempFixHR0) / 2);
        s.szTempFixHR0 = static_cast<uint8_t>(e);
        return result;
    }

    const int h1 = H[1];
    const int r = CalHeartRate(peaks, n, H[1]);
    // A quarter of the new rate: 72 followed by 80 gives 74.
    const auto smooth = static_cast<uint8_t>(0.25 * r + 0.75 * h1 + 0.5);
    s.g_szFlagIsFixed = 1;
    if (regular && !inRange(r, 30, 220)) {
        s.g_szAbnormalRecording += 1;
        H[0] = H[1];
        H[2] = H[1];
        if (resetDue()) return resetTracker();
        return H[1];
    }
    if (regular && std::abs(r - h1) > 10) {
        // A regular waveform with a distant rate moves the tracker by just 2, so 70 with a reading
        // of 90 becomes 72, and the third such reading resets it.
        const auto step = static_cast<uint8_t>(r > h1 ? h1 + 2 : h1 - 2);
        H[0] = H[1];
        H[1] = H[2] = step;
        s.g_szAbnormalRecording += 1;
        if (resetDue()) return resetTracker();
        return step;
    }
    if (regular) {
        // Only a regular waveform with a near rate clears the counters; an irregular one within 8
        // below updates the rate but leaves them standing.
        s.g_szAbnormalRecording = 0;
        s.g_szMoveRecording = 0;
        H[0] = H[1];
        H[1] = H[2] = smooth;
        return smooth;
    }
    if (inRange(r, 30, 220) && std::abs(r - h1) <= 8) {
        H[0] = H[1];
        H[1] = H[2] = smooth;
        return smooth;
    }
    s.g_szMoveRecording += 1;
    H[2] = H[1];
    if (resetDue()) return resetTracker();
    H[0] = H[1];
    return H[1];
}

// Works out a warning code from the long window and changes the reported one only after three
// equal candidates in a row. It must run before SmoothHeartRate, because it compares against the
// rate of the previous analysis.
uint8_t WarningInformation(const int32_t* x, uint8_t rate, uint8_t timer) {
    HbdState& s = g_state;
    const uint8_t p = s.g_szPreHeartRate;
    uint8_t* rec = s.g_szWarningRecord;
    // The first rate after none is reported as 2 at once, without waiting for three candidates.
    if (rate != 0 && p == 0) {
        s.g_szWarningPre = 2;
        rec[0] = rec[1];
        rec[1] = rec[2];
        rec[2] = 2;
        return s.g_szWarningPre;
    }
    if (timer <= 10 && rate == 0) {
        s.g_szWarningPre = 1;
        rec[0] = rec[1] = rec[2] = 1;
        return 1;
    }
    PeakList list{};
    FindPeakValley(x, list.peaks, list.valleys, &list.count);
    const int c = list.count;
    // With fewer than three valleys there is nothing to judge, so the current code stands as the
    // candidate.
    uint8_t candidate = s.g_szWarningPre;
    if (c >= 3) {
        int regular = 0;
        int64_t amp_sum = 0;
        for (int k = 0; k + 1 < c; ++k) {
            const int pk = list.peaks[k], v0 = list.valleys[k], v1 = list.valleys[k + 1];
            const int rise = pk - v0, fall = v1 - pk;
            const int amp = (2 * x[pk] - x[v1]) / 2;
            amp_sum += amp;
            if (inRange(amp, 15, 1000) && fall > static_cast<int>(1.5f * static_cast<float>(rise))) ++regular;
        }
        const int beats = c - 1;
        const auto mean = static_cast<int>(amp_sum / beats);
        if (regular >= c - 2) {
            candidate = 2;
        } else if (mean <= 14 || (mean <= 29 && beats == 2)) {
            candidate = 3;
        } else {
            candidate = 4;
        }
    }
    rec[0] = rec[1];
    rec[1] = rec[2];
    rec[2] = candidate;
    if (rec[0] == rec[1] && rec[1] == rec[2]) {
        bool accept = true;
        if (candidate == 2) {
            // Code 2 also needs the rate of this window to lie within 8 of the last reported one.
            const int r = CalHeartRate(list.peaks, c > 0 ? c - 1 : 0, s.g_szHeartRateArr[1]);
            accept = std::abs(r - p) <= 8;
        }
        if (accept) s.g_szWarningPre = candidate;
    }
    return s.g_szWarningPre;
}

// Limits how fast the reported rate moves. From 70, a reading of 78 is taken as is, 90 gives 76 (a
// third of the way), and 110 gives 80. A reading of 0 keeps the old rate.
uint8_t SmoothHeartRate(uint8_t r) {
    HbdState& s = g_state;
    const int p = s.g_szPreHeartRate;
    if (r == 0) return static_cast<uint8_t>(p);
    if (p == 0 || std::abs(p - r) <= 10) {
        s.g_szPreHeartRate = r;
        return r;
    }
    if (p - r > 30) {
        s.g_szPreHeartRate = static_cast<uint8_t>(p - 10);
    } else if (r - p > 30) {
        s.g_szPreHeartRate = static_cast<uint8_t>(p + 10);
    } else {
        s.g_szPreHeartRate = static_cast<uint8_t>(p + (r - p) / 3);
    }
    return s.g_szPreHeartRate;
}

// Takes five new samples, a tenth of a second, and fills the record on each path. Beat detection
// runs on every call, rate and warning on every tenth. If memory runs out, the state is put back
// as it was before the call and 1001 is returned.
uint32_t HeartBeatAlgorithm(const uint16_t* samples, HbdRecord* record) {
    const HbdState saved = g_state;
    g_scratch_failed = false;
    const auto fail = [&]() {
        // Restore first, so that the rate and warning below are the last good ones.
        g_state = saved;
        record->beat = 0;
        std::fill(record->values, record->values + 5, 0);
        record->rate = g_state.g_szPreHeartRate;
        record->warning = g_state.g_szWarningInfo;
        return 1001u;
    };
    HbdState& s = g_state;
    record->beat = 0;
    int32_t fresh[5];
    // The samples are read as signed 16-bit values: 0xFFFF becomes -1.
    for (int k = 0; k < 5; ++k) fresh[k] = static_cast<int16_t>(samples[k]);
    shiftIn(s.g_nLocalRawdataArr, kHbdWindow, fresh);
    std::memmove(s.g_nFilteredDataArr, s.g_nFilteredDataArr + 5, (kHbdWindow - 5) * sizeof(int32_t));
    std::memmove(s.g_nFilteredRemoveBaseDataArr, s.g_nFilteredRemoveBaseDataArr + 5,
                 (kHbdWindow - 5) * sizeof(int32_t));

    int32_t filtered[kHbdWindow] = {};
    int32_t baseline[kHbdWindow] = {};
    LowPassFilter(s.g_nLocalRawdataArr, filtered, kHbdWindow);
    if (RemoveBaseline(filtered, baseline, kHbdWindow) != 0) return fail();

    std::memmove(s.g_nDataArrForWarningInfo, s.g_nDataArrForWarningInfo + 5,
                 (kHbdWarningWindow - 5) * sizeof(int32_t));
    // Only the newest five results are kept. Older entries keep the values computed when they were
    // new, because recomputing them nearer the window's start would use less history.
    for (int k = kHbdWindow - 5; k < kHbdWindow; ++k) {
        s.g_nFilteredDataArr[k] = filtered[k];
        s.g_nFilteredRemoveBaseDataArr[k] = baseline[k];
        s.g_nDataArrForWarningInfo[k + kHbdWarningWindow - kHbdWindow] = baseline[k];
    }

    s.g_fTimerRemoveInitial = static_cast<float>(static_cast<double>(s.g_fTimerRemoveInitial) + 0.1);
    for (int k = 0; k < 5; ++k) {
        // Holds the output at 0 while the filters settle; counting from 0, that covers the first
        // twelve calls.
        record->values[k] = (s.g_fTimerRemoveInitial - 1.2 < 0.0001) ? 0 : baseline[kHbdWindow - 5 + k];
    }

    PeakList base_list{};
    FindPeakValley(s.g_nFilteredRemoveBaseDataArr, base_list.peaks, base_list.valleys, &base_list.count);

    // Beat detector: armed on a falling stretch, fires on the next rise
    // when the last complete wave has the shape of a beat.
    if (s.g_nTimeCount <= 3) s.g_nTimeCount += 1;
    const int32_t first = record->values[0], last = record->values[4];
    if (last < first) {
        // After a beat the count restarts at 0, so the detector can arm again on the fourth call
        // at the earliest.
        if (s.g_nTimeCount > 3) s.g_nPrepared = 1;
    } else if (last > first && s.g_nPrepared == 1 && base_list.count >= 2) {
        const int32_t* x = s.g_nFilteredRemoveBaseDataArr;
        const int va = base_list.valleys[base_list.count - 2], vb = base_list.valleys[base_list.count - 1];
        const int pk = base_list.peaks[base_list.count - 2];
        // The wave must last 14 to 99 samples, about 214 down to 30 beats per minute, rise faster
        // than it falls, and have rise and fall heights adding up to at least 32.
        if (inRange(vb - va, 14, 99) && pk - va < vb - pk && (x[pk] - x[va]) + (x[pk] - x[vb]) >= 32) {
            record->beat = 1;
            s.g_nPrepared = 0;
            s.g_nTimeCount = 0;
        }
    }

    if (s.g_szTimeCount != 10) {
        s.g_szTimeCount += 1;
        record->rate = s.g_szPreHeartRate;
        record->warning = s.g_szWarningInfo;
        return 0;
    }

    // The analysis, once a second.
    if (s.g_szTimerForWarning <= 10) s.g_szTimerForWarning += 1;
    PeakList filt_list{};
    FindPeakValley(s.g_nFilteredDataArr, filt_list.peaks, filt_list.valleys, &filt_list.count);
    // On a tie the window without baseline removal is used; the judgement must read the same
    // window the points came from.
    const bool use_base = base_list.count > filt_list.count;
    const PeakList& chosen = use_base ? base_list : filt_list;
    const int32_t* window = use_base ? s.g_nFilteredRemoveBaseDataArr : s.g_nFilteredDataArr;
    const uint8_t judgement = Judgement(window, chosen.peaks, chosen.valleys, chosen.count);
    uint8_t r = Output(judgement, chosen.peaks, chosen.count > 0 ? chosen.count - 1 : 0);
    record->rate = r;
    s.g_szTimeCount = 1;
    s.g_szWarningInfo = WarningInformation(s.g_nDataArrForWarningInfo, r, s.g_szTimerForWarning);
    record->warning = s.g_szWarningInfo;
    // Checked only here because CalHeartRate hides a failed allocation behind the prior rate; by
    // now the tracker and warning may have changed on that basis, and fail undoes it.
    if (g_scratch_failed) return fail();

    r = SmoothHeartRate(r);
    record->rate = r;
    return 0;
}
