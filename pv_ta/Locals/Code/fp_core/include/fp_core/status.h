// Status words of the fingerprint algorithm core and of its template decoder.
#pragma once

#include <cstdint>

// Core status words (returned as unsigned 32-bit values).
inline constexpr uint32_t FP_OK = 0;
inline constexpr uint32_t FP_ERR_MISSING_ARGUMENT = 0x80000002u;  // argument or slot empty
inline constexpr uint32_t FP_ERR_UNSUPPORTED = 0x80000003u;       // chip kind, element size, strategy, empty template
inline constexpr uint32_t FP_ERR_NO_MEMORY = 0x80000004u;
inline constexpr uint32_t FP_ERR_TEMPLATE_FULL = 0x80000005u;
inline constexpr uint32_t FP_ERR_NO_FEATURE_POINTS = 0x80000006u;

// The template decoder reports its own signed codes.
inline constexpr int32_t FP_DECODE_FORMAT_ERROR = -65530;  // 0xFFFF0006
inline constexpr int32_t FP_DECODE_NO_MEMORY = -65534;     // 0xFFFF0002
