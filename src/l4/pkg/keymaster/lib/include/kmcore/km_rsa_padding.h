/* Digests selected by output size, MGF1, DigestInfo identifiers and the
 * PKCS #1 signature and encryption schemes over the raw RSA function. */
#ifndef KMCORE_KM_RSA_PADDING_H
#define KMCORE_KM_RSA_PADDING_H

#include <stdint.h>

#include "crypto_primitives/ps_digest.h"
#include "crypto_primitives/ps_rsa.h"
#include "kmcore/km_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares RSA signature and encryption schemes built on digests that are picked by output size in
   bytes. A keymaster digest value is first turned into such a size, and one hashing run then
   passes the same size and context through starts, update and finish in that order. The schemes
   work on crypto-layer key objects, not on byte-string key records, and take one of the two modes
   below. */
#define KM_RSA_MODE_PUBLIC 1
#define KM_RSA_MODE_PRIVATE 2

/* 1 for the sizes 16, 20, 28, 32, 48 and 64, else 0. */
int keymaster_md_valid(uint32_t size);
void keymaster_md_starts(uint32_t size, psDigestContext_t *context);
void keymaster_md_update(uint32_t size, psDigestContext_t *context, const unsigned char *data, uint32_t length);
/* The output needs room for the whole digest, so 32 bytes when size is 32. */
void keymaster_md_finish(uint32_t size, psDigestContext_t *context, unsigned char *output);
/* Digest size of a digest enumeration value 1-6, 0 for none or another. */
uint32_t keymaster_md_size_of(uint32_t digest);

/* MGF1 hashes the seed with a block counter and XORs the stream over data in place, so the same
   call masks and unmasks. With a 20-byte digest, 107 bytes take six blocks, the last cut to 7
   bytes. */
void keymaster_mgf_mask(unsigned char *data, uint32_t length, const unsigned char *seed, uint32_t seed_length,
                        uint32_t size, psDigestContext_t *context);
int keymaster_oid_get_oid_by_md(uint32_t size, const unsigned char **oid, uint32_t *oid_length);
int keymaster_oid_check_oid_by_md(uint32_t size, const unsigned char *bytes, uint32_t length);

/* The raw function adds no padding, and the input read as a big-endian number must be below the
   modulus. */
int keymaster_rsa_public(const psRsaKey_t *key, const unsigned char *input, uint32_t length, unsigned char *output,
                         uint32_t *output_length);
int keymaster_rsa_private(const psRsaKey_t *key, const unsigned char *input, uint32_t length, unsigned char *output,
                          uint32_t *output_length);

/* Outputs of sign and encrypt hold key->size bytes. */
int keymaster_rsa_rsassa_pkcs1_v15_sign(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *hash,
                                        uint32_t hash_length, unsigned char *output, void *rng);
int keymaster_rsa_rsassa_pkcs1_v15_verify(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *hash,
                                          uint32_t hash_length, const unsigned char *signature, void *rng);
/* This padding costs at least 11 bytes, so a 256-byte key takes at most 245 message bytes. */
int keymaster_rsa_rsaes_pkcs1_v15_encrypt(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *message,
                                          uint32_t length, unsigned char *output, void *rng);
int keymaster_rsa_rsaes_pkcs1_v15_decrypt(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *input,
                                          uint32_t input_length, unsigned char *output, uint32_t *output_length,
                                          void *rng);
/* Digest and salt plus 2 bytes must fit the encoded block: a 64-byte digest with a 64-byte salt
   needs 130, too many for a 128-byte key. */
int keymaster_rsa_rsassa_pss_sign(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *hash,
                                  uint32_t hash_length, const unsigned char *salt, uint32_t salt_length,
                                  unsigned char *output, void *rng);
int keymaster_rsa_rsassa_pss_verify(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *hash,
                                    uint32_t hash_length, const unsigned char *salt, uint32_t salt_length,
                                    const unsigned char *signature, void *rng);
/* The limit is the key size less two digests and 2 bytes: 214 message bytes for a 256-byte key
   with a 20-byte digest. */
int keymaster_rsa_rsaes_oaep_encrypt(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *message,
                                     uint32_t length, const unsigned char *label, uint32_t label_length,
                                     unsigned char *output, void *rng);
/* The label must equal the one used to encrypt, because its hash is part of the padded block. */
int keymaster_rsa_rsaes_oaep_decrypt(const psRsaKey_t *key, uint32_t md, int mode, const unsigned char *input,
                                     uint32_t input_length, const unsigned char *label, uint32_t label_length,
                                     unsigned char *output, uint32_t *output_length, void *rng);

#ifdef __cplusplus
}
#endif

#endif
