// Keys as HMAC-SHA256(secret, "sst-key" || number || block) blocks, so each
// key number is independent of the others and stable for one device secret.
#include "keylib/sst_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// False when a secret file is named but cannot be read: no key is better
// than keys under the wrong secret.
bool device_secret(std::string &out) {
  // An empty variable counts as unset, here and for the file name below.
  if (const char *s = std::getenv(SST_KEY_SECRET_ENV); s != nullptr && *s != '\0') {
    out = s;
    return true;
  }
  if (const char *path = std::getenv(SST_KEY_SECRET_FILE_ENV); path != nullptr && *path != '\0') {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open sets the stream's fail bit, so neither test holds. An empty file is refused as
    // well.
    return in.good() || in.eof() ? !out.empty() : false;
  }
  out = SST_KEY_DEFAULT_SECRET;
  return true;
}

// Largest length allowed for a key number; 0 marks an unknown one, such as 9 or 10.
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
  // The number is checked before the buffer, so an unknown number gives UNKNOWN even with a null
  // buffer.
  if (limit == 0)
    return SST_KEY_STATUS_UNKNOWN;
  if (buffer == nullptr || length == 0 || length > limit)
    return SST_KEY_STATUS_BAD_ARG;
  std::string secret;
  if (!device_secret(secret))
    return SST_KEY_STATUS_UNKNOWN;
  uint32_t done = 0;
  // A 100-byte key takes four blocks: 32 + 32 + 32 + 4. The 128-byte limit needs four as well, so
  // the 8-bit counter cannot wrap. A shorter request yields the first bytes of a longer one.
  for (uint8_t block = 0; done < length; ++block) {
    // The number goes in big-endian, then the block index. Changing this layout changes every key.
    const unsigned char msg[9] = {'s', 'k', 'e', 'y', static_cast<unsigned char>(number >> 24),
                                  static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 8),
                                  static_cast<unsigned char>(number), block};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, out, &out_len) ==
        nullptr) {
      OPENSSL_cleanse(secret.data(), secret.size());
      return SST_KEY_STATUS_BAD_ARG;
    }
    const uint32_t take = length - done < out_len ? length - done : out_len;
    std::memcpy(buffer + done, out, take);
    done += take;
  }
  // Wipes the secret before its memory is released; the failure path above does the same.
  OPENSSL_cleanse(secret.data(), secret.size());
  return 0;
}

extern "C" int sst_get_verify_mode_value(uint32_t which) { return which == 255 ? 0 : -1; }
