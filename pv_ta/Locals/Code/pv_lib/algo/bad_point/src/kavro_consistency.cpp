// The kavro consistency: frame means, difference image, levelling of row,
// column and corner offsets, smoothing, the detection stages, tallies and
// the verdict.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bad_point/kavro_flat.h"
#include "cpl_block.h"
#include "fp_core/badpoint_blur.h"
#include "fp_core/fp_ta_services.h"
#include "kavro_internal.h"

namespace bad_point {
namespace {

constexpr const char* kModule = "pv_kavro_flat";
constexpr int kMaxChipCode = 9;
// Below this the region, margins and corner windows do not fit; above it the
// test's 16-bit pixel count would wrap.
constexpr int kMinSide = 16;
constexpr int64_t kMaxPixels = 0xFFFF;

// Threshold record: rows, columns, then the thresholds by position.
void fillSystem(KavroRun& run) {
    // The order of the values is the contract: the SYS_ indices pick them by position, so a value
    // inserted in the middle would shift every later threshold.
    static const int32_t kSys[SYS_WORDS] = {0, 0, 0, 10, 10, 20, 7, 10, 50, 10, 40, 9, 3, 10, 5, 45, 15, 8, 5000, 30};
    std::memcpy(run.m_pSys, kSys, sizeof(kSys));
    run.m_pSys[0] = run.m_nRows;
    run.m_pSys[1] = run.m_nCols;
}

// Sets the inner region as half-open ranges, so with 96 rows and a start row of 5 it covers rows 5
// to 90. m_Region holds the even-rounded size, two zeros and the corners of a centred 72 x 72
// window; a side of 96 gives 12 and 84.
void fillRegion(KavroRun& run) {
    switch (run.chip_code) {
        case 2: case 6: run.m_nStartRow = 5; run.m_nStartCol = 3; break;
        case 4: case 5: run.m_nStartRow = 5; run.m_nStartCol = 4; break;
        default: run.m_nStartRow = 4; run.m_nStartCol = 4; break;
    }
    run.m_nEndRow = run.m_nRows - run.m_nStartRow;
    run.m_nEndCol = run.m_nCols - run.m_nStartCol;
    const auto er = static_cast<uint16_t>(run.m_nRows & ~1), ec = static_cast<uint16_t>(run.m_nCols & ~1);
    const uint16_t region[8] = {er, ec, 0, 0, static_cast<uint16_t>(er / 2 - 36), static_cast<uint16_t>(ec / 2 - 36),
                                static_cast<uint16_t>(er / 2 + 36), static_cast<uint16_t>(ec / 2 + 36)};
    std::memcpy(run.m_Region, region, sizeof(region));
}

// Rounded per-pixel mean of `count` frames into `out` (no division for 0 frames).
bool meanFrames(uint16_t* const* frames, uint32_t count, size_t pixels, uint64_t* sums, uint64_t* out) {
    // All pointers are checked before the sums are cleared, so a missing frame leaves both buffers
    // as they were.
    for (uint32_t f = 0; f < count; ++f)
        if (frames[f] == nullptr) return false;
    std::memset(sums, 0, pixels * sizeof(uint64_t));
    for (uint32_t f = 0; f < count; ++f)
        for (size_t i = 0; i < pixels; ++i) sums[i] += frames[f][i];
    // Adding half the count rounds to nearest: three frames summing to 11 give (11 + 1) / 3 = 4,
    // and a sum of 10 gives 3.
    for (size_t i = 0; i < pixels; ++i) out[i] = count == 0 ? sums[i] : (sums[i] + count / 2) / count;
    return true;
}

// Replaces the outermost rows and columns with their inner neighbours. A corner ends up with the
// value diagonally inside it, because its row is copied before its column.
void edgeFill(uint16_t* d, int rows, int cols) {
    std::memcpy(d, d + cols, static_cast<size_t>(cols) * 2);
    std::memcpy(d + static_cast<size_t>(rows - 1) * cols, d + static_cast<size_t>(rows - 2) * cols, static_cast<size_t>(cols) * 2);
    for (int r = 0; r < rows; ++r) {
        uint16_t* row = d + static_cast<size_t>(r) * cols;
        row[0] = row[1];
        row[cols - 1] = row[cols - 2];
    }
}

// Whole-image levelling in double precision (chip codes 2 and 6).
void levelWhole(KavroRun& run) {
    // Rows are levelled first, then columns. The means come from the inner region only, but the
    // shift is applied to the full row or column, so the margins move along with it.
    int16_t* w = run.work;
    const int rows = run.m_nRows, cols = run.m_nCols;
    auto regionMean = [&] {
        double s = 0;
        for (int r = run.m_nStartRow; r < run.m_nEndRow; ++r)
            for (int c = run.m_nStartCol; c < run.m_nEndCol; ++c) s += w[run.at(r, c)];
        return s / (static_cast<double>(run.m_nEndRow - run.m_nStartRow) * (run.m_nEndCol - run.m_nStartCol));
    };
    const double g = regionMean();
    for (int r = 0; r < rows; ++r) {
        double s = 0;
        for (int c = run.m_nStartCol; c < run.m_nEndCol; ++c) s += w[run.at(r, c)];
        const double m = s / (run.m_nEndCol - run.m_nStartCol);
        // Moves the row's mean to the region's: with g = 100 and m = 104, a pixel of 110 becomes
        // 106. The cast cuts the fraction towards zero.
        for (int c = 0; c < cols; ++c) w[run.at(r, c)] = static_cast<int16_t>(static_cast<int32_t>(g - m + w[run.at(r, c)]));
    }
    // Taken afresh because the row pass has changed the pixels, and its truncation can move the
    // region's mean slightly off g.
    const double g2 = regionMean();
    for (int c = 0; c < cols; ++c) {
        double s = 0;
        for (int r = run.m_nStartRow; r < run.m_nEndRow; ++r) s += w[run.at(r, c)];
        const double m = s / (run.m_nEndRow - run.m_nStartRow);
        for (int r = 0; r < rows; ++r) w[run.at(r, c)] = static_cast<int16_t>(static_cast<int32_t>(g2 - m + w[run.at(r, c)]));
    }
}

// Margin levelling with integer means (every other chip code): the outer
// columns and rows are pulled to the level of the first inner one.
void levelMargins(KavroRun& run) {
    int16_t* w = run.work;
    const int rows = run.m_nRows, cols = run.m_nCols;
    // t is the margin height and l its width. They are set apart from the region's start row and
    // column: chip code 3 uses 6 and 8 here, while its region starts at 4 and 4.
    int t = 5, l = 5;
    if (run.chip_code == 3) {
        t = 6;
        l = 8;
    } else if (run.chip_code == 4 || run.chip_code == 5) {
        l = 4;
    }
    auto colMean = [&](int c) {
        int64_t s = 0;
        for (int r = t; r < rows - t; ++r) s += w[run.at(r, c)];
        return static_cast<int32_t>(s / (rows - 2 * t));
    };
    auto rowMean = [&](int r) {
        int64_t s = 0;
        for (int c = l; c < cols - l; ++c) s += w[run.at(r, c)];
        return static_cast<int32_t>(s / (cols - 2 * l));
    };
    auto shiftCol = [&](int c, int32_t by) {
        for (int r = 0; r < rows; ++r) w[run.at(r, c)] = static_cast<int16_t>(w[run.at(r, c)] + by);
    };
    auto shiftRow = [&](int r, int32_t by) {
        for (int c = 0; c < cols; ++c) w[run.at(r, c)] = static_cast<int16_t>(w[run.at(r, c)] + by);
    };
    // The reference column is the first one inside the margin and is not shifted itself. If its
    // mean is 200 and column 0 has 180, all of column 0 gains 20. Means skip the other direction's
    // margins, so the row pass reads nothing the column pass changed, and corner pixels take both
    // shifts.
    int32_t ref = colMean(l);
    for (int c = 0; c < l; ++c) shiftCol(c, ref - colMean(c));
    ref = colMean(cols - l - 1);
    for (int c = cols - l; c < cols; ++c) shiftCol(c, ref - colMean(c));
    ref = rowMean(t);
    for (int r = 0; r < t; ++r) shiftRow(r, ref - rowMean(r));
    ref = rowMean(rows - t - 1);
    for (int r = rows - t; r < rows; ++r) shiftRow(r, ref - rowMean(r));
}

// Each s x t corner block takes a quarter of its own value and three
// quarters of a weighted mean of the 2s x 2t window around it.
void repairCorners(KavroRun& run) {
    int16_t* w = run.work;
    const int s = run.m_nStartRow, t = run.m_nStartCol;
    for (int corner = 0; corner < 4; ++corner) {
        const bool bottom = corner >= 2, right = corner & 1;
        // Indices count inwards from the corner being repaired, so one loop body serves all four
        // by mirroring.
        auto rowOf = [&](int i) { return bottom ? run.m_nRows - 1 - i : i; };
        auto colOf = [&](int j) { return right ? run.m_nCols - 1 - j : j; };
        int64_t sum = 0;
        for (int i = 0; i < 2 * s; ++i)
            for (int j = 0; j < 2 * t; ++j) {
                // The corner block weighs 0, its two side neighbours 1 and the diagonal block 2.
                // The weights sum to 4 * s * t, which is the divisor below, and the suspect corner
                // has no say in its own reference.
                const int weight = (i < s ? 0 : 1) + (j < t ? 0 : 1);
                sum += weight * w[run.at(rowOf(i), colOf(j))];
            }
        // A signed mean: the levelled image may dip below 0.
        const auto mean = static_cast<int32_t>(sum / (4 * s * t));
        for (int i = 0; i < s; ++i)
            for (int j = 0; j < t; ++j) {
                int16_t& px = w[run.at(rowOf(i), colOf(j))];
                // With a pixel of 100 and a mean of 60 this gives (100 + 180) / 4 = 70.
                px = static_cast<int16_t>((px + 3 * mean) / 4);
            }
    }
}

void tally(KavroRun& run) {
    uint32_t bad = 0, cluster = 0, strong = 0;
    for (int r = 0; r < run.m_nRows; ++r)
        for (int c = 0; c < run.m_nCols; ++c) {
            const size_t i = run.at(r, c);
            bad += run.bad_map[i] != 0;
            // A window is counted only from a pixel flagged in either map. It reaches down and to
            // the right of that pixel, so a cluster size is at most 25.
            if (run.bad_map[i] == 0 && run.strong_map[i] == 0) continue;
            const uint32_t k1 = pixelBolckCheck(run.bad_map, run.m_nRows, run.m_nCols, r, c);
            const uint32_t k2 = pixelBolckCheck(run.strong_map, run.m_nRows, run.m_nCols, r, c);
            if (k1 > cluster) cluster = k1;
            if (k2 > strong) strong = k2;
        }
    // The count fits 16 bits because the caller limits the sensor to 65535 pixels.
    bp_put_u16(run.rec, BP_KAVRO_BAD_COUNT, static_cast<uint16_t>(bad));
    bp_put_u16(run.rec, BP_KAVRO_MAX_CLUSTER, static_cast<uint16_t>(cluster));
    bp_put_u16(run.rec, BP_KAVRO_MAX_STRONG_CLUSTER, static_cast<uint16_t>(strong));
}

// Steps from the means to the tallies; false when a buffer cannot be had.
bool measure(KavroRun& run, const pv_kavro_consistency_params& p, pv_bad_point_result* result) {
    const size_t n = static_cast<size_t>(run.m_nRows) * run.m_nCols;
    CplBlock<uint64_t> sums(n, kModule, "Pixel_GetConsistency"), base(n, kModule, "Pixel_GetConsistency"),
        test(n, kModule, "Pixel_GetConsistency");
    CplBlock<uint16_t> diff(n, kModule, "Pixel_GetConsistency");
    CplBlock<int16_t> work(n, kModule, "Pixel_GetConsistency"), score(n, kModule, "Pixel_GetConsistency");
    CplBlock<uint8_t> strong(n, kModule, "Pixel_GetConsistency");
    // Checked before anything is written, so a failed allocation leaves the result untouched.
    if (!sums || !base || !test || !diff || !work || !score || !strong) return false;
    Mat* a = hal_MatCreatNew(static_cast<uint32_t>(run.m_nCols), static_cast<uint32_t>(run.m_nRows), 2);
    Mat* b = hal_MatCreatNew(static_cast<uint32_t>(run.m_nCols), static_cast<uint32_t>(run.m_nRows), 2);
    // Set up before the null check, so that if just one image was obtained it is still released,
    // as both are on every later return.
    struct MatGuard {
        Mat** a;
        Mat** b;
        ~MatGuard() {
            pv_matFree(a);
            pv_matFree(b);
        }
    } guard{&a, &b};
    if (a == nullptr || b == nullptr || a->data == nullptr || b->data == nullptr) return false;

    uint8_t* rec = run.rec;
    for (uint32_t off : {BP_KAVRO_BAD_COUNT, BP_KAVRO_MAX_CLUSTER, BP_KAVRO_MAX_STRONG_CLUSTER, BP_KAVRO_RESERVED_12,
                         BP_KAVRO_SPOT_FLAG, BP_KAVRO_LINE_FLAG, BP_KAVRO_RESERVED_24})
        bp_put_u16(rec, off, 0);
    bp_put_u32(rec, BP_KAVRO_GRADIENT_ENERGY, 0);
    // The map is cleared and filled in the caller's buffer directly, unlike the record, which is
    // worked on as a copy.
    std::memset(result->bad_map, 0, n);
    std::memset(strong.get(), 0, n);

    // The caller has checked that every frame pointer is there.
    meanFrames(p.base_frames, p.base_count, n, sums.get(), base.get());
    // The sums buffer can serve again because meanFrames clears it first.
    meanFrames(p.test_frames, p.test_count, n, sums.get(), test.get());
    for (size_t i = 0; i < n; ++i) {
        const int64_t d = static_cast<int64_t>(test[i]) - static_cast<int64_t>(base[i]);
        // Only the size of the change counts: 3000 against 3200 gives 200, the same as the
        // reverse.
        diff[i] = static_cast<uint16_t>(d < 0 ? -d : d);
    }
    // Has to come before levelling, which takes means over these outer rows and columns too.
    edgeFill(diff.get(), run.m_nRows, run.m_nCols);
    // Signed from here on, since the levelling shifts can take a pixel below 0.
    for (size_t i = 0; i < n; ++i) work[i] = static_cast<int16_t>(diff[i]);

    // These pointers lead to buffers released when this function returns, so run must not be used
    // for pixel access afterwards; the caller reads only its thresholds.
    run.work = work.get();
    if (run.chip_code == 2 || run.chip_code == 6) {
        levelWhole(run);
    } else {
        levelMargins(run);
    }
    repairCorners(run);

    std::memcpy(a->data, work.get(), n * 2);
    std::memcpy(b->data, work.get(), n * 2);
    GaussianBlur_badpoint(a, b, 3, 3, -1, 52428, 52428);  // 3 x 3, sigma 0.8 in Q16

    run.smooth = reinterpret_cast<const uint16_t*>(b->data);
    run.score = score.get();
    run.bad_map = result->bad_map;
    run.strong_map = strong.get();
    kavroGradientStage(run);
    // A false return is reported as out of memory. By then the bad map has been written, but the
    // caller's record still holds its old bytes.
    if (run.regionOnly() && !kavroDoubleCheck(run)) return false;
    tally(run);
    return true;
}

// A count of 0 passes as long as the array pointer itself is there.
bool framesPresent(const pv_kavro_consistency_params& p) {
    if (p.base_frames == nullptr || p.test_frames == nullptr) return false;
    for (uint32_t i = 0; i < p.base_count; ++i)
        if (p.base_frames[i] == nullptr) return false;
    for (uint32_t i = 0; i < p.test_count; ++i)
        if (p.test_frames[i] == nullptr) return false;
    return true;
}

}  // namespace
}  // namespace bad_point

// The window is clipped at the sensor's end: with 20 rows and row 17, only rows 17 and 18 are
// read. Row and column must not be negative, as only the upper ends are checked.
uint32_t pixelBolckCheck(const uint8_t* map, int rows, int cols, int row, int col) {
    uint32_t k = 0;
    for (int i = row; i < row + 5 && i < rows - 1; ++i)
        for (int j = col; j < col + 5 && j < cols - 1; ++j) k += map[static_cast<size_t>(i) * cols + j] != 0;
    return k;
}

uint32_t Pixel_GetConsistency(const pv_kavro_consistency_params* params, pv_bad_point_result* result) {
    using namespace bad_point;
    if (params == nullptr || result == nullptr || result->bad_map == nullptr) return PV_ERROR_BAD_PARAMS;
    const pv_kavro_consistency_params& p = *params;
    if (p.chip_code < 0 || p.chip_code > kMaxChipCode) return PV_ERROR_BAD_PARAMS;
    // The product is formed in 64 bits, so huge sides cannot overflow and slip under the limit.
    if (p.rows < kMinSide || p.cols < kMinSide || int64_t{p.rows} * p.cols > kMaxPixels) return PV_ERROR_BAD_PARAMS;

    KavroRun run;
    run.m_nRows = p.rows;
    run.m_nCols = p.cols;
    run.chip_code = p.chip_code;
    fillSystem(run);
    fillRegion(run);

    uint8_t rec[PV_BAD_POINT_RESULT_SIZE];
    // Measuring works on this copy, so running out of memory midway leaves the caller's record
    // unchanged. It starts from the caller's bytes so that fields the algorithm does not set keep
    // their values.
    std::memcpy(rec, result->record, sizeof(rec));
    run.rec = rec;
    if (framesPresent(p)) {
        if (!measure(run, p, result)) return PV_ERROR_OUT_OF_MEMORY;
        // Only the first 32 bytes go back; they hold every field of the kavro layout.
        std::memcpy(result->record, rec, 32);
    }

    const uint8_t* r = result->record;
    // The limits are inclusive: 45 bad pixels still pass and 46 fail. Either flag fails the sensor
    // whatever the counts are.
    const bool fail = bp_get_u16(r, BP_KAVRO_SPOT_FLAG) == 1 || bp_get_u16(r, BP_KAVRO_LINE_FLAG) == 1 ||
                      bp_get_u16(r, BP_KAVRO_BAD_COUNT) > static_cast<uint32_t>(run.m_pSys[SYS_MAX_BAD_COUNT]) ||
                      bp_get_u16(r, BP_KAVRO_MAX_CLUSTER) > static_cast<uint32_t>(run.m_pSys[SYS_MAX_CLUSTER]) ||
                      bp_get_u16(r, BP_KAVRO_MAX_STRONG_CLUSTER) > static_cast<uint32_t>(run.m_pSys[SYS_MAX_STRONG_CLUSTER]);
    return fail ? PV_ERROR_GENERIC : PV_SUCCESS;
}
