// The simple commands: test, version, reset, update, unlock, sign and
// checkrpmb, each one request with its fixed status.
#include "kvb_commands.h"
#include "kvb_request.h"
#include "kvb_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char k_reset_start[] = "#####################################RESET_START########################################\n";
const char k_reset_end[] = "#####################################RESET_END##########################################\n";
const char k_update_start[] = "#####################################UPDATE START##########################################\n";
const char k_update_end[] = "#####################################UPDATE END##########################################\n";
const char k_unlock_banner1[] = "#####################################UNLOCH_START#################################\n";
const char k_unlock_banner2[] = "#####################################UNLOCH_START###################################\n";
const char k_sign_end[] = "#####################################SIGNATURE_CERT_END##########################################\n";
const char k_rpmb_start[] = "#####################################CHECK_RPMB_START#################################\n";
const char k_rpmb_end[] = "#####################################CHECK_RPMB_END###################################\n";

// The bytes of a file named on the command line: 0, or the status after
// its line for a missing or empty file.
uint32_t read_input(const char *path, std::vector<uint8_t> &bytes, const char *missing_fmt) {
  if (!kvb_exists(path)) {
    kvb_log(missing_fmt, path);
    return KVB_BAD_INPUT;
  }
  const long size = kvb_file_size(path);
  if (size <= 0) {
    kvb_log("ERROR: cannot be empty .\n");
    return KVB_BAD_INPUT;
  }
  bytes.assign(static_cast<size_t>(size), 0);
  if (kvb_read_file(path, bytes.data(), bytes.size()) != 0) {
    kvb_log(missing_fmt, path);
    return KVB_BAD_INPUT;
  }
  return 0;
}

void log_failure(const char *what, uint32_t status) {
  kvb_log("%s", what);
  kvb_log("ERROR_CODE:0x%04x\n", status);
}

} // namespace

int kvb_cmd_test(const tool_args *) {
  const uint32_t status = kvb_request(kvb_req::test);
  std::printf("res_data.status:%x\n", status);
  return 0;
}

int kvb_cmd_version(const tool_args *) {
  kvb_log("vesk_daemon Version: V3.4.4 \n");
  kvb_request(kvb_req::version);
  kvb_log("vesk_agent Version: v2.3.10 \n");
  return static_cast<int>(KVB_ACCEPTED);
}

int kvb_cmd_reset(const tool_args *args) {
  std::vector<uint8_t> bytes;
  if (args->in) {
    if (const uint32_t bad = read_input(args->in, bytes, "%s is not exist\n"))
      return static_cast<int>(bad);
  } else {
    kvb_log("The uuid signFile is empty Warning: Only eng image can be successful\n");
  }
  kvb_log("%s", k_reset_start);
  const uint32_t status = kvb_request(kvb_req::reset, KVB_TARGET_NONE, KVB_PROPERTY_NONE, bytes.data(), bytes.size());
  log_failure("RESET FAILD!\n", status);
  kvb_log("%s", k_reset_end);
  return static_cast<int>(status);
}

int kvb_cmd_update(const tool_args *args) {
  kvb_log("%s", k_update_start);
  uint32_t target = 0, property = 0;
  if (!kvb_parse_target(args->target, &target) || !kvb_parse_property(kvb_table::update, args->property, &property)) {
    kvb_usage_update();
    kvb_log("%s", k_update_end);
    return static_cast<int>(KVB_BAD_INPUT);
  }
  std::vector<uint8_t> bytes;
  uint32_t status;
  if (args->in) {
    if (!*args->in) {
      kvb_log("The <-i|--in> cannot be empty\n");
      return static_cast<int>(KVB_USAGE);
    }
    if (const uint32_t bad = read_input(args->in, bytes, "\"%s\" is not exist\n"))
      return static_cast<int>(bad);
  } else if (args->string) {
    if (!*args->string) {
      kvb_log("The <-i|--in> cannot be empty\n");
      return static_cast<int>(KVB_USAGE);
    }
    bytes.assign(args->string, args->string + std::strlen(args->string));
  } else {
    kvb_log("update data empty \n");
    return static_cast<int>(KVB_FAILED);
  }
  status = kvb_request(kvb_req::update, target, property, bytes.data(), bytes.size());
  log_failure("UPDATE FAILD!\n", status);
  kvb_log("%s", k_update_end);
  return static_cast<int>(status);
}

int kvb_cmd_unlock(const tool_args *) {
  kvb_log("%s", k_unlock_banner1);
  const uint32_t status = kvb_request(kvb_req::unlock);
  if (status == KVB_ACCEPTED || status == KVB_UNLOCK_OK)
    kvb_log("unlock success!\n");
  else
    log_failure("UNLOCK FAILD!\n", status);
  kvb_log("%s", k_unlock_banner2);
  return static_cast<int>(status);
}

int kvb_cmd_sign(const tool_args *args) {
  uint32_t target = 0;
  if (!kvb_parse_target(args->target, &target)) {
    kvb_usage_sign();
    kvb_log("%s", k_sign_end);
    return static_cast<int>(KVB_BAD_INPUT);
  }
  uint32_t status = KVB_FAILED;
  if (!args->property) {
    int count = 0;
    kvb_property_names(kvb_table::sign, &count);
    for (int i = 1; i <= count; ++i) {
      status = kvb_request(kvb_req::sign, target, KVB_PROPERTY_BASE + static_cast<uint32_t>(i));
      log_failure("SIGNATURE FAILD!\n", status);
    }
    kvb_log("%s", k_sign_end);
    return static_cast<int>(status);
  }
  uint32_t property = 0;
  if (!kvb_parse_property(kvb_table::sign, args->property, &property)) {
    kvb_usage_sign();
    kvb_log("%s", k_sign_end);
    return static_cast<int>(KVB_BAD_INPUT);
  }
  status = kvb_request(kvb_req::sign, target, property);
  log_failure("SIGNATURE FAILD!\n", status);
  kvb_log("%s", k_sign_end);
  return static_cast<int>(status);
}

int kvb_cmd_checkrpmb(const tool_args *) {
  kvb_log("%s", k_rpmb_start);
  const uint32_t status = kvb_request(kvb_req::check_rpmb);
  if (status == KVB_NOT_INIT) {
    kvb_write_marker(KVB_MARKER_RPMB_OK, "SUCCESS");
    kvb_log("access rpmb ok\n");
  } else {
    kvb_write_marker(KVB_MARKER_RPMB_FAILED, "FAILED");
    kvb_log("access rpmb failed\n");
    kvb_log("ERROR_CODE:0x%04x\n", status);
  }
  kvb_log("%s", k_rpmb_end);
  return static_cast<int>(status);
}
