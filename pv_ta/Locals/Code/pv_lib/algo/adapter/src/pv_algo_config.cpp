// The algorithm configuration's 132 wire bytes, field by field.
#include <cstring>

#include "pv_algo.h"
#include "pv_algo_bytes.h"

using pv_algo_bytes::getLe32;
using pv_algo_bytes::putLe32;

// Converts the algorithm configuration between its struct and a fixed little-endian layout, and
// reads bit fields out of the packed values. Pack and unpack use the same offsets, so a change to
// one must be mirrored in the other. Neither checks its pointers or the values it copies.
void pv_algo_config_pack(const pv_algo_config_t* c, uint8_t* out) {
    std::memset(out, 0, PV_ALGO_CONFIG_SIZE);
    putLe32(out + 0, c->chip_info);
    putLe32(out + 4, c->chip_info_ext);
    std::memcpy(out + 8, c->chip_id, 16);
    std::memcpy(out + 24, c->vendor_id, 16);
    std::memcpy(out + 40, c->sensor_id, 16);
    std::memcpy(out + 56, c->sensor_otp_info, 32);
    putLe32(out + 88, c->chip_series);
    putLe32(out + 92, c->max_fingers);
    putLe32(out + 96, c->max_fingers_per_user);
    out[100] = c->support_bio_assay;
    std::memcpy(out + 101, c->reserved_101, 3);
    putLe32(out + 104, c->enrolling_min_templates);
    // The signed thresholds travel as their 32-bit patterns: -1 is stored as FF FF FF FF and
    // unpack casts it back to -1.
    putLe32(out + 108, static_cast<uint32_t>(c->valid_image_quality_threshold));
    putLe32(out + 112, static_cast<uint32_t>(c->valid_image_area_threshold));
    putLe32(out + 116, c->duplicate_finger_overlay_score);
    putLe32(out + 120, c->increase_rate_between_stitch_info);
    putLe32(out + 124, c->forbidden_duplicate_finger);
    putLe32(out + 128, c->template_order);
}

void pv_algo_config_unpack(const uint8_t* b, pv_algo_config_t* c) {
    c->chip_info = getLe32(b + 0);
    c->chip_info_ext = getLe32(b + 4);
    std::memcpy(c->chip_id, b + 8, 16);
    std::memcpy(c->vendor_id, b + 24, 16);
    std::memcpy(c->sensor_id, b + 40, 16);
    std::memcpy(c->sensor_otp_info, b + 56, 32);
    c->chip_series = getLe32(b + 88);
    c->max_fingers = getLe32(b + 92);
    c->max_fingers_per_user = getLe32(b + 96);
    c->support_bio_assay = b[100];
    std::memcpy(c->reserved_101, b + 101, 3);
    c->enrolling_min_templates = getLe32(b + 104);
    c->valid_image_quality_threshold = static_cast<int32_t>(getLe32(b + 108));
    c->valid_image_area_threshold = static_cast<int32_t>(getLe32(b + 112));
    c->duplicate_finger_overlay_score = getLe32(b + 116);
    c->increase_rate_between_stitch_info = getLe32(b + 120);
    c->forbidden_duplicate_finger = getLe32(b + 124);
    c->template_order = getLe32(b + 128);
}

// Bits 3 to 7 of chip_info choose which three bytes of sensor_otp_info form the 24-bit result,
// lowest byte first. A first byte of 0x28 gives kind 5, hence wire bytes 82 to 84.
uint32_t pv_algo_otp_descriptor_of(const uint8_t* b) {
    const uint32_t kind = (getLe32(b) >> 3) & 0x1Fu;
    if (kind == 0 || kind == 2 || kind == 4 || kind == 5) {
        return b[82] | (static_cast<uint32_t>(b[83]) << 8) | (static_cast<uint32_t>(b[84]) << 16);
    }
    // Byte 72 is skipped: the top part comes from byte 73, sensor_otp_info[17].
    return b[70] | (static_cast<uint32_t>(b[71]) << 8) | (static_cast<uint32_t>(b[73]) << 16);
}

uint32_t pv_algo_check_chip_info(uint32_t chip_info) {
    const uint32_t rows = (chip_info >> 14) & 0x1FFu;
    const uint32_t cols = (chip_info >> 23) & 0x1FFu;
    // Each side is at most 511, so the product cannot overflow. For example, 0x36160000 gives 88
    // rows, 108 columns and 9504 pixels.
    const uint32_t n = rows * cols;
    if (n == 0 || n > PV_ALGO_MAX_PIXELS || rows < PV_ALGO_MIN_SIDE || cols < PV_ALGO_MIN_SIDE ||
        rows > PV_ALGO_MAX_SIDE || cols > PV_ALGO_MAX_SIDE) {
        return PV_ERROR_BAD_PARAMS;
    }
    return PV_SUCCESS;
}
