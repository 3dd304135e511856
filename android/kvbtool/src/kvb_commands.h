// The tool's commands (handlers return a status) and their usage texts.
#pragma once

#include "kvb_cmd.h"

// The handlers share the tool_handler signature so that they fit the command table; kvb_dispatch
// calls them with non-null args.
int kvb_cmd_test(const tool_args *args);
int kvb_cmd_version(const tool_args *args);
int kvb_cmd_reset(const tool_args *args);
int kvb_cmd_update(const tool_args *args);
int kvb_cmd_unlock(const tool_args *args);
int kvb_cmd_sign(const tool_args *args);
int kvb_cmd_checkrpmb(const tool_args *args);
// Also the gate of kvb_cmd_export, which goes on only when this returns KVB_INIT_DONE; another
// success status here would stop exports.
int kvb_cmd_check_kvb_status(const tool_args *args);
int kvb_cmd_initcheck(const tool_args *args);
int kvb_cmd_init(const tool_args *args);
int kvb_cmd_startload(const tool_args *args);
int kvb_cmd_export(const tool_args *args);

// The initialisation flow on directory dir.
int kvb_init_flow(const char *dir);

// These fit tool_usage. The commands test and startload have none, and their table entries hold
// null instead.
void kvb_usage_version();
void kvb_usage_init();
void kvb_usage_check_kvb_status();
void kvb_usage_export();
void kvb_usage_reset();
void kvb_usage_update();
void kvb_usage_unlock();
void kvb_usage_initcheck();
void kvb_usage_sign();
void kvb_usage_checkrpmb();

// Files of the tool on the phone.
#define KVB_DIR "/data/kvb/tee_00/"
#define KVB_MARKER_STATUS_OK "/data/local/tmp/kvbtool_SUCCESS"
#define KVB_MARKER_INIT_OK "/data/kvb/tee_00/kvbtool_SUCCESS"
#define KVB_MARKER_INIT_FAILED "/data/kvb/tee_00/kvbtool_FAILED"
#define KVB_MARKER_RPMB_OK "/data/local/tmp/check_rpmb_SUCCESS"
#define KVB_MARKER_RPMB_FAILED "/data/local/tmp/check_rpmb_FAILED"
#define KVB_STARTLOAD_LOCK "/data/kvb/tee_00/kvb_startload.lock"
// A format, not a path: its one %s must be filled in before the file is opened.
#define KVB_STARTLOAD_LOG "/data/kvb/tee_00/%s_start_load.log"
#define KVB_CID_FILE "/sys/class/mmc_host/mmc0/mmc0:0001/cid"
#define KVB_RID_FILE "/proc/rid"
// Source of the AES key, the IV and the blob paths that the export uses.
#define KVB_SETTINGS_FILE "/vendor/etc/kvbtool.conf"

// Properties.
#define KVB_PROP_TEE_INIT "sivrel.vesk.init"
#define KVB_PROP_KVB_INIT "sivrel.vesk.kvb.init"
// The export takes 32 bytes from this property's value, padding a shorter one with zeros.
#define KVB_PROP_KVB_UUID "sivrel.vesk.kvb.uuid"
