// Little- and big-endian packing of the adapter's byte formats, and the
// helpers shared by the adapter and its stand-in.
#pragma once

#include <cstdint>

namespace pv_algo_bytes {

inline uint32_t getLe32(const uint8_t* p) {
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace pv_algo_bytes

// The OTP descriptor of 132 configuration bytes.
uint32_t pv_algo_otp_descriptor_of(const uint8_t* config);
// 1003 for a chip_info whose geometry the adapter's records cannot hold, else 0.
uint32_t pv_algo_check_chip_info(uint32_t chip_info);
