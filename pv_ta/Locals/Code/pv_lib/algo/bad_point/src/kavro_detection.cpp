// The kavro detection stages: step scores between neighbours relative to the
// mean level with the line check, and the Sobel double check that grows the
// maps around clusters of suspect pixels.
#include <cstring>

#include "bad_point/kavro_flat.h"
#include "cpl_block.h"
#include "fp_core/fixed_math.h"
#include "kavro_internal.h"
#include "sobel_pad.h"

namespace bad_point {
namespace {

// Scores pixels of a levelled difference image by their steps to direct neighbours, in percent of
// the mean level, and turns high scores into a bad map and a strong map. A second pass looks for
// Sobel outliers and marks more pixels near clusters. Both stages share one KavroRun, and the
// gradient stage has to come first: the double check starts from the bad map it leaves and only
// ever adds to the maps. Pixels in the circle stay out of the mean, the levels and both maps.
constexpr const char* kModule = "pv_kavro_flat";

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Columns first, then rows: a line once `factor` times the most high scores
// of one line exceeds the line's length; the first line found ends the check.
void lineCheck(KavroRun& run, uint8_t* rec) {
    // Reads the finished scores, so it has to follow the scoring of all pairs. Only pixels at
    // least two inside the region's edge count, yet the limit is taken from the full line length.
    const int32_t above = run.m_pSys[SYS_LINE_SCORE], factor = run.m_pSys[SYS_LINE_FACTOR];
    auto counts = [&](int r, int c) {
        return r >= run.m_nStartRow + 2 && r < run.m_nEndRow - 2 && c >= run.m_nStartCol + 2 && c < run.m_nEndCol - 2 &&
               !run.inCircle(r, c) && run.score[run.at(r, c)] > above;
    };
    // Lines 2 .. lines - 3 of `length` pixels; `rows_as_lines` picks the direction.
    auto scan = [&](bool rows_as_lines) {
        const int lines = rows_as_lines ? run.m_nRows : run.m_nCols, length = rows_as_lines ? run.m_nCols : run.m_nRows;
        int k_max = 0;
        for (int line = 2; line <= lines - 3; ++line) {
            int k = 0;
            for (int i = 0; i < length; ++i) k += rows_as_lines ? counts(line, i) : counts(i, line);
            k_max = k > k_max ? k : k_max;
            // With a factor of 3 and a length of 96, 33 high scores give 99 and raise the flag,
            // while 32 give 96 and do not.
            if (factor * k_max > length) return true;
        }
        return false;
    };
    if (scan(false) || scan(true)) bp_put_u16(rec, BP_KAVRO_LINE_FLAG, 1);
}

}  // namespace

void kavroGradientStage(KavroRun& run) {
    const int rows = run.m_nRows, cols = run.m_nCols;
    const int16_t* w = run.work;
    int16_t* g = run.score;
    std::memset(g, 0, static_cast<size_t>(rows) * cols * sizeof(int16_t));

    // The mean level: n pixels in the region and outside the circle, sum S.
    uint16_t n = 0;
    int64_t s = 0;
    for (int r = run.m_nStartRow; r < run.m_nEndRow; ++r)
        for (int c = run.m_nStartCol; c < run.m_nEndCol; ++c)
            if (!run.inCircle(r, c)) {
                // Sixteen bits are enough for frames set up by pv_bad_point_test_init, which
                // refuses more than 0xFFFF pixels.
                ++n;
                s += w[run.at(r, c)];
            }
    // The end of a pair farther from the mean takes the step, the second end on a tie.
    auto pair = [&](size_t a, size_t b) {
        const int64_t d = absDiff(w[a], w[b]);
        // This is 100 * d / (s / n) rounded, kept in integers: n = 100, s = 20000 and d = 31 give
        // (310000 + 10000) / 20000 = 16. A sum of 0 has no mean to divide by, so the scaled step
        // itself is the score.
        const int64_t score = s == 0 ? d * n * 100 : (100 * int64_t{n} * d + s / 2) / s;
        const auto sc = static_cast<int16_t>(score);
        // Comparing w * n with s instead of w with a rounded mean keeps the choice of the end
        // exact.
        const size_t end = absDiff(int64_t{w[a]} * n, s) > absDiff(int64_t{w[b]} * n, s) ? a : b;
        if (sc > g[end]) g[end] = sc;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols - 1; ++c)
            if (!run.inCircle(r, c)) pair(run.at(r, c), run.at(r, c + 1));
    for (int r = 0; r < rows - 1; ++r)
        for (int c = 0; c < cols; ++c)
            if (!run.inCircle(r, c)) pair(run.at(r, c), run.at(r + 1, c));

    uint32_t energy = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const size_t i = run.at(r, c);
            const bool in_region = run.inRegion(r, c);
            // A pair is skipped only when its first pixel is in the circle, so a circle pixel can
            // still hold a score. Testing the circle again keeps it out of the maps.
            if (!run.inCircle(r, c) && (in_region || !run.regionOnly())) {
                if (g[i] > run.m_pSys[SYS_BAD_SCORE]) run.bad_map[i] = 1;
                if (g[i] > run.m_pSys[SYS_STRONG_SCORE]) run.strong_map[i] = 1;
            }
            if (in_region && g[i] > run.m_pSys[SYS_ENERGY_SCORE]) energy += static_cast<uint32_t>(g[i]);
        }
    bp_put_u32(run.rec, BP_KAVRO_GRADIENT_ENERGY, energy);
    lineCheck(run, run.rec);
}

bool kavroDoubleCheck(KavroRun& run) {
    const int rows = run.m_nRows, cols = run.m_nCols;
    const size_t n_px = static_cast<size_t>(rows) * cols;
    CplBlock<uint64_t> e(n_px, kModule, "pixelDoubleCheck");
    CplBlock<int64_t> pad(static_cast<uint64_t>(rows + 2) * (cols + 2), kModule, "pixelDoubleCheck");
    CplBlock<uint8_t> mask(n_px, kModule, "pixelDoubleCheck");
    // The buffers are checked before a map is touched, so a false return leaves both maps as the
    // gradient stage made them.
    if (!e || !pad || !mask) return false;
    std::memset(e.get(), 0, n_px * sizeof(uint64_t));
    std::memset(mask.get(), 0, n_px);

    padByEdges(run.work, rows, cols, pad.get());
    uint64_t n = 0, s = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (run.inCircle(r, c)) continue;
            const uint64_t mag = isqrt64(sobelSquare(pad.get(), cols, r, c));
            e[run.at(r, c)] = mag;
            ++n;
            s += mag;
        }
    // The test is e > 3 * (s / n) without the division: with n = 100 and s = 1000 a magnitude of
    // 31 is an outlier and 30 is not.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (run.inRegion(r, c) && !run.inCircle(r, c) && e[run.at(r, c)] * n > 3 * s) mask[run.at(r, c)] = 1;

    // Levels of the smoothed image in Q12: of the good pixels and of the suspect ones.
    int64_t good_sum = 0, good_n = 0, bad_sum = 0, bad_n = 0;
    for (int r = run.m_nStartRow; r < run.m_nEndRow; ++r)
        for (int c = run.m_nStartCol; c < run.m_nEndCol; ++c) {
            if (run.inCircle(r, c)) continue;
            const size_t i = run.at(r, c);
            if (run.bad_map[i] == 0 && mask[i] == 0) {
                good_sum += run.smooth[i];
                ++good_n;
            } else {
                bad_sum += run.smooth[i];
                ++bad_n;
            }
        }
    // A sum of 7 over 2 pixels gives 28673 / 2 = 14336, which is 3.5 in Q12. An empty group has
    // level 0.
    const int64_t good = good_n == 0 ? 0 : (4096 * good_sum + good_n / 2) / good_n;
    const int64_t bad = bad_n == 0 ? 0 : (4096 * bad_sum + bad_n / 2) / bad_n;

    uint32_t k1 = 0, k2 = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const size_t i = run.at(r, c);
            if (run.bad_map[i] == 0 && mask[i] == 0) continue;
            const uint32_t a = pixelBolckCheck(run.bad_map, rows, cols, r, c), b = pixelBolckCheck(mask.get(), rows, cols, r, c);
            if (a > k1) k1 = a;
            if (b > k2) k2 = b;
        }
    // Unless one of the two maps reaches 5 around some suspect pixel, there is no cluster to grow,
    // and the maps stay unchanged.
    if (k1 <= 4 && k2 <= 4) return true;

    const int64_t near_bad = run.m_pSys[SYS_NEAR_BAD], far_good = run.m_pSys[SYS_FAR_GOOD];
    for (int r = run.m_nStartRow + 2; r < run.m_nEndRow - 2; ++r)
        for (int c = run.m_nStartCol + 2; c < run.m_nEndCol - 2; ++c) {
            const size_t i = run.at(r, c);
            if (run.bad_map[i] == 0 && mask[i] == 0) continue;
            if (pixelBolckCheck(run.bad_map, rows, cols, r, c) <= 2 && pixelBolckCheck(mask.get(), rows, cols, r, c) <= 2) continue;
            // Pixels marked here are seen by the rest of the scan, so growth can carry on to the
            // right and downwards. The two levels stay fixed meanwhile.
            for (int qr = r - 2; qr <= r + 2; ++qr)
                for (int qc = c - 2; qc <= c + 2; ++qc) {
                    if (!run.inRegion(qr, qc) || run.inCircle(qr, qc)) continue;
                    const size_t q = run.at(qr, qc);
                    const int64_t v = 4096 * int64_t{run.smooth[q]};
                    const int64_t to_bad = 100 * absDiff(v, bad), to_good = 100 * absDiff(v, good);
                    // Leaving out the common 4096, take bad = 300, good = 200, near_bad = 20 and
                    // far_good = 5. A value of 250 gives 5000 on both sides: 5000 <= 6000 and 5000
                    // >= 2000 mark it bad, 5000 <= 7500 and 5000 >= 4000 mark it strong.
                    if (to_bad <= near_bad * bad && to_good >= 2 * far_good * good) run.bad_map[q] = 1;
                    if (to_bad <= (near_bad * 5 * bad) / 4 && to_good >= 4 * far_good * good) run.strong_map[q] = 1;
                }
        }
    return true;
}

}  // namespace bad_point
