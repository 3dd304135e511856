// The application's error log: one formatted line through the log client.
#include <cstdarg>
#include <cstdio>

#include "fp_core/fp_ta_services.h"
#include "zqcommon/log.h"

namespace {
constexpr size_t kLineSize = 1024;
}

void pv_corlith_log(const char* format, ...) {
    char line[kLineSize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_error("%s", line);
}
