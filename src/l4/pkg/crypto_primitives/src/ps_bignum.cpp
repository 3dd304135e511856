// Big-number storage and byte conversions.
#include "crypto_primitives/ps_bignum.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace {
// Restores the normal form the rest of the code relies on: the top digit in use is non-zero, and
// zero has no digits and no negative sign. Bit counting, comparison and the zero test look only at
// used and the top digits, so code that stores digits directly must call this afterwards.
void clamp(pstm_int *a) {
  while (a->used > 0 && a->dp[a->used - 1] == 0) --a->used;
  if (a->used == 0) a->sign = PSTM_ZPOS;
}
}  // namespace

// Overwrites the record without freeing, so a number that already owns digits must go through
// pstm_clear first.
int32_t pstm_init(psPool_t *pool, pstm_int *a) {
  if (a == nullptr) return PS_ARG_FAIL;
  *a = pstm_int{0, 0, PSTM_ZPOS, nullptr, pool};
  return PS_SUCCESS;
}

int32_t pstm_init_size(psPool_t *pool, pstm_int *a, uint32_t size) {
  if (a == nullptr) return PS_ARG_FAIL;
  *a = pstm_int{0, 0, PSTM_ZPOS, nullptr, pool};
  if (size == 0) return PS_SUCCESS;
  // The cap of 2^20 digits (4 MiB) also keeps the size within the signed alloc field.
  if (size > (1u << 20)) return PS_ARG_FAIL;
  a->dp = static_cast<pstm_digit *>(std::calloc(size, sizeof(pstm_digit)));
  if (a->dp == nullptr) return PS_MEM_FAIL;
  a->alloc = static_cast<int32_t>(size);
  return PS_SUCCESS;
}

int32_t pstm_init_for_read_unsigned_bin(psPool_t *pool, pstm_int *a, uint32_t len) {
  // Rounds up to whole digits: 5 bytes need (5 + 3) / 4 = 2.
  return pstm_init_size(pool, a, (len + sizeof(pstm_digit) - 1) / sizeof(pstm_digit));
}

int32_t pstm_grow(pstm_int *a, int32_t size) {
  if (a == nullptr || size < 0 || size > (1 << 20)) return PS_ARG_FAIL;
  // Storage never shrinks here, so alloc may exceed what the value needs.
  if (size <= a->alloc) return PS_SUCCESS;
  auto *dp = static_cast<pstm_digit *>(std::calloc(size, sizeof(pstm_digit)));
  if (dp == nullptr) return PS_MEM_FAIL;
  if (a->dp != nullptr) {
    std::memcpy(dp, a->dp, a->used * sizeof(pstm_digit));
    // The old digits may be key material, so they are wiped before the heap gets them back;
    // realloc could leave a copy behind.
    OPENSSL_cleanse(a->dp, a->alloc * sizeof(pstm_digit));
    std::free(a->dp);
  }
  a->dp = dp;
  a->alloc = size;
  return PS_SUCCESS;
}

int32_t pstm_read_unsigned_bin(pstm_int *a, const unsigned char *buf, int32_t len) {
  if (a == nullptr || len < 0 || (buf == nullptr && len != 0)) return PS_ARG_FAIL;
  const int32_t digits = (len + 3) / 4;
  int32_t rc = pstm_grow(a, digits);
  if (rc != PS_SUCCESS) return rc;
  // The loop below ORs bytes into place, so digits of an earlier value must be cleared first.
  if (a->alloc > 0) std::memset(a->dp, 0, a->alloc * sizeof(pstm_digit));
  for (int32_t i = 0; i < len; ++i) {
    const int32_t pos = len - 1 - i;  // byte significance
    // With len 5, buf[0] has pos 4 and lands in digit 1 unshifted, while buf[1] has pos 3 and
    // lands in digit 0 shifted by 24.
    a->dp[pos / 4] |= static_cast<pstm_digit>(buf[i]) << (8 * (pos % 4));
  }
  a->used = digits;
  a->sign = PSTM_ZPOS;
  // The digit count came from the byte length, so leading zero bytes can leave empty top digits.
  clamp(a);
  return PS_SUCCESS;
}

int32_t pstm_count_bits(const pstm_int *a) {
  if (a == nullptr || a->used == 0) return 0;
  int32_t bits = (a->used - 1) * 32;
  // Two digits with a top digit of 5 give 32 + 3 = 35 bits.
  for (pstm_digit top = a->dp[a->used - 1]; top != 0; top >>= 1) ++bits;
  return bits;
}

int32_t pstm_unsigned_bin_size(const pstm_int *a) { return (pstm_count_bits(a) + 7) / 8; }

int32_t pstm_to_unsigned_bin_nr(const pstm_int *a, unsigned char *out, uint32_t len) {
  if (a == nullptr || out == nullptr) return PS_ARG_FAIL;
  const uint32_t n = static_cast<uint32_t>(pstm_unsigned_bin_size(a));
  if (n > len) return PS_LIMIT_FAIL;
  // A 3-byte value in an 8-byte field gets five leading zeros; a zero value fills the whole field
  // with them.
  std::memset(out, 0, len - n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t pos = n - 1 - i;
    out[len - n + i] = static_cast<unsigned char>(a->dp[pos / 4] >> (8 * (pos % 4)));
  }
  return PS_SUCCESS;
}

int32_t pstm_to_unsigned_bin(psPool_t *, const pstm_int *a, unsigned char *out) {
  if (a == nullptr || out == nullptr) return PS_ARG_FAIL;
  // Zero has size 0, so nothing is written and the call still succeeds.
  return pstm_to_unsigned_bin_nr(a, out, static_cast<uint32_t>(pstm_unsigned_bin_size(a)));
}

int32_t pstm_iszero(const pstm_int *a) { return a == nullptr || a->used == 0; }

int32_t pstm_set(pstm_int *a, pstm_digit b) {
  if (a == nullptr) return PS_ARG_FAIL;
  int32_t rc = pstm_grow(a, 1);
  if (rc != PS_SUCCESS) return rc;
  std::memset(a->dp, 0, a->alloc * sizeof(pstm_digit));
  a->dp[0] = b;
  a->used = 1;
  a->sign = PSTM_ZPOS;
  // Setting 0 ends with used at 0, like any other zero.
  clamp(a);
  return PS_SUCCESS;
}

int32_t pstm_cmp(const pstm_int *a, const pstm_int *b) {
  if (a->sign != b->sign) return a->sign == PSTM_NEG ? -1 : 1;
  int32_t mag = 0;
  // With no leading zero digits, the longer number has the larger magnitude.
  if (a->used != b->used) {
    mag = a->used > b->used ? 1 : -1;
  } else {
    for (int32_t i = a->used - 1; i >= 0; --i) {
      if (a->dp[i] != b->dp[i]) {
        mag = a->dp[i] > b->dp[i] ? 1 : -1;
        break;
      }
    }
  }
  // Between two negatives the larger magnitude is the smaller number.
  return a->sign == PSTM_NEG ? -mag : mag;
}

int32_t pstm_copy(const pstm_int *a, pstm_int *b) {
  if (a == nullptr || b == nullptr) return PS_ARG_FAIL;
  // Without this, the memset below would erase the source of a self-copy.
  if (a == b) return PS_SUCCESS;
  int32_t rc = pstm_grow(b, a->used);
  if (rc != PS_SUCCESS) return rc;
  if (b->alloc > 0) std::memset(b->dp, 0, b->alloc * sizeof(pstm_digit));
  if (a->used > 0) std::memcpy(b->dp, a->dp, a->used * sizeof(pstm_digit));
  b->used = a->used;
  b->sign = a->sign;
  return PS_SUCCESS;
}

void pstm_clear(pstm_int *a) {
  if (a == nullptr) return;
  if (a->dp != nullptr) {
    OPENSSL_cleanse(a->dp, a->alloc * sizeof(pstm_digit));
    std::free(a->dp);
  }
  // Resetting the fields makes a second clear harmless and lets the number be grown and used
  // again.
  a->dp = nullptr;
  a->used = a->alloc = 0;
  a->sign = PSTM_ZPOS;
}
