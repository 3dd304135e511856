// Layout of the calibration parameter block handed with every frame to the
// preprocessing, and of the per-pixel arrays inside it.
#pragma once

#include <cstdint>

inline constexpr uint32_t CALIB_MAX_PIXELS = 19600;  // room of every per-pixel array
inline constexpr uint32_t CALIB_BLOCK_SIZE = 156808;

// Byte offsets.
inline constexpr uint32_t CALIB_FRAME_NUM_OFFSET = 0;                            // u32 learning frames, 0-400
inline constexpr uint32_t CALIB_KR_OFFSET = 4;                                   // u16 x 19600
inline constexpr uint32_t CALIB_B_OFFSET = CALIB_KR_OFFSET + CALIB_MAX_PIXELS * 2;  // 39204, base frame
inline constexpr uint32_t CALIB_IMAGE_OFFSET = CALIB_B_OFFSET + CALIB_MAX_PIXELS * 2;  // 78404, calibrated frame
inline constexpr uint32_t CALIB_WORK1_OFFSET = CALIB_IMAGE_OFFSET + CALIB_MAX_PIXELS * 2;  // 117604, first pass
inline constexpr uint32_t CALIB_WORK2_OFFSET = CALIB_WORK1_OFFSET + CALIB_MAX_PIXELS;      // 137204, second pass
inline constexpr uint32_t CALIB_SELECTOR_OFFSET = CALIB_WORK2_OFFSET + CALIB_MAX_PIXELS;   // 156804, u32
static_assert(CALIB_SELECTOR_OFFSET + 4 == CALIB_BLOCK_SIZE);

inline constexpr uint32_t CALIB_MAX_FRAME_NUM = 400;

// Typed views of the block (it is byte-addressed; the arrays sit at even offsets).
inline uint32_t* calibFrameNum(void* block) {
    return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + CALIB_FRAME_NUM_OFFSET);
}
inline uint16_t* calibKr(void* block) {
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(block) + CALIB_KR_OFFSET);
}
inline uint16_t* calibBase(void* block) {
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(block) + CALIB_B_OFFSET);
}
inline uint16_t* calibImage(void* block) {
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(block) + CALIB_IMAGE_OFFSET);
}
inline uint8_t* calibWork1(void* block) { return static_cast<uint8_t*>(block) + CALIB_WORK1_OFFSET; }
inline uint8_t* calibWork2(void* block) { return static_cast<uint8_t*>(block) + CALIB_WORK2_OFFSET; }
inline uint32_t* calibSelector(void* block) {
    return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + CALIB_SELECTOR_OFFSET);
}
