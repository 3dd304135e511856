// Requests of the tool to the certificate system, their targets,
// properties and statuses. The requests have no transport: each kind is
// built, released and reports its fixed status.
#pragma once

#include <cstddef>
#include <cstdint>

// Statuses.
constexpr uint32_t KVB_ACCEPTED = 0xc0000001;   // request accepted
constexpr uint32_t KVB_NOT_INIT = 0xff00;       // not initialised; configuration accepted
constexpr uint32_t KVB_INIT_DONE = 0xff01;      // initialisation already done
constexpr uint32_t KVB_INIT_RUNNING = 0xff03;   // initialisation under way
constexpr uint32_t KVB_UNLOCK_OK = 0xff04;      // also success for unlock
constexpr uint32_t KVB_NOT_SERVED = 0xff0b;     // export target or property not served
constexpr uint32_t KVB_FAILED = 1;
constexpr uint32_t KVB_USAGE = 2;
constexpr uint32_t KVB_BAD_INPUT = 3;
constexpr uint32_t KVB_NO_CONFIG = 4;

// Targets and properties.
constexpr uint32_t KVB_TARGET_KVB = 0xa0000001;
constexpr uint32_t KVB_TARGET_NONE = 0xffffffff;
constexpr uint32_t KVB_PROPERTY_BASE = 0xb0000000;
constexpr uint32_t KVB_PROPERTY_NONE = 0xffffffff;

// Request commands.
constexpr uint32_t KVB_CMD_VERSION = 0xfc000000;
constexpr uint32_t KVB_CMD_IMPORT_CONFIG = 0xfc010001;
constexpr uint32_t KVB_CMD_IMPORT_CERT = 0xfc020001;
constexpr uint32_t KVB_CMD_IMPORT_PRIKEY = 0xfc020002;
constexpr uint32_t KVB_CMD_UPDATE = 0xfc040001;
constexpr uint32_t KVB_CMD_EXPORT = 0xfc040002;
constexpr uint32_t KVB_CMD_RESET = 0xfc040003;
constexpr uint32_t KVB_CMD_TEST = 0xfc040005;
constexpr uint32_t KVB_CMD_SIGN = 0xfc040006;

struct req_data {
  uint32_t cmd;
  uint32_t target;
  uint32_t property;
  uint32_t len;
  uint8_t *data; // owned copy of len bytes
  uint32_t sign_len;
  uint8_t *sign_data; // owned copy of sign_len bytes
};

enum class kvb_req {
  version,
  check_init,
  import_config,
  generate_identity,
  import_cert,
  import_prikey,
  import_end,
  unlock,
  update,
  export_,
  reset,
  test,
  sign,
  check_rpmb,
};

// Builds the request of the given kind (fields as given; data and sign
// data copied), releases it and returns its status. An import of a
// certificate or private key without data logs "ERROR: source data is
// NULL.\n" and gives 3.
uint32_t kvb_request(kvb_req kind, uint32_t target = KVB_TARGET_NONE, uint32_t property = KVB_PROPERTY_NONE,
                     const void *data = nullptr, size_t len = 0, const void *sign = nullptr, size_t sign_len = 0);

// "kvb", or "tee" and decimal digits N (0xa0000001 + N); false otherwise.
bool kvb_parse_target(const char *text, uint32_t *code);

enum class kvb_table { export_, sign, update };
// The property code (0xb0000000 + 1-based position) of name in the table.
bool kvb_parse_property(kvb_table table, const char *name, uint32_t *code);
// The names of a table in order, and their number.
const char *const *kvb_property_names(kvb_table table, int *count);

// A marker file: the word, no newline, mode 0644; logs a failure.
void kvb_write_marker(const char *path, const char *word);
