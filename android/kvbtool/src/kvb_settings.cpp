/*
 * Loads a settings file through the property parser, which must be registered first, decoding the
 * key and IV from hex and keeping three further values as text. The value buffer and the parsed
 * records are wiped before loading returns, and the destructor wipes the key and IV.
 */
#include "kvb_settings.h"

#include "kvb_parser.h"

#include <mbedtls/platform_util.h>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Exactly 2 * n hex digits into out.
bool from_hex(const char *text, uint8_t *out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int hi = hex_value(text[2 * i]);
    // A bad or missing first digit skips the second, so nothing past the terminator is read. "4f"
    // gives 4 << 4 | 15 = 0x4f.
    const int lo = hi < 0 ? -1 : hex_value(text[2 * i + 1]);
    if (lo < 0)
      return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return text[2 * n] == '\0';
}

} // namespace

kvb_settings::~kvb_settings() {
  mbedtls_platform_zeroize(key, sizeof key);
  mbedtls_platform_zeroize(iv, sizeof iv);
}

void kvb_load_settings(kvb_settings &s, const char *path) {
  kvb_list list;
  kvb_list_init(&list);
  kvb_parse_file(path, 3, &list);
  char value[256];
  const bool key = kvb_get_value(&list, KVB_SET_AES_KEY, value, sizeof value) == 32 && from_hex(value, s.key, 16);
  const bool iv = kvb_get_value(&list, KVB_SET_AES_IV, value, sizeof value) == 32 && from_hex(value, s.iv, 16);
  // One flag covers both: a failed decode may leave some bytes written, so key and iv count only
  // when key_ok is true.
  s.key_ok = key && iv;
  if (kvb_get_value(&list, KVB_SET_PUBKEY, value, sizeof value) > 0)
    s.pubkey_blob = value;
  if (kvb_get_value(&list, KVB_SET_PRIKEY, value, sizeof value) > 0)
    s.prikey_blob = value;
  if (kvb_get_value(&list, KVB_SET_CONFIG, value, sizeof value) > 0)
    s.config_blob = value;
  mbedtls_platform_zeroize(value, sizeof value);
  kvb_wipe_properties(&list);
}
