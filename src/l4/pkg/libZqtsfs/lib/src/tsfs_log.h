// Log prefix of the trusted file system.
#pragma once

#include "zqcommon/log.h"

#define TSFS_LOGE(fmt, ...) log_error(fmt, "tsfs", __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
