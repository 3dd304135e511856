// The log sink of the gatekeeper tests: keeps every formatted line.
#include <cstdarg>
#include <cstdio>

#include "gk_fakes.h"

namespace gkfake {
std::vector<std::string> g_log;
const std::vector<std::string> &log_lines() { return g_log; }
bool logged(const std::string &text) {
  for (const auto &l : g_log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}
void clear_log() { g_log.clear(); }
}  // namespace gkfake

extern "C" void log_error(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  gkfake::g_log.emplace_back(line);
}
