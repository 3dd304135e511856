// Logger of the secondary RSA implementation.
#include "matrix_s/alt_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Formats leveled messages onto one shared stream, standard error unless a descriptor has been
// set. The public calls hand their arguments to vlog, which holds the mutex while it writes
// prefix, message and flush, so lines from several threads do not mix. The mutex is not recursive,
// so the error counter is raised before vlog is entered, not inside it. No newline is added; the
// format string must bring its own.
std::mutex g_log_mutex;
FILE *g_stream = nullptr;  // null: standard error
std::string g_name;
bool g_with_pid = false;
bool g_strict = false;
int g_errors = 0;

FILE *stream() { return g_stream != nullptr ? g_stream : stderr; }

void vlog(const char *level, const char *fmt, va_list ap) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  FILE *f = stream();
  std::string pid = g_with_pid ? "[" + std::to_string(static_cast<unsigned>(getpid())) + "]" : "";
  // With name "abc" and pid 42 the prefix is "abc[42]: "; without a name it is "?[42]: ".
  if (!g_name.empty()) {
    std::fprintf(f, "%s%s: %s", g_name.c_str(), pid.c_str(), level);
  } else {
    std::fprintf(f, "?%s: %s", pid.c_str(), level);
  }
  std::vfprintf(f, fmt, ap);
  std::fflush(f);
}

}  // namespace

void alt_log_set_fd(int fd) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Descriptor 2 returns to stderr itself, which this code does not close.
  if (fd == 2) {
    if (g_stream != nullptr) std::fclose(g_stream);
    g_stream = nullptr;
    return;
  }
  // The duplicate belongs to the stream, so a later fclose leaves the caller's descriptor open.
  int dup_fd = fd >= 0 ? dup(fd) : -1;
  FILE *f = dup_fd >= 0 ? fdopen(dup_fd, "a") : nullptr;
  // On failure the former stream stays in use.
  if (f == nullptr) {
    if (dup_fd >= 0) close(dup_fd);
    std::fprintf(stderr, "can't open fd %d for logging: %s\n", fd, std::strerror(errno));
    return;
  }
  if (g_stream != nullptr) std::fclose(g_stream);
  g_stream = f;
}

void alt_log_set_name(const char *name) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_name = name != nullptr ? name : "";
}

void alt_log_set_pid(bool with_pid) { g_with_pid = with_pid; }
void alt_log_set_strict(bool strict) { g_strict = strict; }

int alt_log_get_errorcount(bool clear) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  int n = g_errors;
  if (clear) g_errors = 0;
  return n;
}

void alt_log_inc_errorcount() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  ++g_errors;
}

#define ALT_LOG_BODY(level)  \
  va_list ap;                \
  va_start(ap, fmt);         \
  vlog(level, fmt, ap);      \
  va_end(ap)

void alt_log_info(const char *fmt, ...) { ALT_LOG_BODY(""); }

void alt_log_warning(const char *fmt, ...) {
  // Strict mode turns a warning into a counted error.
  if (g_strict) {
    alt_log_inc_errorcount();
    ALT_LOG_BODY("ERROR: ");
  } else {
    ALT_LOG_BODY("WARNING: ");
  }
}

void alt_log_error(const char *fmt, ...) {
  alt_log_inc_errorcount();
  ALT_LOG_BODY("");
}

void alt_log_fatal(const char *fmt, ...) {
  ALT_LOG_BODY("fatal: ");
  std::exit(2);
}

void alt_log_bug(const char *fmt, ...) {
  ALT_LOG_BODY("Ohhhh jeeee: ");
  std::abort();
}

void alt_log_bug_at(const char *file, int line, const char *func) {
  alt_log_bug("... this is a bug (%s:%d:%s)\n", file, line, func);
}

void alt_log_debug(const char *fmt, ...) { ALT_LOG_BODY("DBG: "); }

void alt_log_hexdump(const char *text, const unsigned char *buf, size_t len) {
  // Writes directly under the lock, since calling vlog here would deadlock.
  std::lock_guard<std::mutex> lock(g_log_mutex);
  FILE *f = stream();
  if (text != nullptr) std::fputs(text, f);
  for (size_t i = 0; i < len; ++i) std::fprintf(f, " %02X", buf[i]);
  std::fputc('\n', f);
  std::fflush(f);
}
