// Unsigned big numbers with 32-bit digits (least significant first), the
// exchange form of keys between the crypto primitives and their callers.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_status.h"

using pstm_digit = uint32_t;

struct pstm_int {
  int32_t used;   // digits in use
  int32_t alloc;  // digits allocated
  int32_t sign;   // 0 non-negative, 1 negative
  pstm_digit *dp;
  psPool_t *pool;
};

constexpr int32_t PSTM_ZPOS = 0;
constexpr int32_t PSTM_NEG = 1;

// An empty number (no storage).
int32_t pstm_init(psPool_t *pool, pstm_int *a);
// A zero number with room for `size` digits.
int32_t pstm_init_size(psPool_t *pool, pstm_int *a, uint32_t size);
// A zero number with room for `len` big-endian bytes.
int32_t pstm_init_for_read_unsigned_bin(psPool_t *pool, pstm_int *a, uint32_t len);
// Makes room for `size` digits, keeping the value.
int32_t pstm_grow(pstm_int *a, int32_t size);
// Reads an unsigned big-endian number of `len` bytes.
int32_t pstm_read_unsigned_bin(pstm_int *a, const unsigned char *buf, int32_t len);
// Bytes of the unsigned big-endian form (0 for zero).
int32_t pstm_unsigned_bin_size(const pstm_int *a);
// Writes the unsigned big-endian form (pstm_unsigned_bin_size bytes).
int32_t pstm_to_unsigned_bin(psPool_t *pool, const pstm_int *a, unsigned char *out);
// Writes the number left-padded with zeros to exactly `len` bytes;
// PS_LIMIT_FAIL when it does not fit.
int32_t pstm_to_unsigned_bin_nr(const pstm_int *a, unsigned char *out, uint32_t len);
int32_t pstm_count_bits(const pstm_int *a);
int32_t pstm_iszero(const pstm_int *a);
// Sets a small value.
int32_t pstm_set(pstm_int *a, pstm_digit b);
// Compares magnitudes and signs: -1, 0 or 1.
int32_t pstm_cmp(const pstm_int *a, const pstm_int *b);
int32_t pstm_copy(const pstm_int *a, pstm_int *b);
// Wipes and frees the digits.
void pstm_clear(pstm_int *a);
