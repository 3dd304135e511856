// Trace sink of the crypto primitives.
#include "crypto_primitives/ps_trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
// Held while the sink runs, so a sink must not call psTraceCrypto or ps_set_trace_sink itself:
// this mutex is not recursive.
std::mutex g_trace_mutex;
ps_trace_sink g_trace_sink;
}  // namespace

ps_trace_sink ps_set_trace_sink(ps_trace_sink sink) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  ps_trace_sink old = std::move(g_trace_sink);
  g_trace_sink = std::move(sink);
  return old;
}

void psTraceCrypto(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 511 characters and still ends in a null.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace_sink) {
    g_trace_sink(buf);
  } else {
    std::fputs(buf, stderr);
  }
}
