// Error lines of the application: each line is followed by a newline-only
// line, and a failing function ends with its exit line.
#pragma once

#include <cstdint>

// Formats one line, logs it with pv_corlith_log, then logs "\n".
void pv_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What an error line says of a pointer argument: whether one was given. The
// value itself (a secure-world address) never goes to the normal world's log.
inline const char* shown(const void* pointer) { return pointer != nullptr ? "set" : "NULL"; }
// "<prefix>[<function>] exit. err=<name>, errno=<code>" and its newline;
// returns err. The prefix is the module's, e.g. "[PV_TA][E][pv_kavro]".
uint32_t pv_log_exit(const char* prefix, const char* function, uint32_t err);
