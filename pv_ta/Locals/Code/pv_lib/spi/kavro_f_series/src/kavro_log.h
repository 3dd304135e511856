// Log lines of the kavro driver.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_log.h"

namespace kavro {

// "[PV_TA][E][pv_kavro][<function>] exit. err=..., errno=..." and its newline.
uint32_t exit_with(const char* function, uint32_t err);
void read_error(const char* function, uint16_t reg, uint32_t err);
void write_error(const char* function, uint16_t reg, uint32_t err);

}  // namespace kavro

#define KAVRO_LOG(fmt, fn, ...) pv_log_line("[PV_TA][E][pv_kavro][%s]" fmt, fn, ##__VA_ARGS__)
