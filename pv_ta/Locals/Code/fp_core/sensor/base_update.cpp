// Base update check of the preprocessing module.
#include "fp_core/base_update.h"

#include <cstring>

#include "fp_core/cpl.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"

namespace {

// Compares a new frame with the stored base and writes a flag that is 0 when too few pixels stayed
// near their old value, otherwise 1. The frame passes through the border step first, then one pass
// measures the typical move and a second counts stable pixels against a limit derived from it. An
// all-zero base or a frame without moved pixels gives 1. The flag is written only when FP_OK is
// returned.
constexpr int32_t kMoveThreshold = 50;  // a pixel moved when |new - old| > 50
constexpr uint16_t kSaturated = 4095;

int32_t absInt(int32_t v) { return v < 0 ? -v : v; }

}  // namespace

uint32_t updateBase(uint32_t* flag, uint16_t* frame, const void* calibration, uint32_t config) {
    if (flag == nullptr || frame == nullptr || calibration == nullptr) return FP_ERR_MISSING_ARGUMENT;
    const uint32_t rows = (config >> 14) & 0x1FF;
    const uint32_t cols = (config >> 23) & 0x1FF;
    const bool saturation = (config >> 1) & 1;
    const uint32_t n = rows * cols;
    // The base array holds at most CALIB_MAX_PIXELS values.
    if (n > CALIB_MAX_PIXELS) return FP_ERR_UNSUPPORTED;

    const uint32_t bytes = n * sizeof(uint16_t);
    auto* old_base = static_cast<uint16_t*>(cpl_malloc(bytes, 0, "preprocess", "updateBase", __LINE__));
    if (old_base == nullptr) return FP_ERR_NO_MEMORY;
    auto* fresh = static_cast<uint16_t*>(cpl_malloc(bytes, 0, "preprocess", "updateBase", __LINE__));
    if (fresh == nullptr) {
        cpl_free(old_base);
        return FP_ERR_NO_MEMORY;
    }
    std::memcpy(old_base, static_cast<const uint8_t*>(calibration) + CALIB_B_OFFSET, bytes);

    // Must precede the copy into fresh, because the comparison uses the frame as this call leaves
    // it.
    repairFrameBorder(frame, rows, cols);

    uint32_t result = 1;
    uint64_t base_sum = 0;
    for (uint32_t i = 0; i < n; ++i) base_sum += old_base[i];
    if (n != 0 && base_sum != 0) {
        std::memcpy(fresh, frame, bytes);
        uint32_t moved = 0;
        int64_t moved_sum = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t d = absInt(int32_t{fresh[i]} - old_base[i]);
            if (d > kMoveThreshold) {
                ++moved;
                moved_sum += d;
            }
        }
        if (moved != 0) {
            // The limit is a fifth of the mean move among moved pixels: a mean of 200 gives t =
            // 40. Each such move is at least 51, so t is at least 10.
            const auto t = static_cast<int32_t>((moved_sum / moved) / 5);
            uint32_t stable = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const int32_t d = absInt(int32_t{fresh[i]} - old_base[i]);
                // With the saturation bit set, a pixel at 4095 counts as stable however far it
                // moved.
                if (d < t || (saturation && fresh[i] == kSaturated)) ++stable;
            }
            // Integer form of stable / n < 40 %: with n = 100, 39 stable pixels give 0 and 40 give
            // 1.
            result = uint64_t{stable} * 10 < uint64_t{n} * 4 ? 0 : 1;
        }
    }
    *flag = result;
    cpl_free(fresh);
    cpl_free(old_base);
    return FP_OK;
}
