// The record digest's key: HMAC-SHA256 of a purpose label under the
// hardware unique key, so the normal world, which stores the file, cannot
// forge a record with a valid digest. The key is fetched once per process.
#include <cstring>

#include <openssl/crypto.h>

#include "crypto_primitives/ps_digest.h"
#include "gatekeeper/failure_record.h"
#include "gatekeeper/gk_platform.h"

namespace gatekeeper {

namespace {

constexpr const char *kStorageSpace = "sst_client";
constexpr const char kPurpose[] = "gatekeeper failure-record digest";

struct cached_key {
  bool ready = false;
  uint8_t key[32] = {};
};
cached_key g_key;

}  // namespace

int gk_record_digest_key(uint8_t key[32]) {
  if (!g_key.ready) {
    uint32_t device = 0;
    int32_t handle = 0;
    if (Sst_Open(kStorageSpace, &device, &handle) != 0) {
      GK_LOG("Sst_Open(%s) failed\n", kStorageSpace);
      return -1;
    }
    uint8_t huk[32];
    int rc = sst_get_huk(handle, huk, sizeof(huk));
    Sst_Close(device, handle);
    if (rc != 0) {
      GK_LOG("sst_get_huk failed %d\n", rc);
      OPENSSL_cleanse(huk, sizeof(huk));
      return -1;
    }
    int32_t n = psHmacSha2(huk, sizeof(huk), reinterpret_cast<const unsigned char *>(kPurpose),
                           sizeof(kPurpose) - 1, g_key.key, sizeof(g_key.key));
    OPENSSL_cleanse(huk, sizeof(huk));
    if (n != 32) return -1;
    g_key.ready = true;
  }
  memcpy(key, g_key.key, sizeof(g_key.key));
  return 0;
}

void gk_record_forget_key() {
  OPENSSL_cleanse(g_key.key, sizeof(g_key.key));
  g_key.ready = false;
}

}  // namespace gatekeeper
