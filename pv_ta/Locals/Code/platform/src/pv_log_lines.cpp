// Error lines and exit lines over pv_corlith_log.
#include "pv_platform/pv_log.h"

#include <cstdarg>
#include <cstdio>

#include "fp_core/fp_ta_services.h"

namespace {
constexpr size_t kLineSize = 1024;
}

// Text longer than 1023 characters is cut to fit the buffer.
void pv_log_line(const char* format, ...) {
    char line[kLineSize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text goes in as an argument, so a percent sign in it is not read as another
    // conversion.
    pv_corlith_log("%s", line);
    pv_corlith_log("\n");
}

// Hands err back unchanged, so a caller can log and return in one statement.
uint32_t pv_log_exit(const char* prefix, const char* function, uint32_t err) {
    pv_log_line("%s[%s] exit. err=%s, errno=%d", prefix, function, pv_strerror(err), static_cast<int>(err));
    return err;
}
