// RSA key generation with mbedTLS's generator.
#include "matrix_s/rsa_keygen.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <vector>

#include "matrix_s/default_drbg.h"

namespace {

// Copies an mbedTLS number into a key-record number through its bytes (the
// two libraries' digit sizes differ).
int32_t copy_mpi(const mbedtls_mpi *src, pstm_int *dst, psPool_t *pool) {
  const size_t n = mbedtls_mpi_size(src);
  // Zero has a size of 0 bytes, so it is given one byte and passed on as a single 00. Other values
  // take their exact length; 65537 becomes 01 00 01.
  std::vector<unsigned char> buf(n == 0 ? 1 : n);
  if (mbedtls_mpi_write_binary(src, buf.data(), buf.size()) != 0) return PS_ARG_FAIL;
  int32_t rc = pstm_init_for_read_unsigned_bin(pool, dst, buf.size());
  if (rc == PS_SUCCESS) rc = pstm_read_unsigned_bin(dst, buf.data(), static_cast<int32_t>(buf.size()));
  // Private key parts pass through this buffer, so it is wiped before the vector gives its memory
  // back, using a call the compiler may not drop.
  mbedtls_platform_zeroize(buf.data(), buf.size());
  return rc == PS_SUCCESS ? PS_SUCCESS : PS_ARG_FAIL;
}

}  // namespace

// Generates a key inside a local mbedTLS context, exports its eight numbers and copies them into
// the caller's record. Random bits come from a CTR-DRBG seeded for this call alone. The record is
// not touched until generation and both exports have succeeded, and it is cleared if a copy fails.
int32_t psRsaGenerateKeyPair(psPool_t *pool, psRsaKey_t *key, int32_t bits, int32_t e, psRandomFn) {
  if (bits < 128 || e < 3 || key == nullptr) return PS_ARG_FAIL;
  // The generator needs an even bit count, and with an even exponent its
  // prime search would never end; moduli past its limit fail inside.
  if ((bits & 1) || (e & 1) == 0 || bits > MBEDTLS_MPI_MAX_BITS) return PS_ARG_FAIL;
  mbedtls_rsa_context rsa;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_entropy_init(&entropy);
  // Forgets the sources that the init call registered, so it must stand after that call and before
  // the source is added below.
  entropy.source_count = 0;  // the hardware source only
  mbedtls_mpi N, E, D, P, Q, DP, DQ, QP;
  mbedtls_mpi *all[] = {&N, &E, &D, &P, &Q, &DP, &DQ, &QP};
  // All numbers and contexts are initialized before the first step that can fail, so the cleanup
  // at the end is valid on every path.
  for (mbedtls_mpi *m : all) mbedtls_mpi_init(m);

  int32_t result = PS_ARG_FAIL;
  // The order matters: the source feeds the seed, the seeded generator feeds key generation, and
  // the exports read the finished key. The first failure skips the rest and leaves PS_ARG_FAIL in
  // place.
  if (mbedtls_entropy_add_source(&entropy, default_entropy_source, nullptr, 32, MBEDTLS_ENTROPY_SOURCE_STRONG) == 0 &&
      mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
      mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &drbg, static_cast<unsigned>(bits), e) == 0 &&
      mbedtls_rsa_export(&rsa, &N, &P, &Q, &D, &E) == 0 && mbedtls_rsa_export_crt(&rsa, &DP, &DQ, &QP) == 0) {
    psRsaInitKey(pool, key);
    const struct {
      const mbedtls_mpi *src;
      pstm_int *dst;
    } copies[] = {{&N, &key->N}, {&E, &key->e}, {&D, &key->d}, {&P, &key->p},
                  {&Q, &key->q}, {&DP, &key->dP}, {&DQ, &key->dQ}, {&QP, &key->qP}};
    result = PS_SUCCESS;
    for (const auto &c : copies) {
      if (copy_mpi(c.src, c.dst, pool) != PS_SUCCESS) result = PS_ARG_FAIL;
    }
    if (result == PS_SUCCESS) {
      key->pool = pool;
      key->optimized = 0;
      // Modulus length in bytes, rounded up; 2048 bits give 256.
      key->size = static_cast<uint32_t>((mbedtls_mpi_bitlen(&N) + 7) / 8);
    } else {
      psRsaClearKey(key);
    }
  }
  for (mbedtls_mpi *m : all) mbedtls_mpi_free(m);
  mbedtls_rsa_free(&rsa);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return result;
}
