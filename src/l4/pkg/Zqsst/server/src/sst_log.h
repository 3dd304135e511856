// Log prefix of the storage service: source unit, line, function.
#pragma once

#include "zqcommon/log.h"

#define SST_UNIT "sst_mtk67xx"
#define SSTS_LOGE(fmt, ...) log_error(fmt, SST_UNIT, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// The same with the routine name the protocol's lines carry.
#define SSTS_LOGE_FN(fn, fmt, ...) log_error(fmt, SST_UNIT, __LINE__, fn __VA_OPT__(, ) __VA_ARGS__)
