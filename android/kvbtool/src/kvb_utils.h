// Utilities of the tool: the log writer, file utilities, string splitting,
// the hex dump, the hex and Base64 encoders and MD5.
#pragma once

#include <mbedtls/md5.h>

#include <cstddef>
#include <cstdint>

// Formats into 1024 bytes (at most 1023 characters); appends the text to the
// log file when one is set, then prints it on standard output.
void kvb_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The log writer's file (startload sets it); null or "" for none.
void kvb_set_log_file(const char *path);

// Size in bytes; -1 for a null or empty path or a file that cannot be opened.
long kvb_file_size(const char *path);
// The first n bytes of the file into buf: -1 bad arguments, -2 the file
// cannot be opened (errno kept), 0 otherwise; a short file leaves the rest
// of buf as it was.
int kvb_read_file(const char *path, void *buf, size_t n);
// Creates or truncates; -1 on failure.
int kvb_create_file(const char *path);
// 1 when the path is not empty and accessible, else 0.
int kvb_exists(const char *path);
// Writes data to the file: appended when it exists and append is asked,
// else created or truncated. Never follows a symbolic link at the path;
// the file's mode is 0644, set on the open file. 0, or -1 on failure.
int kvb_write_file(const char *path, const void *data, size_t n, bool append);
// The file opened for writing (appended, or created or truncated), never
// through a symbolic link at the path; -1 on failure.
int kvb_open_output(const char *path, bool append);
bool kvb_write_all(int fd, const void *data, size_t n);
// 0 when the file is absent or was removed, -1 when removal failed.
int kvb_remove_file(const char *path);
// The part of path before its last "/", or the working directory when
// there is none; 0, or -1 when it does not fit out (at most 255 characters).
int kvb_dir_of(const char *path, char *out, size_t size);
// Decimal digits of a non-negative integer (1 for 0).
int kvb_digit_count(int value);

// Splits s at runs of any delimiter character into an allocated array of
// allocated strings; *count gets their number. Free with kvb_split_free.
char **kvb_split(const char *s, const char *delims, int *count);
void kvb_split_free(char **parts, int count);
// Splits s into rows of row_width bytes of rows (each zeroed, then the part
// copied, cut to row_width - 1); only row_count parts are stored. The
// number of parts, or -1 for bad arguments or no part.
int kvb_split_rows(const char *s, const char *delims, char *rows, int row_count, int row_width);

// "datalen: N \n", "data:" and rows of 16 bytes, through the log writer.
void kvb_hex_dump(const void *data, size_t n);
// Two lower-case hex digits per byte into dst (2n bytes, no terminator).
void kvb_hex_encode(const uint8_t *src, size_t n, char *dst);
// Standard Base64 with "=" padding. Needs room for 4 * ceil(n / 3) + 1; a
// smaller room reports the needed size in *olen and fails with -1. For n = 0
// it reports 0 and writes nothing; else the text and a NUL, *olen = length.
int kvb_base64_encode(char *dst, size_t room, size_t *olen, const uint8_t *src, size_t n);

// RFC 1321 MD5; finishing writes the 16-byte digest and clears the context.
struct kvb_md5_ctx {
  mbedtls_md5_context md;
};
void kvb_md5_start(kvb_md5_ctx *ctx);
void kvb_md5_update(kvb_md5_ctx *ctx, const void *data, size_t n);
void kvb_md5_finish(kvb_md5_ctx *ctx, uint8_t digest[16]);
