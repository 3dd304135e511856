// Records the bad-point test shares with its two consistency algorithms:
// the 48-byte result as it travels to the normal world, the parameter
// record of each chip series, and the consistency function type.
#pragma once

#include <cstdint>
#include <cstring>

// The result travels as these bytes (little-endian fields). Two layouts:
// the kavro series' (Pixel_GetConsistency) and the qarnel series' (PixelTest).
inline constexpr uint32_t PV_BAD_POINT_RESULT_SIZE = 48;

// Kavro layout.
inline constexpr uint32_t BP_KAVRO_BAD_COUNT = 0;           // u16
inline constexpr uint32_t BP_KAVRO_MAX_CLUSTER = 2;         // u16
inline constexpr uint32_t BP_KAVRO_MAX_STRONG_CLUSTER = 4;  // u16
inline constexpr uint32_t BP_KAVRO_GRADIENT_ENERGY = 8;     // u32
inline constexpr uint32_t BP_KAVRO_RESERVED_12 = 12;        // u16, cleared by the algorithm
inline constexpr uint32_t BP_KAVRO_SPOT_FLAG = 14;          // u16
inline constexpr uint32_t BP_KAVRO_LINE_FLAG = 16;          // u16
inline constexpr uint32_t BP_KAVRO_RESERVED_24 = 24;        // u16, cleared by the algorithm
inline constexpr uint32_t BP_KAVRO_BAD_MAP = 28;            // u32, always 0 in the record (see below)

// Qarnel layout.
inline constexpr uint32_t BP_QARNEL_MEAN_DIFF = 0;        // u16
inline constexpr uint32_t BP_QARNEL_MEAN_NOISE = 8;       // f64
inline constexpr uint32_t BP_QARNEL_BAD_COUNT = 16;       // u32
inline constexpr uint32_t BP_QARNEL_WEAK_CLUSTER = 20;    // u32
inline constexpr uint32_t BP_QARNEL_STRONG_CLUSTER = 24;  // u32
inline constexpr uint32_t BP_QARNEL_GRADIENT_ENERGY = 28; // u32
inline constexpr uint32_t BP_QARNEL_LINE_FLAG = 32;       // u8
inline constexpr uint32_t BP_QARNEL_TILT = 36;            // f32, degrees
inline constexpr uint32_t BP_QARNEL_MAX_LOCAL_TILT = 40;  // f32, degrees

// The result: the record as it travels, and the kavro bad-pixel map (a byte
// per pixel). The map is a secure-world address, so it is kept here and not
// in the record's bad_map word, which stays 0.
struct pv_bad_point_result {
    uint8_t record[PV_BAD_POINT_RESULT_SIZE];
    uint8_t* bad_map;
};

// Field access by byte offset.
inline uint16_t bp_get_u16(const uint8_t* rec, uint32_t off) { return static_cast<uint16_t>(rec[off] | (rec[off + 1] << 8)); }
inline uint32_t bp_get_u32(const uint8_t* rec, uint32_t off) {
    return uint32_t{rec[off]} | uint32_t{rec[off + 1]} << 8 | uint32_t{rec[off + 2]} << 16 | uint32_t{rec[off + 3]} << 24;
}
inline void bp_put_u16(uint8_t* rec, uint32_t off, uint16_t v) {
    rec[off] = static_cast<uint8_t>(v);
    rec[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void bp_put_u32(uint8_t* rec, uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) rec[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t bp_get_u64(const uint8_t* rec, uint32_t off) {
    return uint64_t{bp_get_u32(rec, off)} | uint64_t{bp_get_u32(rec, off + 4)} << 32;
}
inline void bp_put_u64(uint8_t* rec, uint32_t off, uint64_t v) {
    bp_put_u32(rec, off, static_cast<uint32_t>(v));
    bp_put_u32(rec, off + 4, static_cast<uint32_t>(v >> 32));
}
inline void bp_put_f32(uint8_t* rec, uint32_t off, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bp_put_u32(rec, off, bits);
}
inline float bp_get_f32(const uint8_t* rec, uint32_t off) {
    const uint32_t bits = bp_get_u32(rec, off);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
inline void bp_put_f64(uint8_t* rec, uint32_t off, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bp_put_u64(rec, off, bits);
}
inline double bp_get_f64(const uint8_t* rec, uint32_t off) {
    const uint64_t bits = bp_get_u64(rec, off);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Parameters of the kavro consistency (Pixel_GetConsistency).
struct pv_kavro_consistency_params {
    int32_t rows;
    int32_t cols;
    int32_t chip_code;      // 0-9, from the chip type
    uint16_t** base_frames; // one entry: the kept base frame
    uint16_t** test_frames; // the kept test frames
    uint32_t base_count;
    uint32_t test_count;
};

// Parameters of the qarnel measurement (PixelTest).
struct pv_qarnel_consistency_params {
    uint16_t** base_frames;
    uint16_t** test_frames;
    uint32_t base_count;
    uint32_t test_count;
    uint32_t square_sensor;  // 1: 96 x 96, 0: 68 x 118
};

// One record serves either series.
union pv_bad_point_params {
    pv_kavro_consistency_params kavro;
    pv_qarnel_consistency_params qarnel;
};

using pv_get_consistency_fn = uint32_t (*)(pv_bad_point_params* params, pv_bad_point_result* result);
