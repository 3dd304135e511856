// Release of key records filled by the blob readers.
#include "kmcore/km_keyrec.h"

#include <cstdlib>

#include <openssl/crypto.h>

namespace {
// Wipes and frees the byte fields of RSA and ECC key records and resets pointer and length, so a
// second release does nothing; the length must still cover the allocation, because it decides how
// much is wiped.
void release(uint8_t *&p, uint32_t &n) {
  if (p != nullptr) {
    OPENSSL_cleanse(p, n);
    free(p);
  }
  p = nullptr;
  n = 0;
}
}  // namespace

extern "C" void keymaster_rsa_key_release(rsa_key *key) {
  if (key == nullptr) return;
  release(key->modulus, key->modulus_length);
  release(key->public_exponent, key->public_exponent_length);
  release(key->private_exponent, key->private_exponent_length);
}

extern "C" int keymaster_ecc_keyfree(keymaster_ecc_key *key) {
  if (key == nullptr) return 0;
  release(key->X.data, key->X.length);
  release(key->Y.data, key->Y.length);
  release(key->K.data, key->K.length);
  key->curve = 0;
  return 0;
}
