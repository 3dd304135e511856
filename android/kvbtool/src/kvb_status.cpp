// The initialisation status commands (check_kvb_status, initcheck), init
// and startload with its lock, log and device identity.
#include "kvb_commands.h"
#include "kvb_request.h"
#include "kvb_utils.h"

#include <cutils/properties.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char k_status_start[] =
    "#####################################CHECK_KVB_STATUS_START#################################\n";
const char k_status_end[] =
    "#####################################CHECK_KVB_STATUS_END###################################\n";

enum class status_kind { check_kvb_status, initcheck };

// Steps 1-5 of check_kvb_status, with initcheck's differences.
int check_status(status_kind kind) {
  kvb_log("%s", k_status_start);
  char value[PROPERTY_VALUE_MAX] = {0};
  uint32_t status;
  property_get(KVB_PROP_TEE_INIT, value, "");
  if (!value[0]) {
    kvb_log("TEE Initialization is not yet executed , please wait.\n");
    kvb_log("%s", k_status_end);
    return static_cast<int>(KVB_FAILED);
  }
  if (std::strcmp(value, "INIT_OK") != 0) {
    kvb_log("TEE is initialized , please wait.\n");
    kvb_log("%s", k_status_end);
    return static_cast<int>(KVB_FAILED);
  }
  std::memset(value, 0, sizeof value);
  property_get(KVB_PROP_KVB_INIT, value, "");
  if (!value[0] && kind == status_kind::check_kvb_status) {
    kvb_log("Get KVB_INIT_PROPERTY ERROR.\n");
    status = KVB_FAILED;
  } else if (!std::strcmp(value, "INIT_END")) {
    if (kind == status_kind::check_kvb_status) {
      kvb_write_marker(KVB_MARKER_STATUS_OK, "SUCCESS");
      kvb_log("The init operation is already executed!\n");
      kvb_log("%s", k_status_end);
      return static_cast<int>(KVB_INIT_DONE);
    }
    status = kvb_request(kvb_req::check_init);
    if (status == KVB_INIT_DONE) {
      kvb_write_marker(KVB_MARKER_INIT_OK, "SUCCESS");
      kvb_log("The init operation is already executed!\n");
      kvb_log("%s", k_status_end);
      return static_cast<int>(KVB_INIT_DONE);
    }
    if (status == KVB_NOT_INIT) {
      kvb_log("The init operation is not executed!\n");
      kvb_write_marker(KVB_MARKER_INIT_FAILED, "FAILED");
      kvb_log("%s", k_status_end);
      return static_cast<int>(KVB_NOT_INIT);
    }
    kvb_write_marker(KVB_MARKER_INIT_FAILED, "FAILED");
  } else if (!std::strcmp(value, "INIT_START")) {
    kvb_log("Initialization is not yet executed , please wait.\n");
    status = KVB_INIT_RUNNING;
  } else {
    // initcheck reads an unset value as an empty one, and says so here.
    kvb_log("KVB_INIT_PROPERTY(%s) settings are not supported.\n", value);
    status = KVB_FAILED;
  }
  kvb_log("CHECK_KVB_STATUS FAILD!\n");
  kvb_log("ERROR_CODE:0x%04x\n", status);
  kvb_log("%s", k_status_end);
  return static_cast<int>(status);
}

// The start-load lock: an exclusive flock on the lock file, held for the
// run. False when another run holds it.
class StartloadLock {
public:
  bool take() {
    _fd = ::open(KVB_STARTLOAD_LOCK, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (_fd < 0)
      return true; // no lock file to be had: the run goes on, as it always did
    if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(_fd);
      _fd = -1;
      return false;
    }
    // A run that ended between our open and our flock removed the file we
    // hold: the lock is only good on the file still at the path.
    struct stat held {}, at_path {};
    if (::fstat(_fd, &held) != 0 || ::stat(KVB_STARTLOAD_LOCK, &at_path) != 0 || held.st_ino != at_path.st_ino ||
        held.st_dev != at_path.st_dev) {
      ::close(_fd);
      _fd = -1;
      return false;
    }
    return true;
  }
  // Removes the lock file, then lets the lock go.
  ~StartloadLock() {
    if (_fd >= 0) {
      kvb_remove_file(KVB_STARTLOAD_LOCK);
      ::close(_fd);
    }
  }

private:
  int _fd = -1;
};

} // namespace

int kvb_cmd_check_kvb_status(const tool_args *) { return check_status(status_kind::check_kvb_status); }

int kvb_cmd_initcheck(const tool_args *) { return check_status(status_kind::initcheck); }

int kvb_cmd_init(const tool_args *args) { return kvb_init_flow(args->in ? args->in : KVB_DIR); }

int kvb_cmd_startload(const tool_args *args) {
  StartloadLock lock;
  if (!lock.take()) {
    kvb_log("ERROR: startload is already running (%s is locked).\n", KVB_STARTLOAD_LOCK);
    return static_cast<int>(KVB_INIT_RUNNING);
  }
  property_set(KVB_PROP_KVB_INIT, "INIT_START");

  char log_path[128];
  std::snprintf(log_path, sizeof log_path, KVB_STARTLOAD_LOG, "kvbtool");
  kvb_remove_file(log_path);
  kvb_set_log_file(log_path);

  uint8_t ids[48] = {0}; // cid(32) || rid(16), zeros where nothing was read
  if (kvb_read_file(KVB_CID_FILE, ids, 32) != 0)
    kvb_log("result1 errno=%d\n", errno);
  if (kvb_read_file(KVB_RID_FILE, ids + 32, 16) != 0)
    kvb_log("result2 errno=%d\n", errno);
  kvb_md5_ctx md5;
  uint8_t digest[16];
  kvb_md5_start(&md5);
  kvb_md5_update(&md5, ids, sizeof ids);
  kvb_md5_finish(&md5, digest);
  char uuid[33] = {0};
  kvb_hex_encode(digest, sizeof digest, uuid);
  property_set(KVB_PROP_KVB_UUID, uuid);

  int result;
  const int version = kvb_cmd_version(args);
  if (static_cast<uint32_t>(version) == KVB_ACCEPTED) {
    result = kvb_init_flow(KVB_DIR);
    if (result != 0)
      kvb_log("ERROR: INIT KVB Failed.%x \n", result);
  } else {
    result = version;
    kvb_log("ERROR: Get Version Failed.%x \n", version);
  }
  property_set(KVB_PROP_KVB_INIT, "INIT_END");
  return result;
}
