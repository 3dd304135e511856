// Hex helpers and an OpenSSL EVP one-shot oracle shared by the tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

using Bytes = std::vector<unsigned char>;

// Converts test vectors between hex text and bytes, draws random input that repeats for a given
// generator seed, and runs a whole buffer through OpenSSL in one call. hex drops whitespace and
// takes capitals too, while tohex writes plain lowercase.
inline Bytes hex(const std::string &s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) throw std::invalid_argument("odd hex");
  // A pair such as "zz" makes std::stoi throw std::invalid_argument as well.
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string tohex(const unsigned char *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string tohex(const Bytes &b) { return tohex(b.data(), b.size()); }

inline Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// One-shot EVP cipher without padding.
inline Bytes evp_crypt(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int l1 = 0, l2 = 0;
  EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
  // Without padding a block mode such as CBC needs whole blocks as input: 16 bytes in give 16
  // bytes out.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &l1, in.data(), static_cast<int>(in.size()));
  // Appends behind the first l1 bytes, hence the total of l1 + l2 below.
  EVP_CipherFinal_ex(c, out.data() + l1, &l2);
  EVP_CIPHER_CTX_free(c);
  out.resize(l1 + l2);
  return out;
}
