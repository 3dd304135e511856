/* Levelled log lines sent to "TZ_log", and their console twins (dt_log_*). */
#ifndef ZQCOMMON_LOG_H
#define ZQCOMMON_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZQ_LOG_LINE_SIZE = 200,     /* one TZ_log line: at most 199 characters */
  ZQ_LOG_LEVEL_BUF_SIZE = 197, /* levelled text: at most 196 characters */
  ZQ_LOG_OPCODE_WRITE = 0x51,  /* "Q": write a log line */
  ZQ_LOG_TIMEOUT_US = 1000000
};

#define ZQ_LOG_PRINTF(f, a) __attribute__((format(printf, f, a)))

void log_print(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void log_debug(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void log_info(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void log_error(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void log_warn(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void log_trace(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void log_print_buf(const unsigned char *buf, int32_t len);
/* Formats into the program's line buffer and sends it as one TZ_log message. */
void write_log_2_server(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);

void dt_log_print(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void dt_log_debug(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void dt_log_info(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void dt_log_error(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void dt_log_warn(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void dt_log_trace(const char *fmt, ...) ZQ_LOG_PRINTF(1, 2);
void dt_log_print_buf(const unsigned char *buf, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
