// Trace output of the crypto primitives ("psAssert", "FAILED:" lines).
#pragma once

#include <functional>
#include <string>

// Receives every trace line; the default writes to stderr.
using ps_trace_sink = std::function<void(const std::string &line)>;

// Installs a sink (an empty function restores the default); returns the old one.
ps_trace_sink ps_set_trace_sink(ps_trace_sink sink);

// printf-style trace output through the installed sink.
void psTraceCrypto(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Argument assertion in the crypto library's style: reports the failed
// condition and evaluates to false so the caller can bail out.
#define psAssert(C)                                                                  \
  ((C) ? true                                                                        \
       : (psTraceCrypto("psAssert %s", __FILE_NAME__), psTraceCrypto(":%d ", __LINE__), \
          psTraceCrypto("%s", #C), false))
