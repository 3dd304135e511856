// Throughput of AES-CTR, AES-GCM and SHA-256 through the contexts and the
// primitives, beside OpenSSL EVP in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "crypto_primitives/ps_digest.h"
#include "matrix_s/ae_context.h"
#include "matrix_s/cipher_context.h"

namespace {

// Measures bulk throughput in chunks of 16 KiB. Keys, IVs and contexts are set up before the timed
// loop, and each iteration continues the same stream or digest, so neither set-up nor finishing
// counts. The library and EVP versions use the same key, IV and chunk size, which keeps their
// figures comparable; a change to one side needs the same change on the other.
constexpr size_t kChunk = 16 * 1024;
// 32 key bytes select AES-256, matching the EVP ciphers below. GCM uses only the first 12 of the
// 16 IV bytes.
const std::vector<unsigned char> kKey(32, 0x42), kIv(16, 0x24);

void BM_ContextAesCtr(benchmark::State &state) {
  std::vector<unsigned char> in(kChunk, 1), out(kChunk);
  matrixs_cp_context ctx;
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CTR, kKey.data(), 32, nullptr, 0);
  matrixs_cp_starts(&ctx, kIv.data(), 16);
  for (auto _ : state) {
    // Set again in each round because the update replaces the capacity with the number of bytes
    // produced.
    uint32_t olen = kChunk;
    matrixs_cp_update(&ctx, 0, in.data(), kChunk, out.data(), &olen);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_ContextAesGcm(benchmark::State &state) {
  std::vector<unsigned char> in(kChunk, 1), out(kChunk);
  matrixs_cp_context ctx;
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_GCM, kKey.data(), 32);
  // Nonce of 12 bytes, which is also EVP's default for GCM, and a tag of 16; the last two
  // arguments are the caller's parameter and the message length, which only CCM needs.
  matrixs_ae_starts(&ctx, kIv.data(), 12, 16, 0, 0);
  for (auto _ : state) {
    uint32_t olen = kChunk;
    matrixs_ae_update(&ctx, 0, in.data(), kChunk, out.data(), &olen);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_PrimitiveSha256(benchmark::State &state) {
  std::vector<unsigned char> in(kChunk, 1);
  unsigned char out[32];
  psSha256_t s;
  psSha256Init(&s);
  for (auto _ : state) psSha256Update(&s, in.data(), kChunk);
  // Runs once after the loop, so its cost is not in the measured time.
  psSha256Final(&s, out);
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void evp_cipher(benchmark::State &state, const EVP_CIPHER *cipher) {
  // One spare block, since an EVP update may in general write more than it was given.
  std::vector<unsigned char> in(kChunk, 1), out(kChunk + 16);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, cipher, nullptr, kKey.data(), kIv.data());
  for (auto _ : state) {
    int l = 0;
    EVP_EncryptUpdate(c, out.data(), &l, in.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_EvpAesCtr(benchmark::State &state) { evp_cipher(state, EVP_aes_256_ctr()); }
void BM_EvpAesGcm(benchmark::State &state) { evp_cipher(state, EVP_aes_256_gcm()); }

void BM_EvpSha256(benchmark::State &state) {
  std::vector<unsigned char> in(kChunk, 1);
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  // Only updates are measured, so the digest is never finalised.
  for (auto _ : state) EVP_DigestUpdate(c, in.data(), kChunk);
  EVP_MD_CTX_free(c);
  state.SetBytesProcessed(state.iterations() * kChunk);
}

// Registered in pairs, so that each library figure stands next to its EVP counterpart in the
// report.
BENCHMARK(BM_ContextAesCtr);
BENCHMARK(BM_EvpAesCtr);
BENCHMARK(BM_ContextAesGcm);
BENCHMARK(BM_EvpAesGcm);
BENCHMARK(BM_PrimitiveSha256);
BENCHMARK(BM_EvpSha256);

}  // namespace

BENCHMARK_MAIN();
