#include "kvb_utils.h"

#include <mbedtls/base64.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_log_file;

} // namespace

bool kvb_write_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

bool is_delim(char c, const char *delims) { return c != '\0' && std::strchr(delims, c) != nullptr; }

// The next part of *p between runs of delimiters: false at the end.
bool next_part(const char *&p, const char *delims, const char **start, size_t *len) {
  while (is_delim(*p, delims))
    ++p;
  if (!*p)
    return false;
  *start = p;
  while (*p && !is_delim(*p, delims))
    ++p;
  *len = static_cast<size_t>(p - *start);
  return true;
}

} // namespace

void kvb_set_log_file(const char *path) { g_log_file = path ? path : ""; }

void kvb_log(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  if (static_cast<size_t>(n) >= sizeof buf)
    n = sizeof buf - 1;
  if (!g_log_file.empty())
    kvb_write_file(g_log_file.c_str(), buf, static_cast<size_t>(n), true);
  std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  std::fflush(stdout);
}

long kvb_file_size(const char *path) {
  if (!path || !*path)
    return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st {};
  const int r = ::fstat(fd, &st);
  ::close(fd);
  return r == 0 ? static_cast<long>(st.st_size) : -1;
}

int kvb_read_file(const char *path, void *buf, size_t n) {
  if (!path || !*path || (!buf && n))
    return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -2;
  size_t got = 0;
  char *p = static_cast<char *>(buf);
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return 0;
}

int kvb_create_file(const char *path) { return kvb_write_file(path, "", 0, false); }

int kvb_exists(const char *path) { return path && *path && ::access(path, F_OK) == 0 ? 1 : 0; }

int kvb_open_output(const char *path, bool append) {
  if (!path || !*path)
    return -1;
  const int how = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  return ::open(path, how, 0644);
}

int kvb_write_file(const char *path, const void *data, size_t n, bool append) {
  if (!data && n)
    return -1;
  const int fd = kvb_open_output(path, append);
  if (fd < 0)
    return -1;
  const bool ok = ::fchmod(fd, 0644) == 0 && kvb_write_all(fd, data, n);
  return ::close(fd) == 0 && ok ? 0 : -1;
}

int kvb_remove_file(const char *path) {
  if (!path || !*path)
    return -1;
  if (::unlink(path) == 0 || errno == ENOENT)
    return 0;
  return -1;
}

int kvb_dir_of(const char *path, char *out, size_t size) {
  if (!path || !out || size == 0)
    return -1;
  const char *slash = std::strrchr(path, '/');
  if (!slash) {
    char cwd[256];
    if (!::getcwd(cwd, sizeof cwd))
      return -1;
    const int n = std::snprintf(out, size, "%s", cwd);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
  }
  const size_t len = static_cast<size_t>(slash - path);
  if (len >= size || len > 255)
    return -1;
  std::memcpy(out, path, len);
  out[len] = '\0';
  return 0;
}

int kvb_digit_count(int value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

char **kvb_split(const char *s, const char *delims, int *count) {
  if (count)
    *count = 0;
  if (!s || !delims || !count)
    return nullptr;
  const char *start;
  size_t len;
  int parts = 0;
  for (const char *p = s; next_part(p, delims, &start, &len);)
    ++parts;
  char **out = static_cast<char **>(std::calloc(static_cast<size_t>(parts) + 1, sizeof(char *)));
  if (!out)
    return nullptr;
  int i = 0;
  for (const char *p = s; i < parts && next_part(p, delims, &start, &len); ++i) {
    out[i] = strndup(start, len);
    if (!out[i]) {
      kvb_split_free(out, i);
      return nullptr;
    }
  }
  *count = parts;
  return out;
}

void kvb_split_free(char **parts, int count) {
  if (!parts)
    return;
  for (int i = 0; i < count; ++i)
    std::free(parts[i]);
  std::free(parts);
}

int kvb_split_rows(const char *s, const char *delims, char *rows, int row_count, int row_width) {
  if (!s || !delims || !rows || row_count <= 0 || row_width <= 0)
    return -1;
  const char *start;
  size_t len;
  int parts = 0;
  for (const char *p = s; next_part(p, delims, &start, &len); ++parts) {
    if (parts < row_count) {
      char *row = rows + static_cast<size_t>(parts) * static_cast<size_t>(row_width);
      std::memset(row, 0, static_cast<size_t>(row_width));
      std::memcpy(row, start, std::min(len, static_cast<size_t>(row_width - 1)));
    }
  }
  return parts ? parts : -1;
}

void kvb_hex_dump(const void *data, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(data);
  kvb_log("datalen: %d \n", static_cast<int>(n));
  kvb_log("data:\n");
  for (size_t row = 0; row < n; row += 16) {
    char line[16 * 3 + 16 + 16];
    int at = std::snprintf(line, sizeof line, "%07zx: ", row);
    for (size_t i = row; i < row + 16; ++i)
      at += i < n ? std::snprintf(line + at, sizeof line - at, "%02x ", b[i])
                  : std::snprintf(line + at, sizeof line - at, "   ");
    for (size_t i = row; i < row + 16; ++i)
      line[at++] = i < n ? (b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '.') : ' ';
    line[at] = '\0';
    kvb_log("%s\n", line);
  }
}

void kvb_hex_encode(const uint8_t *src, size_t n, char *dst) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    dst[2 * i] = digits[src[i] >> 4];
    dst[2 * i + 1] = digits[src[i] & 15];
  }
}

int kvb_base64_encode(char *dst, size_t room, size_t *olen, const uint8_t *src, size_t n) {
  size_t len = 0;
  const int r = mbedtls_base64_encode(reinterpret_cast<unsigned char *>(dst), room, &len, src, n);
  if (olen)
    *olen = len;
  return r == 0 ? 0 : -1;
}

void kvb_md5_start(kvb_md5_ctx *ctx) {
  mbedtls_md5_init(&ctx->md);
  mbedtls_md5_starts_ret(&ctx->md);
}

void kvb_md5_update(kvb_md5_ctx *ctx, const void *data, size_t n) {
  mbedtls_md5_update_ret(&ctx->md, static_cast<const unsigned char *>(data), n);
}

void kvb_md5_finish(kvb_md5_ctx *ctx, uint8_t digest[16]) {
  mbedtls_md5_finish_ret(&ctx->md, digest);
  mbedtls_md5_free(&ctx->md);
}
