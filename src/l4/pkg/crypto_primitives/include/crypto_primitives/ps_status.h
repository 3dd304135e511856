// Status codes and small shared types of the crypto primitives.
#pragma once

#include <cstdint>

// Results shared by every ps* routine: 0 success, negative failure.
constexpr int32_t PS_SUCCESS = 0;
constexpr int32_t PS_FAILURE = -1;
constexpr int32_t PS_ARG_FAIL = -6;
constexpr int32_t PS_MEM_FAIL = -8;
constexpr int32_t PS_LIMIT_FAIL = -9;
constexpr int32_t PS_UNSUPPORTED_FAIL = -10;

// Memory pools are accepted for interface compatibility; allocation always
// uses the process heap.
struct psPool_t;

// Random callback handed to routines that need fresh bytes: fills `len`
// bytes; a negative result is a failure, anything else success.
using psRandomFn = int32_t (*)(unsigned char *buf, uint32_t len);
