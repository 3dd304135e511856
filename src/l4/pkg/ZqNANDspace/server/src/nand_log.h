// Log prefix of the image service: source unit, line, function.
#pragma once

#include "zqcommon/log.h"

#define NAND_UNIT "main"
#define NAND_LOGE(fmt, ...) log_error(fmt, NAND_UNIT, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define NAND_LOGI(fmt, ...) log_info(fmt, NAND_UNIT, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
