// The base library's memory calls (libquorvix), counted.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fairlens/fairlens_vendor.h"
#include "vendor_stats.h"

namespace {

// The names stand in the order of VendorCounter; a new counter needs its name at the same place.
std::atomic<long> g_counts[kCounterCount];
const char* const kNames[kCounterCount] = {"alloc",      "free",    "set",         "create", "initialise",
                                           "uninitialise", "release", "face_detect", "process"};

void write_stats() {
  const char* path = std::getenv("FAIRLENS_VENDOR_STATS");
  if (!path || !*path) return;
  char line[512];
  int n = 0;
  // Each round appends at n, giving "alloc=3 free=1 set=0" and so on. Names, signs and nine
  // numbers of at most 20 characters come to 262 bytes, so the line fits in 512.
  for (int i = 0; i < kCounterCount; ++i)
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s%s=%ld", i ? " " : "", kNames[i],
                       g_counts[i].load());
  line[n++] = '\n';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = ::write(fd, line, static_cast<size_t>(n));
  (void)w;
  ::close(fd);
}

}  // namespace

extern "C" {

// Counts first and writes afterwards, so the file already includes the current call.
void fairlens_vendor_count(int counter) {
  if (counter < 0 || counter >= kCounterCount) return;
  ++g_counts[counter];
  write_stats();
}

// The call is counted even when a size of zero or less yields null.
void* MMemAlloc(void*, int32_t size) {
  fairlens_vendor_count(kCountAlloc);
  return size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}

void MMemFree(void*, void* p) {
  fairlens_vendor_count(kCountFree);
  std::free(p);
}

void MMemSet(void* p, int32_t value, int32_t size) {
  fairlens_vendor_count(kCountSet);
  if (p && size > 0) std::memset(p, value, static_cast<size_t>(size));
}

}  // extern "C"
