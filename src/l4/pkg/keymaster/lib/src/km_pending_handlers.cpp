// Commands whose handlers are not part of this build yet: each answers
// KM_ERROR_UNIMPLEMENTED so that no client mistakes it for a success. A
// handler moves out of this file when its module is built.
#include "kmcore/km_defs.h"
#include "kmcore/km_handlers.h"
#include "kmcore/km_message.h"
#include "kmcore/km_platform.h"

namespace {
void not_available(void *message, const char *name) {
  KM_LOG("keymaster %s is not available\n", name);
  keymaster_return_error(message, KM_ERROR_UNIMPLEMENTED);
}
}  // namespace

#define KM_PENDING(fn) \
  extern "C" void fn(void *message) { not_available(message, #fn); }

KM_PENDING(keymaster_generate_key)
KM_PENDING(keymaster_get_support_algo)
KM_PENDING(keymaster_get_support_block_mode)
KM_PENDING(keymaster_get_support_padding)
KM_PENDING(keymaster_get_support_digests)
KM_PENDING(keymaster_get_support_import_format)
KM_PENDING(keymaster_get_support_export_format)
KM_PENDING(keymaster_get_key_characteristics)
KM_PENDING(keymaster_import_key)
KM_PENDING(keymaster_export_key)
KM_PENDING(keymaster_delete_key)
KM_PENDING(keymaster_begin)
KM_PENDING(keymaster_update)
KM_PENDING(keymaster_finish)

// RSA primitives of the RSA engine, not in this build yet.
#include "kmcore/km_rsa.h"

extern "C" int keymaster_rsa_pub_encrypt(const rsa_key *, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t,
                                         uint32_t) {
  return KM_ERROR_UNIMPLEMENTED;
}
extern "C" int keymaster_rsa_pri_decrypt(const rsa_key *, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t,
                                         uint32_t) {
  return KM_ERROR_UNIMPLEMENTED;
}
extern "C" int keymaster_rsa_pri_sign(const rsa_key *, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t,
                                      uint32_t) {
  return KM_ERROR_UNIMPLEMENTED;
}
extern "C" int keymaster_rsa_pub_verify(const rsa_key *, const uint8_t *, uint32_t, const uint8_t *, uint32_t *,
                                        uint32_t, uint32_t) {
  return KM_ERROR_UNIMPLEMENTED;
}
