// GCM (SP 800-38D): GHASH with Shoup's 4-bit tables, 32-bit counter.
#include "gcm128.h"

#include <cstring>

namespace {

// Encrypts, decrypts and authenticates data in GCM over a state the caller holds. gcm128_init
// builds the multiplication table once per key; each message then runs gcm128_setiv, gcm128_aad
// for associated data, gcm128_crypt and last gcm128_tag. Xi gathers the hash, Yi is the next
// counter block and EK0 masks the tag. ares and mres count the bytes of an unfinished block, so
// input may arrive in pieces of any size.
uint64_t load_be64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(unsigned char *p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// Reduction constants for the four bits shifted out of the low end.
constexpr uint64_t kRem4bit[16] = {
    0x0000ULL << 48, 0x1C20ULL << 48, 0x3840ULL << 48, 0x2460ULL << 48, 0x7080ULL << 48, 0x6CA0ULL << 48,
    0x48C0ULL << 48, 0x54E0ULL << 48, 0xE100ULL << 48, 0xFD20ULL << 48, 0xD940ULL << 48, 0xC560ULL << 48,
    0x9180ULL << 48, 0x8DA0ULL << 48, 0xA9C0ULL << 48, 0xB5E0ULL << 48};

// In this bit order index 8 stands for 1, so T[8] is H itself and halving the index multiplies by
// x. The remaining entries are sums of these, for example T[6] = T[4] ^ T[2].
void init_table(uint64_t T[16][2], uint64_t hi, uint64_t lo) {
  T[0][0] = T[0][1] = 0;
  T[8][0] = hi;
  T[8][1] = lo;
  for (int i = 4; i > 0; i >>= 1) {
    // Multiply by x: shift right one bit in GCM's reflected order.
    uint64_t carry = 0xe100000000000000ULL & (0 - (lo & 1));
    lo = (hi << 63) | (lo >> 1);
    hi = (hi >> 1) ^ carry;
    T[i][0] = hi;
    T[i][1] = lo;
  }
  for (int i = 2; i < 16; i <<= 1) {
    for (int j = 1; j < i; ++j) {
      T[i + j][0] = T[i][0] ^ T[j][0];
      T[i + j][1] = T[i][1] ^ T[j][1];
    }
  }
}

// Xi = Xi * H.
void gmult(unsigned char Xi[16], const uint64_t T[16][2]) {
  // Takes the 32 nibbles from byte 15 down to byte 0, low half first, with a four-bit shift
  // between them. The exit sits mid-loop because nothing is shifted after the high half of byte 0.
  int cnt = 15;
  unsigned nlo = Xi[15];
  unsigned nhi = nlo >> 4;
  nlo &= 0xf;
  uint64_t zhi = T[nlo][0], zlo = T[nlo][1];
  while (true) {
    unsigned rem = static_cast<unsigned>(zlo & 0xf);
    zlo = (zhi << 60) | (zlo >> 4);
    zhi = (zhi >> 4) ^ kRem4bit[rem];
    zhi ^= T[nhi][0];
    zlo ^= T[nhi][1];
    if (--cnt < 0) break;
    nlo = Xi[cnt];
    nhi = nlo >> 4;
    nlo &= 0xf;
    rem = static_cast<unsigned>(zlo & 0xf);
    zlo = (zhi << 60) | (zlo >> 4);
    zhi = (zhi >> 4) ^ kRem4bit[rem];
    zhi ^= T[nlo][0];
    zlo ^= T[nlo][1];
  }
  store_be64(Xi, zhi);
  store_be64(Xi + 8, zlo);
}

// Only the last four bytes count, big-endian: 00 00 00 ff becomes 00 00 01 00, and an overflow
// wraps without reaching byte 11.
void inc32(unsigned char Y[16]) {
  for (int i = 15; i >= 12; --i) {
    if (++Y[i] != 0) break;
  }
}

// This is 2^32 - 2 blocks of 16 bytes: with a 12-byte IV, counter 1 masks the tag and 2 to 2^32 -
// 1 are left for data.
constexpr uint64_t kMaxMessage = (1ULL << 36) - 32;
constexpr uint64_t kMaxAad = 1ULL << 61;

}  // namespace

void gcm128_init(matrixs_gcm_state *g, const psAesKey_t *key) {
  std::memset(g, 0, sizeof *g);
  unsigned char H[16] = {0};
  psAesEncryptBlock(H, H, key);
  init_table(g->Htable, load_be64(H), load_be64(H + 8));
  std::memset(H, 0, sizeof H);
}

void gcm128_setiv(matrixs_gcm_state *g, const psAesKey_t *key, const unsigned char *iv, uint32_t len) {
  std::memset(g->Yi, 0, 16);
  std::memset(g->Xi, 0, 16);
  g->aad_len = g->msg_len = 0;
  g->ares = g->mres = 0;
  if (len == 12) {
    std::memcpy(g->Yi, iv, 12);
    g->Yi[15] = 1;
  } else {
    // Y0 = GHASH(IV || pad || 0^64 || bit length of IV).
    uint32_t left = len;
    while (left >= 16) {
      for (int i = 0; i < 16; ++i) g->Yi[i] ^= iv[i];
      gmult(g->Yi, g->Htable);
      iv += 16;
      left -= 16;
    }
    if (left) {
      for (uint32_t i = 0; i < left; ++i) g->Yi[i] ^= iv[i];
      gmult(g->Yi, g->Htable);
    }
    unsigned char lenblock[16] = {0};
    // Widened before the multiplication, since the bit count of a long IV does not fit 32 bits.
    store_be64(lenblock + 8, static_cast<uint64_t>(len) * 8);
    for (int i = 0; i < 16; ++i) g->Yi[i] ^= lenblock[i];
    gmult(g->Yi, g->Htable);
  }
  psAesEncryptBlock(g->Yi, g->EK0, key);
  inc32(g->Yi);
}

int32_t gcm128_aad(matrixs_gcm_state *g, const unsigned char *aad, uint32_t len) {
  if (g->msg_len != 0 || g->mres != 0) return -1;
  if (g->aad_len + len > kMaxAad) return -1;
  g->aad_len += len;
  for (uint32_t i = 0; i < len; ++i) {
    g->Xi[g->ares++] ^= aad[i];
    if (g->ares == 16) {
      gmult(g->Xi, g->Htable);
      g->ares = 0;
    }
  }
  return 0;
}

int32_t gcm128_crypt(matrixs_gcm_state *g, const psAesKey_t *key, const unsigned char *in, unsigned char *out,
                     uint32_t len, bool encrypt) {
  if (g->msg_len + len > kMaxMessage) return -1;
  if (g->ares) {
    // Close the associated data's last partial block.
    gmult(g->Xi, g->Htable);
    g->ares = 0;
  }
  g->msg_len += len;
  // Continues inside the key stream block kept in EKi. After a first call of 20 bytes, mres is 4
  // and the next call starts at EKi[4].
  uint32_t n = g->mres;
  for (uint32_t i = 0; i < len; ++i) {
    if (n == 0) {
      psAesEncryptBlock(g->Yi, g->EKi, key);
      inc32(g->Yi);
    }
    // Read before out[i] is written, so in and out may be the same buffer; the hash takes the
    // ciphertext in both directions.
    const unsigned char c = in[i];
    out[i] = c ^ g->EKi[n];
    g->Xi[n] ^= encrypt ? out[i] : c;
    if (++n == 16) {
      gmult(g->Xi, g->Htable);
      n = 0;
    }
  }
  g->mres = n;
  return 0;
}

void gcm128_tag(matrixs_gcm_state *g, unsigned char tag[16]) {
  // A short block XORed into Xi already equals one padded with zeros, so only the multiplication
  // is outstanding. The call alters Xi, so the tag can be taken once per gcm128_setiv.
  if (g->mres || g->ares) {
    gmult(g->Xi, g->Htable);
    g->mres = g->ares = 0;
  }
  unsigned char lens[16];
  store_be64(lens, g->aad_len * 8);
  store_be64(lens + 8, g->msg_len * 8);
  for (int i = 0; i < 16; ++i) g->Xi[i] ^= lens[i];
  gmult(g->Xi, g->Htable);
  for (int i = 0; i < 16; ++i) tag[i] = g->Xi[i] ^ g->EK0[i];
}
