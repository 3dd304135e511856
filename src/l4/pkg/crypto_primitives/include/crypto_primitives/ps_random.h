// The process-wide random source of the crypto primitives.
#pragma once

#include <cstdint>

// Fills `len` bytes; returns `len` on success, a negative code otherwise.
using psPrngFn = int32_t (*)(unsigned char *buf, uint32_t len, void *user);

// Installs the source that routines without a random argument draw from
// (the default generator once the crypto layer is opened).
void psSetPrngSource(psPrngFn fn);

// `len` random bytes from the installed source: `len`, or a negative code
// (PS_FAILURE when no source is installed).
int32_t psGetPrng(unsigned char *buf, uint32_t len);
