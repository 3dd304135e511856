// Generic counter mode over a 16-byte block function (library-internal).
#pragma once

#include <cstdint>

#include "matrix_s/block_modes.h"

// Increments a 16-byte big-endian counter, wrapping to zero.
void ctr128_increment(unsigned char counter[16]);

// Xors the key stream E(counter), E(counter + 1), ... over `len` bytes.
// `stream` holds the current key-stream block and `*num` the bytes of it
// already used; both carry across calls.
void ctr128_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                    unsigned char counter[16], unsigned char stream[16], uint32_t *num, block_fn block);
