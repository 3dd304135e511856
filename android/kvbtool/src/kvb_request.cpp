/*
 * Builds a request in memory, settles its status and releases it again. kvb_request takes the
 * command and the default status from two switch tables keyed by kind; a hook, if set, may inspect
 * the request and replace the status. The remaining functions translate target and property names
 * into the codes a request carries, and write marker files. The hook pointer is the one piece of
 * changeable shared state.
 */
#include "kvb_request.h"

#include "kvb_request_seam.h"
#include "kvb_utils.h"

#include <mbedtls/platform_util.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

kvb_request_hook g_hook = nullptr;

// Success differs by kind: import_config answers KVB_NOT_INIT where the other imports answer
// KVB_ACCEPTED. Kinds not listed, such as update, export_ and sign, report KVB_FAILED.
uint32_t fixed_status(kvb_req kind) {
  switch (kind) {
  case kvb_req::check_init: return KVB_INIT_DONE;
  case kvb_req::import_config: return KVB_NOT_INIT;
  case kvb_req::generate_identity:
  case kvb_req::import_cert:
  case kvb_req::import_prikey:
  case kvb_req::import_end:
  case kvb_req::unlock: return KVB_ACCEPTED;
  case kvb_req::version: return 0; // no status is used
  default: return KVB_FAILED;
  }
}

uint32_t command_of(kvb_req kind) {
  switch (kind) {
  case kvb_req::version: return KVB_CMD_VERSION;
  case kvb_req::import_config: return KVB_CMD_IMPORT_CONFIG;
  case kvb_req::import_cert: return KVB_CMD_IMPORT_CERT;
  case kvb_req::import_prikey: return KVB_CMD_IMPORT_PRIKEY;
  case kvb_req::update: return KVB_CMD_UPDATE;
  case kvb_req::export_: return KVB_CMD_EXPORT;
  case kvb_req::reset: return KVB_CMD_RESET;
  case kvb_req::test: return KVB_CMD_TEST;
  case kvb_req::sign: return KVB_CMD_SIGN;
  // Kinds without a command of their own, such as check_init and unlock, carry 0.
  default: return 0;
  }
}

uint8_t *copy_of(const void *data, size_t len) {
  if (!data || !len)
    return nullptr;
  auto *p = static_cast<uint8_t *>(std::malloc(len));
  if (p)
    std::memcpy(p, data, len);
  return p;
}

const char *const k_export_names[] = {"uuid", "pubkey", "rootcert", "signcert", "config"};
const char *const k_sign_names[] = {"uuid", "pubkey", "rootcert", "signcert"};
const char *const k_update_names[] = {"rootcert", "signcert", "ek"};

} // namespace

void kvb_set_request_hook(kvb_request_hook hook) { g_hook = hook; }

uint32_t kvb_request(kvb_req kind, uint32_t target, uint32_t property, const void *data, size_t len, const void *sign,
                     size_t sign_len) {
  // Refused before the request is built, so the hook does not see it.
  if ((kind == kvb_req::import_cert || kind == kvb_req::import_prikey) && (!data || !len)) {
    kvb_log("ERROR: source data is NULL.\n");
    return KVB_BAD_INPUT;
  }
  req_data req{};
  req.cmd = command_of(kind);
  req.target = target;
  req.property = property;
  req.data = copy_of(data, len);
  // The length follows the copy, not the argument: when copy_of gives null, for no data or a
  // failed allocation, the length is 0 as well.
  req.len = req.data ? static_cast<uint32_t>(len) : 0;
  req.sign_data = copy_of(sign, sign_len);
  req.sign_len = req.sign_data ? static_cast<uint32_t>(sign_len) : 0;
  uint32_t status = fixed_status(kind);
  // The hook must not keep the request or its pointers, since both copies are freed right after it
  // returns.
  if (g_hook)
    status = g_hook(kind, &req, status);
  // The request may carry key material: wiped before it is released.
  if (req.data)
    mbedtls_platform_zeroize(req.data, req.len);
  std::free(req.data);
  std::free(req.sign_data);
  return status;
}

// Writes code just on success. "tee2" gives 0xa0000001 + 2 = 0xa0000003; "tee" without digits, or
// with a sign or blank after it, is refused.
bool kvb_parse_target(const char *text, uint32_t *code) {
  if (!text || !code)
    return false;
  if (!std::strcmp(text, "kvb")) {
    *code = KVB_TARGET_KVB;
    return true;
  }
  if (std::strncmp(text, "tee", 3) != 0 || text[3] == '\0')
    return false;
  unsigned long n = 0;
  for (const char *p = text + 3; *p; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    n = n * 10 + static_cast<unsigned long>(*p - '0');
    // Beyond this the code would wrap (and atoi's range ends).
    if (n > 0xffffffffUL - KVB_TARGET_KVB || n > INT_MAX)
      return false;
  }
  *code = KVB_TARGET_KVB + static_cast<uint32_t>(n);
  return true;
}

const char *const *kvb_property_names(kvb_table table, int *count) {
  switch (table) {
  case kvb_table::export_: *count = 5; return k_export_names;
  case kvb_table::sign: *count = 4; return k_sign_names;
  default: *count = 3; return k_update_names;
  }
}

// The code depends on the table: "rootcert" is third in the export table, 0xb0000003, but first in
// the update table, 0xb0000001.
bool kvb_parse_property(kvb_table table, const char *name, uint32_t *code) {
  if (!name || !code)
    return false;
  int count = 0;
  const char *const *names = kvb_property_names(table, &count);
  for (int i = 0; i < count; ++i)
    if (!std::strcmp(names[i], name)) {
      *code = KVB_PROPERTY_BASE + static_cast<uint32_t>(i + 1);
      return true;
    }
  return false;
}

void kvb_write_marker(const char *path, const char *word) {
  const int fd = kvb_open_output(path, false);
  // The tests run in order, so nothing is written to a descriptor that failed to open, and the
  // mode is set just after a full write. fchmod is not subject to the umask, unlike a mode given
  // at open.
  if (fd < 0 || !kvb_write_all(fd, word, std::strlen(word))) {
    kvb_log("Write \"%s\" failed!\n", path);
  } else if (::fchmod(fd, 0644) != 0) {
    kvb_log("chmod file failed!\n");
  }
  if (fd >= 0)
    ::close(fd);
}
