/*
 * Makes an attestation key, stores it enciphered in several RPMB copies with a state block that
 * describes them, and leaves the public half as a PEM file. The key material is prepared in memory
 * first; then the copies, the state block and the public file are written in that order. The
 * public file alone tells whether provisioning has finished, so a run that stopped earlier is
 * repeated in full with a new key.
 */
#include "factory_keymaster.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "keylib/sst_key.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_rpmb_store.h"
#include "nw/rpmb_device.h"
#include "rpmb_blocks.h"

namespace teesim {

namespace {

namespace fs = std::filesystem;

// The keymaster's level-1 space "l1_tee_km" starts at this RPMB block.
constexpr uint16_t kKmSpaceFirstBlock = 0x78000 / 256;
constexpr uint32_t kKmHukKey = SST_KEY_SPACE_FIRST + 1; // the key of space "tee_01"
constexpr uint32_t kHalf = KM_ATTK_SIZE / 2;

// Block of copy n within the space, n counting from 1. Copy 1 has a place of its own; the others
// lie two blocks apart because a copy fills two blocks: copy 2 at 8, copy 3 at 10.
uint16_t copy_block(uint32_t n) { return static_cast<uint16_t>(n == 1 ? KM_RPMB_BLOCK_ATTK_FIRST : 2 * n + 4); }

// Wipes the clear key and the HUK on each way out of provision_keymaster(), exceptions included.
// `sealed` holds only ciphertext and is left alone.
struct Cleansed {
  std::array<uint8_t, KM_ATTK_SIZE> clear{}, sealed{};
  std::array<uint8_t, 32> huk{};
  ~Cleansed() {
    OPENSSL_cleanse(clear.data(), clear.size());
    OPENSSL_cleanse(huk.data(), huk.size());
  }
};

void fail(const std::string &what) { throw std::runtime_error("factory provisioning: " + what); }

} // namespace

void provision_keymaster(nwsim::RpmbDevice &rpmb, const std::string &data_dir) {
  const fs::path pub = fs::path(data_dir) / "factory" / "attestation-pub.pem";
  if (fs::exists(pub))
    return;
  Cleansed s;
  EVP_PKEY *key = EVP_RSA_gen(2048);
  if (key == nullptr)
    fail("no RSA key");
  BIGNUM *n = nullptr, *d = nullptr;
  // BN_bn2binpad pads with leading zeros to exactly kHalf bytes, which matters for d, as it can be
  // shorter than the modulus.
  const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
                  BN_bn2binpad(n, s.clear.data(), kHalf) == static_cast<int>(kHalf) &&
                  BN_bn2binpad(d, s.clear.data() + kHalf, kHalf) == static_cast<int>(kHalf);
  BN_free(n);
  BN_clear_free(d);
  if (!ok) {
    EVP_PKEY_free(key);
    fail("cannot take the key apart");
  }
  // Each copy: the clear key under the keymaster's HUK, AES-256-ECB.
  if (sst_get_key(kKmHukKey, s.huk.data(), static_cast<uint32_t>(s.huk.size())) != 0) {
    EVP_PKEY_free(key);
    fail("the key library has no HUK for the keymaster");
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int out = 0, tail = 0;
  // Padding is off so that the ciphertext is as long as the clear key; with it on, the final call
  // would write another 16-byte block past the end of `sealed`.
  const bool sealed = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, s.huk.data(), nullptr) == 1 &&
                      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                      EVP_EncryptUpdate(ctx, s.sealed.data(), &out, s.clear.data(), KM_ATTK_SIZE) == 1 &&
                      EVP_EncryptFinal_ex(ctx, s.sealed.data() + out, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ZeroKMSTR zero{};
  unsigned int hash_len = 0;
  // The hash covers the clear key, so it can be compared only after a copy has been deciphered.
  const bool hashed = EVP_Digest(s.clear.data(), KM_ATTK_SIZE, zero.bytes + KM_ZERO_OFF_HASH, &hash_len, EVP_sha256(),
                                 nullptr) == 1;
  if (!sealed || !hashed) {
    EVP_PKEY_free(key);
    fail("cannot seal the key copies");
  }
  km_put_u32le(zero.bytes + KM_ZERO_OFF_READY, 1);
  km_put_u32le(zero.bytes + KM_ZERO_OFF_LAST, KM_ATTK_COPIES);
  km_put_u32le(zero.bytes + KM_ZERO_OFF_CURRENT, 1);
  if (sst_get_key(SST_KEY_UNIQUE_ID, zero.bytes + KM_ZERO_OFF_UID, KM_UNIQUE_ID_SIZE) != 0) {
    EVP_PKEY_free(key);
    fail("the key library has no unique id");
  }
  km_put_u32le(zero.bytes + KM_ZERO_OFF_UID_LEN, KM_UNIQUE_ID_SIZE);

  RpmbBlocks blocks(rpmb);
  // The copies are identical. The state block, which says they are ready, follows only once all of
  // them are written.
  for (uint32_t c = 1; c <= KM_ATTK_COPIES; ++c)
    if (blocks.write(static_cast<uint16_t>(kKmSpaceFirstBlock + copy_block(c)), s.sealed.data(), 2) != 0) {
      EVP_PKEY_free(key);
      fail("writing key copy " + std::to_string(c) + " failed");
    }
  std::array<uint8_t, 256> block{};
  std::copy(std::begin(zero.bytes), std::end(zero.bytes), block.begin());
  if (blocks.write(static_cast<uint16_t>(kKmSpaceFirstBlock + KM_RPMB_BLOCK_ZERO), block.data(), 1) != 0) {
    EVP_PKEY_free(key);
    fail("writing ZeroKMSTR failed");
  }
  // The public half last: its file marks the directory as provisioned.
  fs::create_directories(pub.parent_path());
  // Written beside the target and then renamed: a partial file under the final name would pass the
  // exists() test above and stop provisioning from being repeated.
  const fs::path tmp = pub.string() + ".new";
  FILE *f = std::fopen(tmp.c_str(), "w");
  const bool written = f != nullptr && PEM_write_PUBKEY(f, key) == 1;
  if (f != nullptr && std::fclose(f) != 0)
    fail("cannot write " + tmp.string());
  EVP_PKEY_free(key);
  if (!written)
    fail("cannot write " + tmp.string());
  fs::rename(tmp, pub);
}

} // namespace teesim
