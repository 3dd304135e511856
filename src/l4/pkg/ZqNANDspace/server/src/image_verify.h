/* Verification of a signed program image: against the key library's
 * built-in key for some names, for the others against a signing
 * certificate that chains to a root certificate, both kept in RPMB with
 * the program's anti-rollback counter. */
#ifndef ZQNAND_IMAGE_VERIFY_H
#define ZQNAND_IMAGE_VERIFY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VERIFY_SIG_LEN = 256,        /* RSA-2048 PKCS #1 v1.5 signature */
  VERIFY_BUILTIN_KEY_LEN = 260, /* modulus (256) then exponent (4) */
  VERIFY_CERT_MAX_BLOCKS = 9,
  VERIFY_CERT_MAX_LEN = VERIFY_CERT_MAX_BLOCKS * 256,
  VERIFY_KIND_CERT = 0,
  VERIFY_KIND_BUILTIN = 1
};

/* 0 = accepted, -1 = refused. `second` starts with the image's rollback
 * counter byte and must hold at least that byte. */
int verify_tee(const char *name, const unsigned char *first, uint32_t first_len, const unsigned char *second,
               uint32_t second_len, const unsigned char *signature);
/* kind VERIFY_KIND_CERT: `key` is a DER certificate; VERIFY_KIND_BUILTIN: the
 * 260-byte built-in key buffer. 0 or -1. */
int verify_sign(const unsigned char *key, uint32_t key_len, const unsigned char *first, uint32_t first_len,
                const unsigned char *second, uint32_t second_len, const unsigned char *signature, int kind);
/* RPMB block numbers of a name: root length, root, signing length, signing
 * certificate. 0, or -1 (and zeros) for a name without certificates. */
int find_cert_offset(const char *name, uint32_t *root_len_block, uint32_t *root_block, uint32_t *sign_len_block,
                     uint32_t *sign_block);
/* The backup positions of the same blocks; nothing reads them. */
int find_bak_cert_offset(const char *name, uint32_t *root_len_block, uint32_t *root_block, uint32_t *sign_len_block,
                         uint32_t *sign_block);
/* The counter block of a name, or -1. */
int find_counter_offset(const char *name);
/* Writes the counter block (counter, then zeros) through the open RPMB
 * client: the write's result. */
int write_counter_rpmb(const char *name, uint32_t counter);

#ifdef __cplusplus
}
#endif

#endif
