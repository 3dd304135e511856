// Pixel-open test: frame copies and the two series' verdicts.
#include "pixel_test/pv_pixel_test.h"

#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"

// The two steps fill these copies through keep(), and a verdict reads both, so it succeeds only
// once both steps have run for the size now in g_sensor. A verdict leaves the copies in place and
// can be repeated; pv_pixel_test_cancel frees them.
uint16_t* g_positive = nullptr;
uint16_t* g_negative = nullptr;

namespace {

constexpr uint32_t kQarnelBand = 400;
constexpr uint32_t kKavroMinAverage = 1100, kKavroMaxAverage = 2100;
constexpr uint32_t kKavroMinStep = 320;
constexpr uint32_t kWideMarginChip = 17;

// Pixels each copy was made for.
uint32_t g_positive_pixels = 0;
uint32_t g_negative_pixels = 0;

// Widened before the multiplication, so the product is compared with `count` in full and not cut
// to 32 bits.
uint64_t sensorPixels() { return uint64_t{g_sensor.rows} * g_sensor.cols; }

// The copies are made for the sensor's frame size, so a frame of another
// size is refused rather than written past them, and a copy made for
// another sensor size is made anew.
uint32_t keep(uint16_t*& copy, uint32_t& copy_pixels, const uint16_t* frame, uint32_t count, const char* message) {
    if (frame == nullptr || count == 0 || count != sensorPixels()) return PV_ERROR_BAD_PARAMS;
    // The old copy goes before the new one is requested. If that request fails the pointer stays
    // null, and verdicts are refused until the step is repeated.
    if (copy != nullptr && copy_pixels != count) {
        pv_free(copy);
        copy = nullptr;
    }
    if (copy == nullptr) {
        copy = static_cast<uint16_t*>(pv_malloc_with_default_value(count * 2, 0));
        if (copy == nullptr) {
            pv_corlith_log("%s", message);
            return PV_ERROR_OUT_OF_MEMORY;
        }
        copy_pixels = count;
    }
    std::memcpy(copy, frame, size_t{count} * 2);
    return PV_SUCCESS;
}

// |first - second| per pixel into a new array, or the verdict's error.
uint32_t differences(const char* function, uint32_t* bad, uint16_t** diff) {
    // The null tests cover a step not yet run and a cancel, which leaves the recorded sizes as
    // they were; the size tests cover a sensor changed since the steps.
    if (g_positive == nullptr || g_negative == nullptr || bad == nullptr || g_positive_pixels != sensorPixels() ||
        g_negative_pixels != sensorPixels()) {
        pv_corlith_log("[PV_TA][E][pv_pixel_test][%s] invalid parameters", function);
        return PV_ERROR_BAD_PARAMS;
    }
    const uint64_t n = sensorPixels();
    *diff = n == 0 || n * 2 > 0xFFFFFFFFull ? nullptr : static_cast<uint16_t*>(pv_malloc_with_default_value(static_cast<uint32_t>(n * 2), 0));
    if (*diff == nullptr) {
        pv_corlith_log("[PV_TA][E][pv_pixel_test][%s] sensor_diff out of memory", function);
        return PV_ERROR_OUT_OF_MEMORY;
    }
    *bad = 0;
    for (uint64_t i = 0; i < n; ++i)
        (*diff)[i] = static_cast<uint16_t>(g_positive[i] > g_negative[i] ? g_positive[i] - g_negative[i] : g_negative[i] - g_positive[i]);
    // From here the array belongs to the calling rule, which frees it; after an error there is
    // nothing to free.
    return PV_SUCCESS;
}

}  // namespace

uint32_t pv_pixel_test_step1(const uint16_t* frame, uint32_t count) {
    return keep(g_positive, g_positive_pixels, frame, count, "[PV_TA][E][pv_pixel_test]pv_pixel_test_step1 g_positive out of memory");
}

uint32_t pv_pixel_test_step2(const uint16_t* frame, uint32_t count) {
    return keep(g_negative, g_negative_pixels, frame, count, "[PV_TA][E][pv_pixel_test]pv_pixel_test_step2 g_negative out of memory");
}

uint32_t pv_qarnel_m_pixel_test(uint32_t* bad) {
    uint16_t* d = nullptr;
    const uint32_t status = differences(__func__, bad, &d);
    if (status != PV_SUCCESS) return status;
    const uint64_t n = sensorPixels();
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += d[i];
    // n cannot be 0 here, as differences() returns an error for an empty sensor.
    const uint64_t avg = sum / n;
    // The low limit stops at 0 because the unsigned subtraction would wrap: a mean of 300 gives 0
    // to 700, a mean of 1000 gives 600 to 1400. Both limits still pass.
    const uint64_t low = avg > kQarnelBand ? avg - kQarnelBand : 0, high = avg + kQarnelBand;
    uint32_t count = 0;
    for (uint64_t i = 0; i < n; ++i) count += d[i] < low || d[i] > high;
    *bad = count;
    pv_free(d);
    return PV_SUCCESS;
}

uint32_t pv_kavro_pixel_test(uint32_t* bad) {
    uint16_t* d = nullptr;
    const uint32_t status = differences(__func__, bad, &d);
    if (status != PV_SUCCESS) return status;
    const int rows = static_cast<int>(g_sensor.rows), cols = static_cast<int>(g_sensor.cols);
    // The margin depends on the chip type, while the choice of this rule depends on the chip
    // series.
    const int m = g_config.chip_type == kWideMarginChip ? 2 : 1;
    uint64_t sum = 0, n = 0;
    // Signed bounds: with fewer rows than two margins the loop does not run, where an unsigned
    // rows - m could wrap.
    for (int r = m; r < rows - m; ++r)
        for (int c = m; c < cols - m; ++c) {
            sum += d[static_cast<size_t>(r) * cols + c];
            ++n;
        }
    // The division drops the fraction, so a mean of 2100.9 still passes as 2100.
    const uint64_t avg = n == 0 ? 0 : sum / n;
    if (avg < kKavroMinAverage || avg > kKavroMaxAverage) {
        *bad = static_cast<uint32_t>(n);
        pv_corlith_log("[PV_TA][E][pv_pixel_test][%s] pixel_avg = %u, so set max number for bad points", __func__,
                       static_cast<unsigned>(avg));
    } else {
        uint32_t count = 0;
        // With the mean in range, each inner pixel is held to a fixed step and not to the mean:
        // 319 is bad, 320 is good, and no upper limit applies.
        for (int r = m; r < rows - m; ++r)
            for (int c = m; c < cols - m; ++c) count += d[static_cast<size_t>(r) * cols + c] < kKavroMinStep;
        *bad = count;
    }
    pv_free(d);
    return PV_SUCCESS;
}

uint32_t pv_pixel_test(uint32_t* bad) {
    switch (g_config.chip_series) {
        case 0: return pv_qarnel_m_pixel_test(bad);
        case 1:
        case 2: return pv_kavro_pixel_test(bad);
        default: return PV_ERROR_UNSUPPORT_CHIP;
    }
}

void pv_pixel_test_cancel() {
    pv_free(g_positive);
    pv_free(g_negative);
    g_positive = g_negative = nullptr;
}
