// OpenSSL key helpers for the tests: generate keys with OpenSSL and move
// them into the crypto layer's records, and run the openssl tool.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto_primitives/ps_ecc.h"
#include "crypto_primitives/ps_rsa.h"
#include "test_util.h"

inline void set_num(pstm_int *dst, const BIGNUM *bn) {
  Bytes b(BN_num_bytes(bn) + 1);
  BN_bn2binpad(bn, b.data(), b.size());
  pstm_init_for_read_unsigned_bin(nullptr, dst, b.size());
  pstm_read_unsigned_bin(dst, b.data(), b.size());
}

// An OpenSSL RSA key as a crypto-layer record (private parts included).
inline void rsa_from_evp(EVP_PKEY *pkey, psRsaKey_t *key) {
  psRsaInitKey(nullptr, key);
  const struct {
    const char *name;
    pstm_int *dst;
  } parts[] = {{OSSL_PKEY_PARAM_RSA_N, &key->N},         {OSSL_PKEY_PARAM_RSA_E, &key->e},
               {OSSL_PKEY_PARAM_RSA_D, &key->d},         {OSSL_PKEY_PARAM_RSA_FACTOR1, &key->p},
               {OSSL_PKEY_PARAM_RSA_FACTOR2, &key->q},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key->dP},
               {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key->dQ}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key->qP}};
  for (const auto &p : parts) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, p.name, &bn) == 1) set_num(p.dst, bn);
    BN_clear_free(bn);
  }
  key->size = static_cast<uint32_t>(EVP_PKEY_get_size(pkey));
}

// A crypto-layer number as an OpenSSL BIGNUM (the caller frees it).
inline BIGNUM *bn_of(const pstm_int &a) {
  Bytes b(pstm_unsigned_bin_size(&a));
  pstm_to_unsigned_bin(nullptr, &a, b.data());
  return BN_bin2bn(b.data(), b.size(), nullptr);
}

// A crypto-layer RSA key pair (private and CRT parts included) as the
// parameters of EVP_PKEY_fromdata; the caller frees them with OSSL_PARAM_free.
inline OSSL_PARAM *rsa_keypair_params(const psRsaKey_t &key) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *parts[] = {bn_of(key.N), bn_of(key.e), bn_of(key.d), bn_of(key.p), bn_of(key.q), bn_of(key.dP),
                     bn_of(key.dQ), bn_of(key.qP)};
  const char *names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], parts[i]);
  // The parameters hold copies: builder and numbers can go at once.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM *b : parts) BN_free(b);
  return params;
}

inline Bytes i2d_pub(EVP_PKEY *pkey) {
  unsigned char *der = nullptr;
  int n = i2d_PUBKEY(pkey, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

inline int32_t test_random(unsigned char *buf, uint32_t len) { return RAND_bytes(buf, len) == 1 ? 0 : -1; }

// A per-test scratch directory, removed afterwards.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string &tag)
      : path(std::filesystem::temp_directory_path() / (tag + "." + std::to_string(getpid()) + "." +
                                                       std::to_string(std::rand()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string &name) const { return (path / name).string(); }
  void write(const std::string &name, const Bytes &b) const {
    std::ofstream(file(name), std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
  }
  Bytes read(const std::string &name) const {
    std::ifstream f(file(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Runs a shell command with its output going to a file; the exit code.
  int run(const std::string &cmd, const std::string &log = "cmd.log") const {
    return std::system((cmd + " > " + file(log) + " 2>&1").c_str());
  }
  std::string text(const std::string &name) const {
    Bytes b = read(name);
    return std::string(b.begin(), b.end());
  }
};
