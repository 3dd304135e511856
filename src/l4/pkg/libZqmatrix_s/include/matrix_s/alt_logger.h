// Small logger of the secondary RSA implementation: level prefixes, an
// error count and a strict mode.
#pragma once

#include <cstdint>
#include <cstdio>

// Output descriptor (default standard error). An unusable descriptor logs
// "can't open fd %d for logging: %s\n" and keeps standard error.
void alt_log_set_fd(int fd);
void alt_log_set_name(const char *name);
// With `with_pid` set, the process id follows the name as "[%u]".
void alt_log_set_pid(bool with_pid);
// In strict mode warnings count as errors ("ERROR: ").
void alt_log_set_strict(bool strict);
int alt_log_get_errorcount(bool clear);
void alt_log_inc_errorcount();

void alt_log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void alt_log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void alt_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs "fatal: " and ends the program with status 2.
[[noreturn]] void alt_log_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs "Ohhhh jeeee: " and aborts.
[[noreturn]] void alt_log_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The source-position form of alt_log_bug.
[[noreturn]] void alt_log_bug_at(const char *file, int line, const char *func);
void alt_log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// " %02X" per byte, after an optional text.
void alt_log_hexdump(const char *text, const unsigned char *buf, size_t len);
