// The sensor-broken level: abnormal pixels against the base, then the
// normal pixels they enclose in rows or columns.
#include "sensor_broken_level.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "fp_core/geometric_verification.h"

namespace {

// The marks are counted over the whole line on each side; they need not touch each other or the
// pixel.
constexpr uint32_t kEnclosingRun = 3;  // abnormal pixels needed on both sides
constexpr uint32_t kTopValues = 20;    // base values per row behind its threshold

bool wholeFrameKind(uint32_t kind) { return kind == 62 || kind == 63; }

// Threshold T of the differences above `floor`: sum / (divisor x n) x
// numerator, or the floor when none; raised to the floor when few pixels
// (at most 10 rows' worth) lie above it.
int32_t differenceThreshold(const int16_t* diff, uint32_t n_pixels, int32_t floor, int64_t numerator,
                            int64_t divisor, uint32_t cols, bool with_floor) {
    int64_t sum = 0;
    int64_t n = 0;
    for (uint32_t i = 0; i < n_pixels; ++i) {
        // Strictly above, while the callers mark with >=. A difference equal to the floor does not
        // enter the mean, yet is marked when the threshold is the floor itself.
        if (diff[i] > floor) {
            sum += diff[i];
            ++n;
        }
    }
    if (n == 0) {
        return floor;
    }
    // 64-bit: a frame far from its base must not wrap the sum's multiple.
    int32_t t = static_cast<int32_t>(numerator * sum / (divisor * n));
    // Few large differences with a mean of 1500 give 1500 x 23 / 50 = 690, which is raised to a
    // floor of 700. With more than 10 rows' worth above the floor, the 690 would stand.
    if (with_floor && n <= 10 * static_cast<int64_t>(cols) && t < floor) {
        t = floor;
    }
    return t;
}

}  // namespace

void countDirectionalFlags(const uint8_t* mask, uint8_t* left, uint8_t* right, uint8_t* up, uint8_t* down,
                           uint32_t rows, uint32_t cols) {
    const size_t n = static_cast<size_t>(rows) * cols;
    std::memset(left, 0, n);
    std::memset(right, 0, n);
    std::memset(up, 0, n);
    std::memset(down, 0, n);
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t row = static_cast<size_t>(r) * cols;
        // Running sums: each count is the neighbour's count plus the neighbour's own mark, so a
        // pixel's own mark is left out. Column 0 keeps the 0 from the clearing.
        for (uint32_t c = 1; c < cols; ++c) {
            left[row + c] = static_cast<uint8_t>(left[row + c - 1] + mask[row + c - 1]);
        }
        // The decrement sits in the condition, so the body runs from cols - 2 down to 0 without
        // the unsigned index passing below zero; the last column keeps its 0.
        for (uint32_t c = cols - 1; c-- > 0;) {
            right[row + c] = static_cast<uint8_t>(right[row + c + 1] + mask[row + c + 1]);
        }
    }
    for (uint32_t r = 1; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            up[i] = static_cast<uint8_t>(up[i - cols] + mask[i - cols]);
        }
    }
    // With no rows, rows - 1 wraps to a huge value, and the rows > 0 test stops the loop before
    // that value is used.
    for (uint32_t r = rows - 1; rows > 0 && r-- > 0;) {
        for (uint32_t c = 0; c < cols; ++c) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            down[i] = static_cast<uint8_t>(down[i + cols] + mask[i + cols]);
        }
    }
}

uint32_t countEnclosedPixels(const uint8_t* mask, uint8_t* map, uint32_t* level, uint32_t rows, uint32_t cols,
                             uint32_t kind) {
    const size_t n = static_cast<size_t>(rows) * cols;
    uint8_t left[SENSOR_BROKEN_MAX_PIXELS];
    uint8_t right[SENSOR_BROKEN_MAX_PIXELS];
    uint8_t up[SENSOR_BROKEN_MAX_PIXELS];
    uint8_t down[SENSOR_BROKEN_MAX_PIXELS];
    *level = 0;
    // The count arrays hold at most this many entries, and an empty area would make cols - 1 wrap
    // in the directional counts. The level is already 0 and the map stays untouched.
    if (n == 0 || n > SENSOR_BROKEN_MAX_PIXELS) {
        return 0;
    }
    countDirectionalFlags(mask, left, right, up, down, rows, cols);
    // Other kinds evaluate the inner area of a map two pixels wider and taller.
    const bool inner = !wholeFrameKind(kind);
    const size_t map_stride = inner ? cols + 2 : cols;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            // In the inner case mask pixel (0, 0) lands on map pixel (1, 1), which is why the
            // map's border is never written.
            uint8_t& m = map[(r + (inner ? 1 : 0)) * map_stride + c + (inner ? 1 : 0)];
            // A pixel set in the map by an earlier frame or as open is never counted. The
            // enclosing counts come from the mask alone, so such a pixel does not help to enclose
            // others either.
            if (m != 0 || mask[i] != 0) {
                m = 1;
            } else if ((left[i] >= kEnclosingRun && right[i] >= kEnclosingRun) ||
                       (up[i] >= kEnclosingRun && down[i] >= kEnclosingRun)) {
                m = 0;
                ++*level;
            } else {
                // A normal pixel that is not enclosed is set as well, so a later frame using the
                // same map will not count it even if it is enclosed by then.
                m = 1;
            }
        }
    }
    return 0;
}

uint32_t SensorBrokenLevelCalc(const int16_t* frame, const uint16_t* base, uint8_t* map, uint32_t* level,
                               uint32_t chip_info, uint32_t /*reserved*/) {
    // Layout of the word: bit 0 inverted, bit 2 low target, bits 3 to 8 kind, bits 14 to 22 rows,
    // bits 23 to 31 columns. Rows and columns are at most 511, so their product fits easily.
    const bool inverted = (chip_info & 1u) != 0;
    const bool low_target = (chip_info & 4u) != 0;
    const uint32_t kind = (chip_info >> 3) & 0x3Fu;
    const uint32_t rows = (chip_info >> 14) & 0x1FFu;
    const uint32_t cols = (chip_info >> 23) & 0x1FFu;
    const uint32_t n = rows * cols;
    // The working arrays are sized for the largest sensor.
    if (frame == nullptr || base == nullptr || map == nullptr || level == nullptr || n > SENSOR_BROKEN_MAX_PIXELS) {
        return PV_ERROR_BAD_PARAMS;
    }
    // These two arrays take 58800 bytes of stack, and countEnclosedPixels adds 78400 for its four.
    // Raising SENSOR_BROKEN_MAX_PIXELS raises both.
    int16_t diff[SENSOR_BROKEN_MAX_PIXELS];
    uint8_t mask[SENSOR_BROKEN_MAX_PIXELS];
    if (wholeFrameKind(kind)) {
        for (uint32_t i = 0; i < n; ++i) {
            // The sign is chosen so that the expected change is positive; a change the other way
            // is negative and stays below the threshold.
            const int32_t d = inverted ? base[i] - frame[i] : frame[i] - base[i];
            diff[i] = static_cast<int16_t>(d);
        }
        const int32_t floor = low_target ? 300 : 700;
        // Low target: a fifth of the mean above 300. Otherwise: 46 % of the mean above 700.
        const int32_t t = low_target ? differenceThreshold(diff, n, floor, 1, 5, cols, true)
                                     : differenceThreshold(diff, n, floor, 23, 50, cols, true);
        for (uint32_t i = 0; i < n; ++i) {
            mask[i] = diff[i] >= t ? 1 : 0;
        }
        if (!low_target) {
            // Pixels brighter than 95 % of the row's brightest base values are open.
            std::memset(map, 0, n);
            // Wide enough for the largest column count that nine bits can hold.
            uint32_t row[0x1FF];
            const uint32_t top = std::min(kTopValues, cols);
            for (uint32_t r = 0; r < rows; ++r) {
                for (uint32_t c = 0; c < cols; ++c) {
                    row[c] = base[r * cols + c];
                }
                // The sum below takes the last `top` entries, so it relies on ascending order.
                sortWords(row, static_cast<int32_t>(cols));
                uint32_t sum = 0;
                for (uint32_t k = cols - top; k < cols; ++k) {
                    sum += row[k];
                }
                // Twenty values of 4000 give 80000 x 19 / 400 = 3800. The lower bound of 2500
                // keeps a dim row from having its ordinary pixels set as open.
                const uint32_t threshold = std::max(sum * 19 / (top * 20), 2500u);
                for (uint32_t c = 0; c < cols; ++c) {
                    if (base[r * cols + c] > threshold) {
                        map[r * cols + c] = 1;
                    }
                }
            }
        }
        return countEnclosedPixels(mask, map, level, rows, cols, kind);
    }
    // Without an inner area, rows - 2 or cols - 2 would be zero or wrap. The map is left alone.
    if (rows < 3 || cols < 3) {
        *level = 0;
        return 0;
    }
    const uint32_t ir = rows - 2;
    const uint32_t ic = cols - 2;
    for (uint32_t r = 0; r < ir; ++r) {
        for (uint32_t c = 0; c < ic; ++c) {
            const uint32_t at = (r + 1) * cols + c + 1;
            // The size of the change counts here, not its direction, so the inverted bit has no
            // effect. The 16 bits are read back as unsigned below: 40000 is stored as a negative
            // number but comes back as 40000.
            diff[r * ic + c] = static_cast<int16_t>(std::abs(static_cast<int32_t>(base[at]) - frame[at]));
        }
    }
    const uint32_t inner_n = ir * ic;
    // A tenth of the mean above 50, without a floor (5 when none lies above).
    int64_t sum = 0;
    int64_t count = 0;
    for (uint32_t i = 0; i < inner_n; ++i) {
        const uint32_t d = static_cast<uint16_t>(diff[i]);
        if (d > 50) {
            sum += d;
            ++count;
        }
    }
    // Values above 50 have a mean above 50, so the quotient is never below 5 either. Differences
    // of 400 give a threshold of 40.
    const uint32_t t = count == 0 ? 5u : static_cast<uint32_t>(sum / (10 * count));
    for (uint32_t i = 0; i < inner_n; ++i) {
        mask[i] = static_cast<uint16_t>(diff[i]) >= t ? 1 : 0;
    }
    // The inner sizes go in; countEnclosedPixels adds the 2 back, from the kind, to find the map's
    // stride.
    return countEnclosedPixels(mask, map, level, ir, ic, kind);
}
