// Keys as HMAC-SHA256(secret, "sst-key" || number || block) blocks, so each
// key number is independent of the others and stable for one device secret.
#include "keylib/sst_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string device_secret() {
  const char *s = std::getenv(SST_KEY_SECRET_ENV);
  return s != nullptr && *s != '\0' ? std::string(s) : std::string(SST_KEY_DEFAULT_SECRET);
}

uint32_t max_length(uint32_t number) {
  if (number == SST_KEY_RPMB)
    return 32;
  if (number >= SST_KEY_SPACE_FIRST && number <= SST_KEY_SPACE_LAST)
    return 128;
  if (number == SST_KEY_HWID)
    return 8;
  return 0;
}

} // namespace

extern "C" int sst_get_key(uint32_t number, unsigned char *buffer, uint32_t length) {
  const uint32_t limit = max_length(number);
  if (limit == 0)
    return SST_KEY_STATUS_UNKNOWN;
  if (buffer == nullptr || length == 0 || length > limit)
    return SST_KEY_STATUS_BAD_ARG;
  const std::string secret = device_secret();
  uint32_t done = 0;
  for (uint8_t block = 0; done < length; ++block) {
    const unsigned char msg[9] = {'s', 'k', 'e', 'y', static_cast<unsigned char>(number >> 24),
                                  static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 8),
                                  static_cast<unsigned char>(number), block};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, out, &out_len) ==
        nullptr)
      return SST_KEY_STATUS_BAD_ARG;
    const uint32_t take = length - done < out_len ? length - done : out_len;
    std::memcpy(buffer + done, out, take);
    done += take;
  }
  return 0;
}

extern "C" int sst_get_verify_mode_value(uint32_t which) { return which == 255 ? 0 : -1; }
