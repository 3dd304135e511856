// Helpers shared by the crypto service tests: hex, OpenSSL references and
// the FIPS vectors.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hex_bytes.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

using standins::testing::hex;
using standins::testing::unhex;

// The generator is taken by reference, so successive calls continue one sequence and a fixed seed
// reproduces all the data. Each byte keeps the low 8 bits of one output.
inline Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b)
    x = static_cast<uint8_t>(rng());
  return b;
}

// OpenSSL's digest of the data: "sha1", "sha224" or "sha256".
inline std::string openssl_digest(const char *alg, const Bytes &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(alg), nullptr);
  // The buffer has room for the largest digest, so only the n bytes reported by EVP_Digest count:
  // 20 for sha1.
  return hex(md, n);
}

// FIPS 180-4 example messages: "abc" and the 448-bit two-block message.
inline Bytes fips_abc() { return Bytes{'a', 'b', 'c'}; }
inline Bytes fips_448() {
  Bytes m;
  // Fourteen groups of four letters, each starting one letter later: abcd, bcde, up to nopq. That
  // is 56 bytes; with the padding byte and the 8-byte length it needs 65, one more than a 64-byte
  // block holds.
  for (int i = 0; i < 14; ++i)
    for (int k = 0; k < 4; ++k)
      m.push_back(static_cast<uint8_t>('a' + i + k));
  return m;
}

struct DigestVector {
  const char *alg;
  // False pairs the digest with fips_abc(), true with fips_448().
  bool long_message;
  const char *digest;
};

inline const std::vector<DigestVector> &fips_digests() {
  static const std::vector<DigestVector> v = {
      {"sha1", false, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", true, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha224", false, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"sha224", true, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {"sha256", false, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", true, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  return v;
}

// FIPS-197 appendix C: plaintext 00112233..ff under the keys 000102...
struct AesVector {
  unsigned bits;
  const char *cipher;
};

inline const std::vector<AesVector> &fips_aes() {
  static const std::vector<AesVector> v = {
      {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "8ea2b7ca516745bfeafc49904b496089"},
  };
  return v;
}

// The size must be a multiple of 8, since the division drops a remainder. 128 gives the 16 bytes
// 00 to 0f.
inline Bytes fips_aes_key(unsigned bits) {
  Bytes k(bits / 8);
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<uint8_t>(i);
  return k;
}

inline Bytes fips_aes_plain() { return unhex("00112233445566778899aabbccddeeff"); }

} // namespace crypto_test
