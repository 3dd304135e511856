// The decisions of registration, apart from the searches that feed them.
#pragma once

#include <cstdint>

namespace fp_registration {

// Progress byte 3 when no overlay with the previous image was measured.
inline constexpr uint32_t kUnmeasuredOutside = 100;

// A consensus of `inliers` pairs with alignment score S and ridge peak relates
// two sub-templates: a high score, or a fair one with six inliers, and a clear
// agreement.
constexpr bool relationAccepted(int32_t score, int32_t inliers, int32_t peak) {
    return ((score > 213 && inliers > 5) || score > 215) && peak + inliers > 199;
}

// The first relation of at least six inliers that scores 206 starts the stitch.
constexpr bool startsStitch(int32_t relation, int32_t score) { return relation >= 6 && score >= 206; }

// Percentage of the area (over area + 1, rounded down).
constexpr uint32_t areaPercent(int64_t pixels, int64_t area) {
    return static_cast<uint32_t>(pixels * 100 / (area + 1));
}

// byte 3 = share of the image outside the previous one, byte 1 = related slot
// + 1, byte 0 = new-area percentage. Byte 3 is set, not OR-ed with 100: a
// measured overlay must survive.
constexpr uint32_t progressWord(uint32_t byte3, uint32_t byte1, int64_t gain, int64_t area) {
    return ((byte3 & 0xFFu) << 24) | ((byte1 & 0xFFu) << 8) | (areaPercent(gain, area) & 0xFFu);
}

}  // namespace fp_registration
