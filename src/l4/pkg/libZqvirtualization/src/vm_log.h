// Error lines of the virtualization library: "[file:line/function]" prefix.
#pragma once

#include "zqcommon/log.h"

#define VM_LOGE(file, fmt, ...) log_error(fmt, file, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// The same with an explicit function name where the line names another one.
#define VM_LOGE_FN(file, fn, fmt, ...) log_error(fmt, file, __LINE__, fn __VA_OPT__(, ) __VA_ARGS__)
