/* Android log sink of the host. Debian's liblog filters records below INFO
 * and writes the rest to stderr in its own format; the tests need every
 * record, in a form they can match and capture. Loading this library
 * installs a logger that lets all priorities through and writes each record
 * as "<priority> <tag> <message>\n" (the message byte for byte, so a
 * message's own newlines stay) to stderr and, when ANDROID_LOG_FILE names
 * a file, appends it there. One write per record, so records of several
 * threads and processes do not interleave. */
#include <android/log.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LOGSINK_FILE_ENV "ANDROID_LOG_FILE"

static int g_capture_fd = -1;
static pthread_once_t g_capture_once = PTHREAD_ONCE_INIT;

static void open_capture(void) {
  const char *path = getenv(LOGSINK_FILE_ENV);
  if (path && *path)
    g_capture_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

static void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    p += w;
    n -= (size_t)w;
  }
}

static void sink_logger(const struct __android_logger_data *data, const char *message) {
  const char *tag = data && data->tag ? data->tag : "";
  const char *msg = message ? message : "";
  const int prio = data ? data->priority : 0;
  char small[1024];
  char *line = small;
  int n = snprintf(small, sizeof small, "%d %s %s\n", prio, tag, msg);
  if (n < 0)
    return;
  if ((size_t)n >= sizeof small) {
    line = malloc((size_t)n + 1);
    if (!line)
      return;
    snprintf(line, (size_t)n + 1, "%d %s %s\n", prio, tag, msg);
  }
  pthread_once(&g_capture_once, open_capture);
  write_all(STDERR_FILENO, line, (size_t)n);
  if (g_capture_fd >= 0)
    write_all(g_capture_fd, line, (size_t)n);
  if (line != small)
    free(line);
}

__attribute__((constructor)) static void install_sink(void) {
  __android_log_set_logger(sink_logger);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}
