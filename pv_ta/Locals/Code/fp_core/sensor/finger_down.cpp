// Finger-down detection. The sample-area layouts are fixed per sensor
// geometry; the navigation row tables follow the navigation frame height
// given at initialisation.
#include "fp_core/finger_down.h"

#include <cstdlib>
#include <cstring>

#include "fp_core/fp_ta_services.h"

// Decides whether a finger touches the sensor by comparing a frame with a stored base.
// Initialisation picks a layout from the sensor size and fills this shared structure with its
// tables, result arrays and thresholds, so it must succeed before an event can be requested. An
// event request then chooses the matching base, sets the mode and runs the comparison: statistics
// of small sample areas come first, then a count of pixels that moved up or down, and both lead to
// one event code. Mode, thresholds and result arrays are global and rewritten during detection, so
// calls must not overlap.
fdt_data_para g_fdt_data_para{};
uint32_t g_chip_type = 0;
// Stays 0 until an initialisation succeeds; event requests are refused unless it is 1.
uint32_t g_chip_series = 0;

namespace {

// Sample-area tables per layout (suffix = chip variant).
const uint8_t fdt_row_image_g[] = {8, 38};
const uint8_t fdt_col_image_g[] = {12, 48, 84, 120, 156};
// Filled by fillNavRows at initialisation, because the rows depend on the navigation frame height.
uint8_t fdt_row_nav_g[5];
// Same offsets as fdt_row_image_g: in this layout a navigation line is 54 pixels long, which is
// the sensor's row count.
const uint8_t fdt_col_nav_g[] = {8, 38};
// One entry per sample area, used for both grids: 2 x 5 image areas and 5 x 2 navigation areas
// both make 10. A table that grows needs these arrays to grow with it.
uint32_t fdt_base_avg_area_g[10], fdt_tmp_avg_area_g[10], fdt_diff_avg_area_g[10], fdt_diff_var_area_g[10];

const uint8_t fdt_row_image_e[] = {8, 48};
const uint8_t fdt_col_image_e[] = {12, 48, 84, 120, 156};
uint8_t fdt_row_nav_e[5];
const uint8_t fdt_col_nav_e[] = {8, 48};
uint32_t fdt_base_avg_area_e[10], fdt_tmp_avg_area_e[10], fdt_diff_avg_area_e[10], fdt_diff_var_area_e[10];

const uint8_t fdt_row_image_j[] = {12, 44};
const uint8_t fdt_col_image_j[] = {8, 32, 56, 80, 104};
uint8_t fdt_row_nav_j[5];
const uint8_t fdt_col_nav_j[] = {12, 44};
uint32_t fdt_base_avg_area_j[10], fdt_tmp_avg_area_j[10], fdt_diff_avg_area_j[10], fdt_diff_var_area_j[10];

const uint8_t fdt_row_image_h[] = {12, 44};
const uint8_t fdt_col_image_h[] = {4, 36, 68};
uint8_t fdt_row_nav_h[3];
const uint8_t fdt_col_nav_h[] = {12, 44};
uint32_t fdt_base_avg_area_h[6], fdt_tmp_avg_area_h[6], fdt_diff_avg_area_h[6], fdt_diff_var_area_h[6];

const uint8_t fdt_row_image_k[] = {4, 36, 68};
const uint8_t fdt_col_image_k[] = {4, 36, 68};
uint8_t fdt_row_nav_k[3];
const uint8_t fdt_col_nav_k[] = {4, 36, 68};
uint32_t fdt_base_avg_area_k[9], fdt_tmp_avg_area_k[9], fdt_diff_avg_area_k[9], fdt_diff_var_area_k[9];

const uint8_t fdt_row_image_f[] = {8, 40, 72};
const uint8_t fdt_col_image_f[] = {8, 36, 64, 92};
uint8_t fdt_row_nav_f[3];
const uint8_t fdt_col_nav_f[] = {8, 36, 64, 92};
uint32_t fdt_base_avg_area_f[12], fdt_tmp_avg_area_f[12], fdt_diff_avg_area_f[12], fdt_diff_var_area_f[12];

const uint8_t fdt_row_image_l[] = {8, 52, 96};
const uint8_t fdt_col_image_l[] = {8, 44, 80, 116};
uint8_t fdt_row_nav_l[3];
const uint8_t fdt_col_nav_l[] = {8, 44, 80, 116};
uint32_t fdt_base_avg_area_l[12], fdt_tmp_avg_area_l[12], fdt_diff_avg_area_l[12], fdt_diff_var_area_l[12];

constexpr uint32_t kImageArea = 8;       // image areas: 8 x 8 pixels
constexpr uint32_t kNavAreaCols = 8;     // navigation areas: 2 rows x 8 columns
constexpr uint32_t kNavRowsPerArea = 2;
constexpr uint32_t kPixelStep = 32;      // pixel test: a pixel moved by more than this
// For this chip type navigation data is judged with the image areas but the navigation threshold.
constexpr uint32_t kChipTypeNavThreshold = 8;

// One supported sensor geometry. The tables hold the first row or column of each area; the
// navigation rows and the four result arrays point to writable storage that belongs to the layout.
struct Layout {
    uint32_t rows;
    uint32_t cols;  // 0: any number of columns
    const uint8_t* image_rows;
    uint8_t image_grid_rows;
    const uint8_t* image_cols;
    uint8_t image_grid_cols;
    uint8_t* nav_rows;
    uint8_t nav_grid_rows;  // 5: rows 0, n/4, n/2, 3n/4, n-2; 3: rows 0, n/2, n-2
    const uint8_t* nav_cols;
    uint8_t nav_grid_cols;
    uint32_t nav_stride;  // 0: the sensor columns
    uint32_t* base_avg;
    uint32_t* frame_avg;
    uint32_t* diff_avg;
    uint32_t* diff_var;
};

// sizeof yields the number of entries only because the tables hold single bytes. The arguments
// must follow the field order of Layout.
#define FDT_LAYOUT(R, C, S, STRIDE)                                                                   \
    Layout {                                                                                          \
        R, C, fdt_row_image_##S, sizeof fdt_row_image_##S, fdt_col_image_##S, sizeof fdt_col_image_##S, \
            fdt_row_nav_##S, sizeof fdt_row_nav_##S, fdt_col_nav_##S, sizeof fdt_col_nav_##S, STRIDE,   \
            fdt_base_avg_area_##S, fdt_tmp_avg_area_##S, fdt_diff_avg_area_##S, fdt_diff_var_area_##S    \
    }

// Three entries share 64 rows and are told apart by columns: 64 x 80 selects h, while 64 x 100
// matches nothing.
const Layout kLayouts[] = {
    FDT_LAYOUT(54, 0, g, 54),   FDT_LAYOUT(64, 176, e, 64), FDT_LAYOUT(64, 120, j, 64),
    FDT_LAYOUT(64, 80, h, 64),  FDT_LAYOUT(80, 0, k, 0),    FDT_LAYOUT(88, 0, f, 0),
    FDT_LAYOUT(112, 0, l, 0),
};
#undef FDT_LAYOUT

// The layout the last successful initialisation selected.
const Layout* g_layout = nullptr;
// Whether navigation-layout detection can run (its areas fit the frame).
bool g_nav_usable = false;

// Returns the first match, or null for an unsupported size.
const Layout* findLayout(uint32_t rows, uint32_t cols) {
    for (const auto& l : kLayouts) {
        if (l.rows == rows && (l.cols == 0 || l.cols == cols)) return &l;
    }
    return nullptr;
}

// Largest table entry plus the area extent must stay inside the frame.
bool tableFits(const uint8_t* table, uint8_t count, uint32_t extent, uint32_t limit) {
    for (uint8_t i = 0; i < count; ++i) {
        // This matters most where the column count is free: the last image column of layout l
        // starts at 116, so that sensor needs at least 116 + 8 = 124 columns.
        if (uint32_t{table[i]} + extent > limit) return false;
    }
    return true;
}

// Spreads the start rows of the two-row areas over the frame, with the last area on its final two
// rows: n = 16 gives 0, 4, 8, 12, 14. Below 2, n - 2 wraps, but then g_nav_usable is false and
// detection does not read the table.
void fillNavRows(const Layout& l, uint32_t n) {
    if (l.nav_grid_rows == 5) {
        const uint32_t v[5] = {0, n / 4, n / 2, (3 * n) / 4, n - 2};
        for (int i = 0; i < 5; ++i) l.nav_rows[i] = static_cast<uint8_t>(v[i]);
    } else {
        const uint32_t v[3] = {0, n / 2, n - 2};
        for (int i = 0; i < 3; ++i) l.nav_rows[i] = static_cast<uint8_t>(v[i]);
    }
}

void logError(const char* function, const char* text) {
    pv_corlith_log("[PV_TA][E][pv_fdt][%s] %s", function, text);
    pv_corlith_log("\n");
}

// Logs the reason and the error code, then returns the code so that callers can fail in one
// statement.
uint32_t fail(const char* function, const char* text, uint32_t err) {
    logError(function, text);
    pv_corlith_log("[PV_TA][E][pv_fdt][%s] exit. err=%s, errno=%d", function, pv_strerror(err), static_cast<int>(err));
    pv_corlith_log("\n");
    return err;
}

uint32_t absDiff(uint16_t a, uint16_t b) { return a > b ? uint32_t{a} - b : uint32_t{b} - a; }

uint32_t saturate32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

// Every check comes before the first write to shared state, so a failed call leaves an earlier
// configuration working. The mode is not set here; the detection entry points choose it.
uint32_t pv_fdt_init(uint32_t chip_series, uint32_t chip_type, const fdt_init_para* params) {
    static const char* const kFn = "pv_fdt_init";
    if (chip_series != 1 || params == nullptr) return fail(kFn, "invalid chip type", PV_ERROR_BAD_PARAMS);
    // The divisor and the navigation height come from chip registers: refuse
    // values that would divide by zero or place areas outside the frames.
    if (params->threshold_divisor == 0) return fail(kFn, "invalid fdt params", PV_ERROR_BAD_PARAMS);
    const uint32_t rows = params->sensor_rows, cols = params->sensor_cols;
    const Layout* layout = findLayout(rows, cols);
    if (layout == nullptr || uint64_t{rows} * cols > PV_BASE_FRAME_MAX_PIXELS ||
        !tableFits(layout->image_rows, layout->image_grid_rows, kImageArea, rows) ||
        !tableFits(layout->image_cols, layout->image_grid_cols, kImageArea, cols))
        return fail(kFn, "unsupported sensor size", PV_ERROR_BAD_PARAMS);
    const uint32_t n = params->nav_rows;
    // Length of a navigation line, which also limits where navigation columns may lie.
    const uint32_t stride = layout->nav_stride != 0 ? layout->nav_stride : cols;
    // Chip type 8 judges navigation frames in the image layout.
    const bool nav_usable = n >= kNavRowsPerArea && tableFits(layout->nav_cols, layout->nav_grid_cols, kNavAreaCols, stride);
    // Only chip type 8 may go on without usable navigation areas, since it never runs the
    // navigation mode.
    if (!nav_usable && chip_type != kChipTypeNavThreshold) return fail(kFn, "invalid fdt params", PV_ERROR_BAD_PARAMS);

    g_chip_type = chip_type;
    g_chip_series = 1;
    g_layout = layout;
    g_nav_usable = nav_usable;
    // The row table belongs to the layout and is rewritten in place; nav_row_table below points to
    // the same storage.
    fillNavRows(*layout, n);

    fdt_data_para& d = g_fdt_data_para;
    d.nav_rows_per_area = kNavRowsPerArea;
    d.image_grid_rows = layout->image_grid_rows;
    d.image_grid_cols = layout->image_grid_cols;
    d.image_row_table = layout->image_rows;
    d.image_col_table = layout->image_cols;
    d.nav_grid_rows = layout->nav_grid_rows;
    d.nav_grid_cols = layout->nav_grid_cols;
    d.nav_row_table = layout->nav_rows;
    d.nav_col_table = layout->nav_cols;
    d.base_avg = layout->base_avg;
    d.frame_avg = layout->frame_avg;
    d.diff_avg = layout->diff_avg;
    d.diff_var = layout->diff_var;
    d.nav_row_stride = stride;
    d.min_area_count = params->min_area_count;
    d.kept[0] = params->kept[0];
    d.kept[1] = params->kept[1];
    d.nav_frame_rows = n;
    d.sensor_rows = rows;
    d.sensor_cols = cols;
    d.tenth_pixels = rows * cols / 10;
    const uint32_t gain16 = uint32_t{params->threshold_gain} * 16;
    // Multiplying before dividing keeps precision: base 10, gain 3, divisor 4 gives 10 * 48 / 4 =
    // 120. The saved copy lets Image_isTouchedByFinger put the threshold back after replacing it.
    d.image_threshold = d.image_threshold_saved = params->image_threshold_base * gain16 / params->threshold_divisor;
    d.nav_threshold = d.nav_threshold_saved = params->nav_threshold_base * gain16 / params->threshold_divisor;
    return PV_SUCCESS;
}

// Compares the two frames in the mode already stored in g_fdt_data_para, so the caller must set
// mode first. Both buffers must cover the area read in that mode; no length is passed. Missing
// input or an unavailable layout gives FDT_EVENT_MISSING.
uint32_t FDT_isTouchedByFinger(const uint16_t* base, const uint16_t* frame) {
    fdt_data_para& d = g_fdt_data_para;
    if (base == nullptr || frame == nullptr || g_layout == nullptr) return FDT_EVENT_MISSING;
    const bool nav = d.mode == 1;
    if (nav && !g_nav_usable) return FDT_EVENT_MISSING;

    const uint32_t grid_rows = nav ? d.nav_grid_rows : d.image_grid_rows;
    const uint32_t grid_cols = nav ? d.nav_grid_cols : d.image_grid_cols;
    const uint8_t* row_table = nav ? d.nav_row_table : d.image_row_table;
    const uint8_t* col_table = nav ? d.nav_col_table : d.image_col_table;
    const uint32_t area_rows = nav ? d.nav_rows_per_area : kImageArea;
    const uint32_t area_cols = nav ? kNavAreaCols : kImageArea;
    const uint32_t stride = nav ? d.nav_row_stride : d.sensor_cols;
    const uint32_t count = area_rows * area_cols;
    const uint32_t areas = grid_rows * grid_cols;
    const uint32_t t = nav ? d.nav_threshold : d.image_threshold;
    // The band around the threshold: t = 100 gives hi = 140 and lo = 60.
    const auto hi = static_cast<uint32_t>(t * 1.4);
    const auto lo = static_cast<uint32_t>(t * 0.6);

    std::memset(d.base_avg, 0, areas * sizeof(uint32_t));
    std::memset(d.frame_avg, 0, areas * sizeof(uint32_t));
    std::memset(d.diff_avg, 0, areas * sizeof(uint32_t));
    std::memset(d.diff_var, 0, areas * sizeof(uint32_t));

    // Area pass: mean difference, base and frame of every sample area.
    for (uint32_t r = 0; r < grid_rows; ++r) {
        for (uint32_t c = 0; c < grid_cols; ++c) {
            const uint32_t idx = r * grid_cols + c;
            uint32_t sd = 0, sb = 0, sf = 0;
            for (uint32_t y = 0; y < area_rows; ++y) {
                // Index of the first pixel of line y in this area. In layout g with start row 4, y
                // = 1 and column 8 it is 5 * 54 + 8 = 278.
                const size_t row = size_t{row_table[r] + y} * stride + col_table[c];
                for (uint32_t x = 0; x < area_cols; ++x) {
                    sd += absDiff(base[row + x], frame[row + x]);
                    sb += base[row + x];
                    sf += frame[row + x];
                }
            }
            d.diff_avg[idx] = sd / count;
            d.base_avg[idx] = sb / count;
            d.frame_avg[idx] = sf / count;
        }
    }
    // Variance pass: spread of the differences around their mean.
    for (uint32_t r = 0; r < grid_rows; ++r) {
        for (uint32_t c = 0; c < grid_cols; ++c) {
            const uint32_t idx = r * grid_cols + c;
            // 64 bits are needed because 64 squared differences of 16-bit values can exceed a
            // 32-bit sum.
            uint64_t sv = 0;
            for (uint32_t y = 0; y < area_rows; ++y) {
                const size_t row = size_t{row_table[r] + y} * stride + col_table[c];
                for (uint32_t x = 0; x < area_cols; ++x) {
                    // Signed, because a pixel difference can lie on either side of the mean. The
                    // mean comes from the area pass, so the two passes cannot be merged as they
                    // stand.
                    const int64_t e = int64_t{d.diff_avg[idx]} - absDiff(base[row + x], frame[row + x]);
                    sv += static_cast<uint64_t>(e * e);
                }
            }
            // Sample variance: the divisor is 63 for image areas and 15 for navigation areas,
            // never 0.
            d.diff_var[idx] = saturate32(sv / (count - 1));
        }
    }

    uint32_t v = 0, m_band = 0;
    bool strong = false, rise = false;
    for (uint32_t i = 0; i < areas; ++i) {
        // An area counts here when its differences are uneven; the variance itself, not its root,
        // is compared with hi.
        if (d.diff_var[i] > hi) ++v;
        const uint32_t dv = d.diff_avg[i];
        if (dv > lo && dv < hi) ++m_band;
        // One area with a large mean difference is enough, while the band count above must reach a
        // minimum number of areas.
        if (dv > hi) strong = true;
        // Set when an area of the frame is brighter than the base by more than hi; strong alone
        // does not tell the direction.
        if (hi + d.base_avg[i] < d.frame_avg[i]) rise = true;
    }

    // Pixel test: how many pixels moved clearly up or down.
    uint32_t up = 0, down = 0;
    bool mostly_up, mostly_down;
    if (!nav) {
        // The outermost pixel on each side is left out, and n below counts the same interior.
        for (uint32_t y = 1; y + 1 < d.sensor_rows; ++y) {
            for (uint32_t x = 1; x + 1 < d.sensor_cols; ++x) {
                const size_t i = size_t{y} * stride + x;
                // The sum is formed in 32 bits, so a base near 65535 does not wrap.
                if (frame[i] > base[i] + kPixelStep) ++up;
                if (base[i] > frame[i] + kPixelStep) ++down;
            }
        }
        const uint32_t n = (d.sensor_rows - 2) * (d.sensor_cols - 2);
        // A tenth of the interior: 64 x 80 gives 62 * 78 = 4836 pixels and q = 483. Both
        // directions can reach it in one frame.
        const auto q = static_cast<uint32_t>(n * 0.1);
        mostly_up = up >= q;
        mostly_down = down >= q;
    } else if (d.nav_frame_rows == 0) {
        mostly_up = mostly_down = true;
    } else {
        // Navigation frames keep all their rows and drop only the first and last column, which is
        // why q uses stride - 2 but the full row count.
        for (uint32_t y = 0; y < d.nav_frame_rows; ++y) {
            for (uint32_t x = 1; x + 1 < stride; ++x) {
                const size_t i = size_t{y} * stride + x;
                if (frame[i] > base[i] + kPixelStep) ++up;
                if (base[i] > frame[i] + kPixelStep) ++down;
            }
        }
        const auto q = static_cast<uint32_t>((d.nav_frame_rows * (stride - 2)) * 0.1);
        mostly_up = up >= q;
        mostly_down = down >= q;
    }

    // At least 1: with 0 the test v < m could never hold, and an unchanged frame would be reported
    // as a touch.
    const uint32_t m = d.min_area_count == 0 ? 1 : d.min_area_count;
    // Too few uneven areas, so the area means decide. With m = 3, v = 1 and no strong area, two
    // areas in the band give no change and three give a weak change.
    if (v < m) {
        if (strong) return rise ? FDT_EVENT_TOUCH_ABOVE : FDT_EVENT_TOUCH;
        return m_band < m ? FDT_EVENT_NO_CHANGE : FDT_EVENT_WEAK_CHANGE;
    }
    // Enough uneven areas always mean a touch; the pixel counts only choose its kind. A frame that
    // moved strongly both ways is a plain touch.
    return mostly_up && !mostly_down ? FDT_EVENT_TOUCH_ABOVE : FDT_EVENT_TOUCH;
}

// Runs detection on the image areas. Setting mode to 0 here clears the 1 that an earlier
// navigation request leaves behind.
uint32_t Image_isTouchedByFinger(const uint16_t* base, const uint16_t* frame) {
    fdt_data_para& d = g_fdt_data_para;
    d.mode = 0;
    if (g_chip_type != kChipTypeNavThreshold) return FDT_isTouchedByFinger(base, frame);
    // The detector reads image_threshold in this mode, so the navigation value is lent to it for
    // one call and the saved value restored afterwards.
    d.image_threshold = d.nav_threshold;
    const uint32_t event = FDT_isTouchedByFinger(base, frame);
    d.image_threshold = d.image_threshold_saved;
    return event;
}

// The return value reports whether detection could run, and event receives the verdict. A failure
// leaves event unwritten. The frame must be as large as the base area compared, because its length
// cannot be checked here.
uint32_t pv_fdt_get_event_type(uint32_t data_type, const uint16_t* frame, uint32_t* event) {
    static const char* const kFn = "pv_fdt_get_event_type";
    if (frame == nullptr || event == nullptr || g_chip_series != 1)
        return fail(kFn, "invalid chip type", PV_ERROR_BAD_PARAMS);
    const fdt_data_para& d = g_fdt_data_para;
    const uint32_t image_pixels = d.sensor_rows * d.sensor_cols;
    if (data_type == FDT_DATA_IMAGE) {
        // A held base must cover the whole sensor.
        if (g_base_data == nullptr || g_base_data->pixel_count == 0 || g_base_data->pixel_count < image_pixels)
            return fail(kFn, "get finger base rawdata fail", PV_ERROR_BAD_PARAMS);
        *event = Image_isTouchedByFinger(g_base_data->frame, frame);
        return PV_SUCCESS;
    }
    if (data_type == FDT_DATA_NAV) {
        uint16_t* base = nullptr;
        uint32_t pixels = 0;
        const uint32_t err = pv_nav_get_base(&base, &pixels);
        if (err != PV_SUCCESS) return fail(kFn, "get nav base fail", err);
        if (g_chip_type == kChipTypeNavThreshold) {
            // Chip type 8 compares this base over the full image layout, so it must cover the
            // whole sensor and not just the navigation rows.
            if (base == nullptr || pixels < image_pixels) return fail(kFn, "get nav base fail", PV_ERROR_BAD_PARAMS);
            *event = Image_isTouchedByFinger(base, frame);
            return PV_SUCCESS;
        }
        // The pixel test walks through every navigation row, so a shorter base would be read past
        // its end.
        if (base == nullptr || pixels < d.nav_frame_rows * d.nav_row_stride)
            return fail(kFn, "get nav base fail", PV_ERROR_BAD_PARAMS);
        // Must be set before the call, since the detector takes its grid, threshold and stride
        // from the mode.
        g_fdt_data_para.mode = 1;
        *event = FDT_isTouchedByFinger(base, frame);
        return PV_SUCCESS;
    }
    return fail(kFn, "invalid fdt data type", PV_ERROR_INVALID_DATA);
}
