// verify_tee and its helpers: the RPMB layout of each program's
// certificates and counter, the certificate chain and the image signature.
#include "image_verify.h"

#include <cstring>

#include "crypto_primitives/ps_digest.h"
#include "crypto_primitives/ps_rsa.h"
#include "crypto_primitives/ps_x509.h"
#include "keylib/sst_key.h"
#include "matrix_s/default_drbg.h"
#include "nand_log.h"
#include "rpmb_client.h"

namespace {

constexpr uint32_t kBlock = L1_BLOCK_SIZE;
// A fixed ASN.1 header of 19 bytes and the 32-byte hash make 51.
constexpr uint32_t kDigestInfoLen = 51; // SHA-256 DigestInfo
constexpr uint32_t kDigestLen = 32;

// One program's place in RPMB. Each length block is followed directly by its certificate: for
// tee_01 the root length is in 512, the root in 513 to 521 at most, the signing length in 522, the
// signing certificate in 523 to 531 and the counter in 532. A tenth certificate block would run
// into the next field.
struct cert_row {
  const char *name;
  uint32_t root_len, root, sign_len, sign, counter;
};

// Blocks of the level-1 space "l1_system".
constexpr cert_row kCertRows[] = {
    {"tee_01", 512, 513, 522, 523, 532},  {"tee_02", 640, 641, 650, 651, 660},
    {"tee_03", 768, 769, 778, 779, 788},  {"tee_04", 896, 897, 906, 907, 916},
    {"tee_05", 1024, 1025, 1034, 1035, 1044},
};
// The counter column is 0 because no lookup hands out a backup counter: find_counter_offset
// searches kCertRows alone.
constexpr cert_row kBakCertRows[] = {
    {"tee_01", 20, 21, 30, 31, 0},   {"tee_02", 40, 41, 50, 51, 0},   {"tee_03", 60, 61, 70, 71, 0},
    {"tee_04", 80, 81, 90, 91, 0},   {"tee_05", 100, 101, 110, 111, 0},
};

// Gives a pointer into the constant table, or null for a null or an unlisted name, so callers test
// one result for both cases.
template <size_t N> const cert_row *find_row(const cert_row (&rows)[N], const char *name) {
  if (name == nullptr)
    return nullptr;
  for (const cert_row &r : rows)
    if (std::strcmp(r.name, name) == 0)
      return &r;
  return nullptr;
}

// The four certificate blocks of a name from one of the tables: 0, or -1
// (and zeros) for a name without certificates.
template <size_t N>
int cert_blocks(const cert_row (&rows)[N], const char *name, uint32_t *root_len_block, uint32_t *root_block,
                uint32_t *sign_len_block, uint32_t *sign_block) {
  // The outputs are written before a miss is reported, so a caller that ignores the -1 holds zeros
  // and no leftover block numbers.
  const cert_row *r = find_row(rows, name);
  *root_len_block = r ? r->root_len : 0;
  *root_block = r ? r->root : 0;
  *sign_len_block = r ? r->sign_len : 0;
  *sign_block = r ? r->sign : 0;
  if (r == nullptr) {
    // log_error is called directly because NAND_LOGE would print cert_blocks as the function; the
    // table's address tells which public lookup was asked.
    log_error("[%s:%d/%s]There is no cert offset for %s \n", NAND_UNIT, __LINE__,
              &rows == &kCertRows ? "find_cert_offset" : "find_bak_cert_offset", name ? name : "(null)");
    return -1;
  }
  return 0;
}

// Builds the word byte by byte, so the host's byte order and the pointer's alignment don't matter:
// 01 02 00 00 gives 513. The casts come before the shifts because a byte of 0x80 or more shifted
// by 24 doesn't fit a signed int.
uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The names verified against the key library's built-in key.
bool uses_builtin_key(const char *name) {
  // tee_02 and tee_05 have rows in kCertRows too, but verify_tee asks here first and so doesn't
  // use them. The name must not be null.
  return std::strcmp(name, "tee_05") == 0 || std::strcmp(name, "tee_02") == 0 || std::strcmp(name, "tee_00") == 0;
}

// Feeds both pieces to one running context, which gives the digest of the two laid end to end
// without joining them in memory. A null or empty second piece is left out.
int image_digest(const unsigned char *first, uint32_t first_len, const unsigned char *second, uint32_t second_len,
                 unsigned char (&digest)[kDigestLen]) {
  psSha256_t ctx;
  if (psSha256Init(&ctx) != 0 || psSha256Update(&ctx, first, first_len) != 0)
    return -1;
  if (second != nullptr && second_len != 0 && psSha256Update(&ctx, second, second_len) != 0)
    return -1;
  // Success of the final call is a return of 32, the digest length, and not 0 as for the calls
  // above.
  return psSha256Final(&ctx, digest) == static_cast<int32_t>(kDigestLen) ? 0 : -1;
}

// A public key from a big-endian modulus and exponent.
int builtin_rsa_key(const unsigned char *key, psRsaKey_t *rsa) {
  // On 0 the caller owns the filled key and must clear it with psRsaClearKey; on -1 the caller
  // must not use it.
  if (psRsaInitKey(nullptr, rsa) != 0)
    return -1;
  // Bytes 0 to 255 of the buffer are the modulus and 256 to 259 the exponent. Each number is given
  // its size before it is read, and the first failure ends the chain.
  if (pstm_init_for_read_unsigned_bin(nullptr, &rsa->N, 256) != 0 || pstm_read_unsigned_bin(&rsa->N, key, 256) != 0 ||
      pstm_init_for_read_unsigned_bin(nullptr, &rsa->e, 4) != 0 || pstm_read_unsigned_bin(&rsa->e, key + 256, 4) != 0) {
    psRsaClearKey(rsa);
    return -1;
  }
  rsa->size = 256;
  return 0;
}

// Reads a certificate: its length block, then up to nine blocks. The
// length is checked before it is rounded up to blocks, so no length word
// can wrap the count.
int read_cert(uint32_t len_block, uint32_t first_block, unsigned char *cert, uint32_t *cert_len, bool root) {
  unsigned char block[kBlock];
  if (rpmb_read_block(len_block, block) != 0) {
    if (root)
      NAND_LOGE("[%s:%d/%s]call rpmb_read_block failed(root certificate length)!\n");
    else
      NAND_LOGE("[%s:%d/%s]call rpmb_read_block failed(sign certificate length)!\n");
    return -1;
  }
  const uint32_t len = le32(block);
  // Without this bound a length of 0xFFFFFF01 plus 255 would wrap to 0, so no block would be read
  // while the huge length was still reported to the caller.
  if (len > VERIFY_CERT_MAX_LEN) {
    if (root)
      NAND_LOGE("[%s:%d/%s]read certificate length failed(root certificate)!\n");
    else
      NAND_LOGE("[%s:%d/%s]read certificate length failed(sign certificate)!\n");
    return -1;
  }
  // Rounds up: 300 bytes take 2 blocks and the largest length, 2304, takes 9. Whole blocks are
  // copied, so the caller's buffer needs room for the rounded length, which VERIFY_CERT_MAX_LEN
  // covers exactly.
  const uint32_t blocks = (len + kBlock - 1) / kBlock;
  for (uint32_t i = 0; i < blocks; ++i) {
    if (rpmb_read_block(first_block + i, cert + i * kBlock) != 0) {
      if (root)
        NAND_LOGE("[%s:%d/%s]call rpmb_read_block failed(root certificate)!\n");
      else
        NAND_LOGE("[%s:%d/%s]call rpmb_read_block failed(sign certificate)!\n");
      return -1;
    }
  }
  *cert_len = len;
  return 0;
}

} // namespace

namespace {

// Parses both certificates and validates the signing one against the root.
int verify_cert(const unsigned char *root_der, uint32_t root_len, const unsigned char *sign_der, uint32_t sign_len) {
  psCryptoOpen("YYNNNNN");
  const int mode = sst_get_verify_mode_value(255);
  psX509Cert_t *root = nullptr, *sign = nullptr;
  // Stays -1 unless the conditions below run through to the last branch; the first step that fails
  // logs its own reason and skips the rest.
  int result = -1;
  int32_t rc = psX509ParseCert(nullptr, root_der, root_len, &root, 0);
  if (rc < 0) {
    NAND_LOGE("[%s:%d/%s]X509ParseCert failed(root): %d\n", static_cast<int>(rc));
  } else if (mode == 0 && root->authFailFlags != 0) {
    NAND_LOGE("[%s:%d/%s]Wrong root Cert err = %d\n", static_cast<int>(root->authFailFlags));
  } else if ((rc = psX509ParseCert(nullptr, sign_der, sign_len, &sign, 0)) < 0) {
    NAND_LOGE("[%s:%d/%s]psX509ParseCert failed(sign): %d\n", static_cast<int>(rc));
  } else if (mode == 0 && sign->authFailFlags != 0) {
    NAND_LOGE("[%s:%d/%s]Wrong sign Cert err = %d\n", static_cast<int>(sign->authFailFlags));
  } else if ((rc = psX509ValidateChain(nullptr, sign, root)) != 0) {
    NAND_LOGE("[%s:%d/%s]Validate Certification failed! err = %d\n", static_cast<int>(rc));
  } else {
    result = 0;
  }
  if (result != 0)
    NAND_LOGE("[%s:%d/%s]verify sign certificate failed!\n");
  // Every branch above falls through to here, so neither parsed certificate outlives the call.
  psX509FreeCert(sign);
  psX509FreeCert(root);
  return result;
}

} // namespace

extern "C" {

// Recovers the DigestInfo from the signature with the public key and compares it with a fresh
// digest of the two pieces. The kinds differ only in where the RSA key comes from; the comparison
// at the end is shared.
int verify_sign(const unsigned char *key, uint32_t key_len, const unsigned char *first, uint32_t first_len,
                const unsigned char *second, uint32_t second_len, const unsigned char *signature, int kind) {
  if (key == nullptr || first == nullptr || signature == nullptr) {
    NAND_LOGE("[%s:%d/%s]verify_sign wrong params!\n");
    return -1;
  }
  (void)sst_get_verify_mode_value(255); // asked for, as the key library expects; not used here
  unsigned char digest[kDigestLen];
  if (image_digest(first, first_len, second, second_len, digest) != 0)
    return -1;
  unsigned char info[VERIFY_SIG_LEN];
  int32_t got = -1;
  psX509Cert_t *cert = nullptr;
  if (kind == VERIFY_KIND_CERT) {
    const int32_t rc = psX509ParseCert(nullptr, key, key_len, &cert, 0);
    // The key type is looked at only after a successful parse. A certificate with another kind of
    // key is refused here because the RSA member is used below.
    if (rc < 0 || cert->publicKey.type != PS_RSA) {
      NAND_LOGE("[%s:%d/%s]psX509ParseCert failed(sign): %d\n", static_cast<int>(rc < 0 ? rc : PS_UNSUPPORTED_FAIL));
      psX509FreeCert(cert);
      return -1;
    }
    got = psRsaDecryptPub(nullptr, &cert->publicKey.key.rsa, signature, VERIFY_SIG_LEN, info, sizeof info, nullptr);
  } else {
    psRsaKey_t rsa;
    // The length is tested first because builtin_rsa_key reads 260 bytes without asking how many
    // there are.
    if (key_len != VERIFY_BUILTIN_KEY_LEN || builtin_rsa_key(key, &rsa) != 0) {
      NAND_LOGE("[%s:%d/%s]psRsaDecryptPub failed: %d\n", -1);
      return -1;
    }
    got = psRsaDecryptPub(nullptr, &rsa, signature, VERIFY_SIG_LEN, info, sizeof info, nullptr);
    psRsaClearKey(&rsa);
  }
  int result = -1;
  if (got < 0) {
    NAND_LOGE("[%s:%d/%s]psRsaDecryptPub failed: %d\n", static_cast<int>(got));
  } else {
    // The length must be exactly 51 before the compare: with a shorter result, the compare would
    // read bytes of info that the decryption did not fill.
    const int32_t rc = static_cast<uint32_t>(got) == kDigestInfoLen
                           ? x509ConfirmSignature(digest, kDigestLen, info, kDigestInfoLen)
                           : PS_FAILURE;
    if (rc != 0)
      NAND_LOGE("[%s:%d/%s]x509ConfirmSignature failed: %d\n", static_cast<int>(rc));
    else
      result = 0;
  }
  psX509FreeCert(cert);
  return result;
}

int find_cert_offset(const char *name, uint32_t *root_len_block, uint32_t *root_block, uint32_t *sign_len_block,
                     uint32_t *sign_block) {
  return cert_blocks(kCertRows, name, root_len_block, root_block, sign_len_block, sign_block);
}

int find_bak_cert_offset(const char *name, uint32_t *root_len_block, uint32_t *root_block, uint32_t *sign_len_block,
                         uint32_t *sign_block) {
  return cert_blocks(kBakCertRows, name, root_len_block, root_block, sign_len_block, sign_block);
}

// Block numbers in the table go up to 1044, so they fit an int and leave the negative values free
// for failure.
int find_counter_offset(const char *name) {
  const cert_row *r = find_row(kCertRows, name);
  if (r == nullptr) {
    NAND_LOGE("[%s:%d/%s]There is no cert offset for %s \n", name ? name : "(null)");
    return -1;
  }
  return static_cast<int>(r->counter);
}

int write_counter_rpmb(const char *name, uint32_t counter) {
  log_info(">>>>>>>>>>>>>>>>>>>>>>> write_counter_rpmb:");
  const int block = find_counter_offset(name);
  if (block < 0)
    return -1;
  // Starts as zeros so that the 252 bytes after the counter are defined when the whole block is
  // written. The counter goes in low byte first, the order le32 reads.
  unsigned char data[kBlock] = {};
  data[0] = static_cast<unsigned char>(counter);
  data[1] = static_cast<unsigned char>(counter >> 8);
  data[2] = static_cast<unsigned char>(counter >> 16);
  data[3] = static_cast<unsigned char>(counter >> 24);
  return rpmb_write_block(static_cast<uint32_t>(block), data);
}

// Takes one of two routes by name. Built-in-key names need just the signature check; the others
// need both certificates from RPMB, a valid chain, a valid signature and a counter that is not
// below the stored one. An accepted image on the second route also updates the stored counter.
int verify_tee(const char *name, const unsigned char *first, uint32_t first_len, const unsigned char *second,
               uint32_t second_len, const unsigned char *signature) {
  // The counter byte leads the second piece: without it there is nothing
  // to hold the rollback check against.
  if (name == nullptr || first == nullptr || signature == nullptr || second == nullptr || second_len < 1) {
    NAND_LOGE("[%s:%d/%s]>> verify_tee wrong params!\n");
    return -1;
  }
  if (uses_builtin_key(name)) {
    unsigned char key[VERIFY_BUILTIN_KEY_LEN];
    int rc = sst_get_key(SST_KEY_IMAGE_N, key, 256);
    if (rc != 0) {
      NAND_LOGE("[%s:%d/%s]call sst_get_key to get rsa-n failed. %d\n", rc);
      return -1;
    }
    // The exponent goes right behind the modulus, the layout builtin_rsa_key expects.
    rc = sst_get_key(SST_KEY_IMAGE_E, key + 256, 4);
    if (rc != 0) {
      NAND_LOGE("[%s:%d/%s]call sst_get_key to get rsa-e failed. %d\n", rc);
      return -1;
    }
    rc = verify_sign(key, sizeof key, first, first_len, second, second_len, signature, VERIFY_KIND_BUILTIN);
    if (rc != 0) {
      NAND_LOGE("[%s:%d/%s]call verify_sign to verify FP-SERVER failed. %d\n", rc);
      return -1;
    }
    return 0;
  }
  uint32_t root_len_block = 0, root_block = 0, sign_len_block = 0, sign_block = 0;
  // Both lookups come before rpmb_open, so a name without blocks is refused without touching the
  // RPMB client.
  if (find_cert_offset(name, &root_len_block, &root_block, &sign_len_block, &sign_block) != 0)
    return -1;
  const int counter_block = find_counter_offset(name);
  if (counter_block < 0)
    return -1;
  if (rpmb_open() != 0) {
    NAND_LOGE("[%s:%d/%s]call rpmb_open failed!\n");
    // The client is closed after a failed open as well, which keeps opens and closes paired on
    // every path.
    rpmb_close();
    return -1;
  }
  int result = -1;
  unsigned char block[kBlock];
  // Static storage keeps these 4608 bytes off the stack, but makes them common to all calls: two
  // calls must not run at the same time.
  static unsigned char root_der[VERIFY_CERT_MAX_LEN];
  static unsigned char sign_der[VERIFY_CERT_MAX_LEN];
  uint32_t root_len = 0, sign_len = 0;
  if (rpmb_read_block(static_cast<uint32_t>(counter_block), block) != 0) {
    NAND_LOGE("[%s:%d/%s]call rpmb_read_block failed(counter)!\n");
  } else if (read_cert(root_len_block, root_block, root_der, &root_len, true) == 0 &&
             read_cert(sign_len_block, sign_block, sign_der, &sign_len, false) == 0) {
    const uint32_t stored = le32(block);
    // The image's counter is one byte, 0 to 255, while the stored one is a full 32-bit word.
    const uint32_t image = second[0];
    // The order matters: the chain vouches for the signing certificate, that certificate for the
    // image, and the signature for the counter byte. Moving the counter update ahead of these
    // checks would let an unsigned image raise the stored value.
    if (verify_cert(root_der, root_len, sign_der, sign_len) != 0) {
      // logged by verify_cert
    } else if (verify_sign(sign_der, sign_len, first, first_len, second, second_len, signature, VERIFY_KIND_CERT) !=
               0) {
      NAND_LOGE("[%s:%d/%s]call verify_sign failed!\n");
    } else {
      log_info("=====rpmb-counter=%d===image-counter=%d=\n", static_cast<int>(stored), static_cast<int>(image));
      // With 5 stored, an image with 4 is refused, one with 5 passes and writes 5 again, and one
      // with 9 raises the block to 9.
      if (stored > image) {
        NAND_LOGE("[%s:%d/%s]image is an old one!\n");
      } else if (write_counter_rpmb(name, image) != 0) {
        // An image whose counter cannot be recorded could be rolled back.
        NAND_LOGE("[%s:%d/%s]call rpmb_write_block failed(counter)!\n");
      } else {
        result = 0;
      }
    }
  }
  // Reached by success and failure alike once the client is open, so no certificate bytes stay in
  // the static buffers between calls.
  std::memset(root_der, 0, sizeof root_der);
  std::memset(sign_der, 0, sizeof sign_der);
  rpmb_close();
  return result;
}

} // extern "C"
