// The link to the keymaster: one tciMessage_t per request, whose result
// word is checked before its answer is taken.
#include "gatekeeper/km_link.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "gatekeeper/gk_bytes.h"
#include "gatekeeper/gk_platform.h"

namespace gatekeeper {

namespace {
// Only selects word +8 of a signature request.
uint8_t g_enrolling = 0;
}  // namespace

void gk_link_set_enrolling(bool enrolling) { g_enrolling = enrolling ? 1 : 0; }

int vesk_gatekeeper_communicate_with_keymaster(km_link_request *request) {
  if (request == nullptr) return -1;
  const bool sign = request->purpose == KM_LINK_SIGN_PASSWORD;
  if (!sign && request->purpose != KM_LINK_AUTH_TOKEN) {
    GK_LOG("It's neither a sign password purpose nor a generate authtoken purpose, please check!\n");
    return -1;
  }
  if (sign && (request->password_length > GK_MAX_PASSWORD_LENGTH ||
               (request->password_length != 0 && request->password == nullptr)))
    return -1;
  const uint32_t size = KM_TCI_HEADER + (sign ? request->password_length : 0);
  auto *message = static_cast<uint8_t *>(calloc(1, size));
  if (message == nullptr) {
    GK_LOG("unable to malloc tciMessage!\n");
    return -1;
  }
  const uint32_t block_size = sign ? KM_SIGN_BLOCK_SIZE : KM_TOKEN_BLOCK_SIZE;
  put_u32le(message, sign ? KM_COMMAND_SIGN_PASSWORD : KM_COMMAND_AUTH_TOKEN);
  if (sign) put_u32le(message + KM_MSG_FLAG_OFFSET, g_enrolling);
  memcpy(message + KM_MSG_BLOCK_OFFSET, request->block, block_size);
  if (sign && request->password_length != 0)
    memcpy(message + KM_TCI_HEADER, request->password, request->password_length);

  int rc = gk_keymaster_transport(message, size);
  int32_t result = static_cast<int32_t>(get_u32le(message + KM_MSG_RESULT_OFFSET));
  if (rc < 0) {
    rc = -1;
  } else if (result != 0) {
    // A keymaster that answers with an error has written no signature or MAC.
    GK_LOG("keymaster command %u failed. Error:%d\n", sign ? KM_COMMAND_SIGN_PASSWORD : KM_COMMAND_AUTH_TOKEN,
           result);
    rc = -1;
  } else {
    memcpy(request->block, message + KM_MSG_BLOCK_OFFSET, block_size);
    rc = 0;
  }
  OPENSSL_cleanse(message, size);
  free(message);
  return rc;
}

}  // namespace gatekeeper
