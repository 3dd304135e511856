// Export of the KVB server's identity data: the uuid, the public key with a
// signature over the uuid, and the configuration, from the uuid property
// and the three provisioned AES-128-CBC blobs.
#include "kvb_commands.h"
#include "kvb_request.h"
#include "kvb_settings.h"
#include "kvb_utils.h"

#include <cutils/properties.h>

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The blob sizes must be multiples of the 16-byte AES block, or CBC decryption fails: 464 is 29
// blocks, 1680 is 105 and 480 is 30.
constexpr size_t kPubkeyBlob = 464;
// Only the first 451 of the 464 deciphered bytes leave the tool; the last 13 are dropped.
constexpr size_t kPubkeyExported = 451;
constexpr size_t kPrikeyBlob = 1680;
constexpr size_t kPrikeyText = 1679; // the text parsed, terminated after its 1678th byte
constexpr size_t kConfigBlob = 480;
// Base64 makes 4 characters of every 3 bytes, so a 256-byte signature takes 344 characters and
// fits.
constexpr size_t kSignatureText = 512;
const char k_personalisation[] = "kvbtool_sig"; // 11 bytes

const char k_export_end[] =
    "#####################################EXPORT_CERT_END##########################################\n";

// The values double as positions in the export property table, because kvb_cmd_export passes its
// loop index straight on; reordering one needs the same change in the other.
enum property_index { P_UUID = 0, P_PUBKEY, P_ROOTCERT, P_SIGNCERT, P_CONFIG };

// A buffer whose bytes are wiped when it goes.
struct SecretBuffer {
  // The memory starts zeroed, and a size of 0 still allocates one byte, so null data means that
  // the allocation failed. Users must test for that.
  explicit SecretBuffer(size_t n) : size(n), data(static_cast<uint8_t *>(std::calloc(n ? n : 1, 1))) {}
  ~SecretBuffer() {
    // A plain memset just before free could be optimised away; this call is not.
    if (data)
      mbedtls_platform_zeroize(data, size);
    std::free(data);
  }
  // A copy would share the pointer and free it twice.
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;
  size_t size;
  uint8_t *data;
};

// Writes the bytes to the output file (created or truncated, 0644, never
// through a symbolic link); false after a line.
bool save(const char *path, const uint8_t *a, size_t an, const uint8_t *b = nullptr, size_t bn = 0) {
  const int fd = kvb_open_output(path, false);
  // The steps stop at the first failure. fchmod sets the mode regardless of the umask, and also on
  // a file that already existed.
  bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && kvb_write_all(fd, a, an) && kvb_write_all(fd, b, bn);
  // A write error may be reported only at close, so its result counts too.
  if (fd >= 0 && ::close(fd) != 0)
    ok = false;
  if (!ok)
    kvb_log("Write \"%s\" failed!\n", path);
  return ok;
}

// For input the reason has already been logged inside decipher; for setkey and crypt the caller
// logs it with the code.
enum class decipher_error { none, setkey, crypt, input };

// Deciphers the blob file (exactly out.size bytes) into out; *code gets
// mbedTLS's code of a failure.
decipher_error decipher(const kvb_settings &s, const std::string &path, SecretBuffer &out, int *code) {
  *code = -1;
  if (!s.key_ok) {
    kvb_log("ERROR: settings \"%s\" have no AES key and IV.\n", KVB_SETTINGS_FILE);
    return decipher_error::input;
  }
  // The size is compared before anything is read, since the blob and its plaintext share one
  // length and a different file could not fill out exactly.
  if (path.empty() || kvb_file_size(path.c_str()) != static_cast<long>(out.size)) {
    kvb_log("ERROR: blob \"%s\" is not %zu bytes.\n", path.c_str(), out.size);
    return decipher_error::input;
  }
  SecretBuffer blob(out.size);
  if (!blob.data || kvb_read_file(path.c_str(), blob.data, blob.size) != 0) {
    kvb_log("ERROR: blob \"%s\" is not %zu bytes.\n", path.c_str(), out.size);
    return decipher_error::input;
  }
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  uint8_t iv[16];
  // CBC decryption overwrites the IV it is given, so it works on a copy; using s.iv directly would
  // spoil the first block of the next blob.
  std::memcpy(iv, s.iv, sizeof iv); // each blob starts from the provisioned IV
  decipher_error err = decipher_error::none;
  // The length is in bits. No padding is removed after decryption, so out holds the whole blob and
  // the callers decide how much of it to use.
  if ((*code = mbedtls_aes_setkey_dec(&aes, s.key, 128)) != 0)
    err = decipher_error::setkey;
  else if ((*code = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, out.size, iv, blob.data, out.data)) != 0)
    err = decipher_error::crypt;
  mbedtls_aes_free(&aes);
  mbedtls_platform_zeroize(iv, sizeof iv);
  return err;
}

// Deciphers a key blob, saying what failed for what ("pubkey", "prikey").
bool decipher_key(const kvb_settings &s, const std::string &path, SecretBuffer &out, const char *what) {
  // decipher does not check out.data itself, so it has to be tested before the call.
  if (!out.data) {
    kvb_log(!std::strcmp(what, "pubkey") ? "malloc pubkey buffer failed\n" : "malloc prikey buffer failed!\n");
    return false;
  }
  int code = 0;
  switch (decipher(s, path, out, &code)) {
  case decipher_error::none: return true;
  case decipher_error::setkey: kvb_log("mbedtls aes set key failed ret=%04x\n", code); break;
  case decipher_error::crypt: kvb_log("mbedtls aes decrypt %s failed ret=%04x\n", what, code); break;
  case decipher_error::input: break;
  }
  kvb_log("decrypt %s failed\n", what);
  return false;
}

// Clearing the whole buffer first matters because callers use 32 bytes whatever the length of the
// value: a 20-character uuid is followed by 12 zero bytes. Taking the array by reference keeps
// sizeof equal to the full buffer.
void read_uuid(char (&uuid)[PROPERTY_VALUE_MAX]) {
  std::memset(uuid, 0, sizeof uuid);
  property_get(KVB_PROP_KVB_UUID, uuid, "");
}

// With no output path even an empty uuid is dumped, as 32 zero bytes. With a path, an empty uuid
// counts as success and creates no file.
bool export_uuid(const char *out) {
  char uuid[PROPERTY_VALUE_MAX];
  read_uuid(uuid);
  if (!out) {
    kvb_hex_dump(uuid, 32);
    return true;
  }
  if (!uuid[0])
    return true; // nothing to save
  kvb_log("Save: %s\n", out);
  kvb_log("datalen: %d\n", 32);
  return save(out, reinterpret_cast<const uint8_t *>(uuid), 32);
}

// The signature of the uuid under the deciphered private key, Base64.
bool sign_uuid(const kvb_settings &s, char (&text)[kSignatureText], size_t *text_len) {
  SecretBuffer pem(kPrikeyBlob);
  if (!decipher_key(s, s.prikey_blob, pem, "prikey"))
    return false;
  // mbedTLS accepts PEM text only if its length includes a terminating zero. The zero goes to
  // index 1678, and the parser is given 1679 bytes.
  pem.data[kPrikeyText - 1] = '\0';

  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context pk;
  // All three contexts are initialised before the first call that can fail, so the common clean-up
  // at the end is valid on every path.
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&pk);
  uint8_t sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t sig_len = 0;
  bool ok = false;
  int r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                reinterpret_cast<const unsigned char *>(k_personalisation),
                                sizeof k_personalisation - 1);
  if (r != 0) {
    // mbedTLS errors are negative; negating them and printing the sign separately shows -0x3d00
    // instead of a long two's complement number.
    kvb_log(" failed\n  ! ctr_drbg_seed returned -0x%04x\n", static_cast<unsigned>(-r));
  } else if ((r = mbedtls_pk_parse_key(&pk, pem.data, kPrikeyText, nullptr, 0)) != 0) {
    kvb_log(" failed\n  ! pk_parse_key returned -0x%04x\n", static_cast<unsigned>(-r));
  } else {
    char uuid[PROPERTY_VALUE_MAX];
    read_uuid(uuid);
    // With MBEDTLS_MD_NONE no digest is computed: the 32 uuid bytes are signed as they stand. A
    // verifier needs the same bytes, including any zero padding.
    r = mbedtls_pk_sign(&pk, MBEDTLS_MD_NONE, reinterpret_cast<const unsigned char *>(uuid), 32, sig, &sig_len,
                        mbedtls_ctr_drbg_random, &drbg);
    if (r != 0)
      kvb_log(" failed\n  ! pk_sign returned -0x%04x\n", static_cast<unsigned>(-r));
    else
      ok = kvb_base64_encode(text, sizeof text, text_len, sig, sig_len) == 0;
  }
  // Released in reverse order of set-up; this also drops the parsed private key.
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return ok;
}

// Both the key and the signature must be ready before anything is dumped or saved, so a failure
// never yields a key without its signature.
bool export_pubkey(const kvb_settings &s, const char *out) {
  SecretBuffer pub(kPubkeyBlob);
  char text[kSignatureText] = {0};
  size_t text_len = 0;
  if (!decipher_key(s, s.pubkey_blob, pub, "pubkey") || !sign_uuid(s, text, &text_len)) {
    kvb_log("EXPORT FAILD!\n");
    return false;
  }
  if (!out) {
    // The dump takes one continuous buffer, so the two parts are joined here, while save writes
    // them one after the other. There is no separator: the signature text starts at byte 451, and
    // with 344 characters the total is 795.
    std::string all(reinterpret_cast<const char *>(pub.data), kPubkeyExported);
    all.append(text, text_len);
    kvb_hex_dump(all.data(), all.size());
    return true;
  }
  kvb_log("Save: %s\n", out);
  kvb_log("datalen: %d\n", static_cast<int>(kPubkeyExported + text_len));
  return save(out, pub.data, kPubkeyExported, reinterpret_cast<const uint8_t *>(text), text_len);
}

bool export_config(const kvb_settings &s, const char *out) {
  SecretBuffer config(kConfigBlob);
  if (!config.data) {
    kvb_log("malloc config file buffer failed!\n");
    return false;
  }
  int code = 0;
  const decipher_error err = decipher(s, s.config_blob, config, &code);
  if (err != decipher_error::none) {
    if (err == decipher_error::setkey)
      kvb_log("mbedtls aes set key failed ret=%04x\n", code);
    kvb_log("decrypt config file failed, ERROR_CODE:0x%04x\n", -1);
    return false;
  }
  if (!out) {
    kvb_hex_dump(config.data, config.size);
    return true;
  }
  kvb_log("Save: %s\n", out);
  kvb_log("datalen: %d\n", static_cast<int>(kConfigBlob));
  // All 480 bytes are written, including whatever padding the plaintext ends with.
  return save(out, config.data, config.size);
}

// One property to out (a file, or null for a hex dump); false when it failed.
bool export_property(const kvb_settings &s, uint32_t target, int index, const char *out) {
  // Adding 1 undoes the subtraction in kvb_cmd_export: property codes start at KVB_PROPERTY_BASE +
  // 1 while indexes start at 0. The request comes before the checks below, so refused exports make
  // it as well.
  kvb_request(kvb_req::export_, target, KVB_PROPERTY_BASE + static_cast<uint32_t>(index + 1));
  // The two certificates are refused for every target, and the other properties for every target
  // but KVB_TARGET_KVB.
  if (target != KVB_TARGET_KVB || index == P_ROOTCERT || index == P_SIGNCERT) {
    kvb_log("EXPORT FAILD!\n");
    kvb_log("ERROR_CODE:0x%04x\n", KVB_NOT_SERVED);
    return false;
  }
  switch (index) {
  case P_UUID: return export_uuid(out);
  case P_PUBKEY: return export_pubkey(s, out);
  default: return export_config(s, out);
  }
}

} // namespace

// Success returns the status of the check, KVB_INIT_DONE, which kvb_exit_code turns into 0.
int kvb_cmd_export(const tool_args *args) {
  const int checked = kvb_cmd_check_kvb_status(args);
  if (static_cast<uint32_t>(checked) != KVB_INIT_DONE) {
    kvb_log("rpmb is not ok!\n");
    kvb_log("%s", k_export_end);
    return checked;
  }
  if (!args->target) {
    kvb_usage_export();
    return static_cast<int>(KVB_BAD_INPUT);
  }
  uint32_t target = 0;
  if (!kvb_parse_target(args->target, &target)) {
    kvb_usage_export();
    kvb_log("%s", k_export_end);
    return static_cast<int>(KVB_BAD_INPUT);
  }
  kvb_settings settings;
  // The result is not tested here: a missing key is noticed in decipher through key_ok, so the
  // uuid, which needs no blob, can still be exported.
  kvb_load_settings(settings, KVB_SETTINGS_FILE);
  bool failed = false;
  if (args->property) {
    uint32_t code = 0;
    if (!kvb_parse_property(kvb_table::export_, args->property, &code)) {
      kvb_usage_export();
      kvb_log("%s", k_export_end);
      return static_cast<int>(KVB_BAD_INPUT);
    }
    // An empty output path counts as none and leads to a hex dump.
    const char *out = args->out && *args->out ? args->out : nullptr;
    // For example, KVB_PROPERTY_BASE + 2 becomes index 1, P_PUBKEY.
    failed = !export_property(settings, target, static_cast<int>(code - KVB_PROPERTY_BASE - 1), out);
  } else {
    int count = 0;
    const char *const *names = kvb_property_names(kvb_table::export_, &count);
    for (int i = 0; i < count; ++i) {
      std::string path;
      // Here the output argument is a directory: with -o /data/x the first property goes to
      // /data/x/0. followed by its name. The number keeps the table order visible.
      if (args->out && *args->out)
        path = std::string(args->out) + "/" + std::to_string(i) + "." + names[i];
      // A failure is remembered but does not end the loop, so the remaining properties are still
      // exported.
      if (!export_property(settings, target, i, path.empty() ? nullptr : path.c_str()))
        failed = true;
    }
  }
  kvb_log("%s", k_export_end);
  // A failed property export is a failed export.
  return failed ? static_cast<int>(KVB_FAILED) : checked;
}
