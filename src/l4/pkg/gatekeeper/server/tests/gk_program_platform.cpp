// Platform fakes of gk_service_on_fakes (tests only): files kept in the
// clear in $GK_FILES_DIR, a fixed hardware unique key, random bytes from
// OpenSSL, and a secure clock that runs $GK_CLOCK_SCALE times faster than
// the host's monotonic clock (from $GK_CLOCK_START_MS).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/rand.h>

#include "crypto_primitives/ps_platform.h"
#include "gatekeeper/gk_platform.h"

namespace {

// Backs the service's platform calls with the host: file names are resolved inside one directory,
// so records outlive the process when a later run is given the same directory. The key never
// changes between runs, while the clock starts afresh in each process. The environment variables
// choose the directory, the clock's start and its speed.
std::string path_of(const char *name) {
  const char *dir = getenv("GK_FILES_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

uint64_t env_u64(const char *name, uint64_t fallback) {
  const char *v = getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

// The flags go to the host's open unchanged; mode 0660 matters only when they ask for a file to be
// created.
extern "C" int fc_open(const char *name, int flags) { return ::open(path_of(name).c_str(), flags, 0660); }
extern "C" int fc_read(int fd, void *buffer, uint32_t length) { return static_cast<int>(::read(fd, buffer, length)); }
extern "C" int fc_write(int fd, const void *buffer, uint32_t length) {
  return static_cast<int>(::write(fd, buffer, length));
}
extern "C" int fc_close(int fd) { return ::close(fd); }
extern "C" int fc_exist(const char *name) { return ::access(path_of(name).c_str(), F_OK) == 0 ? 1 : 0; }

extern "C" int Sst_Open(const char *, uint32_t *device, int32_t *handle) {
  *device = 1;
  *handle = 1;
  return 0;
}
extern "C" int Sst_Close(uint32_t, int32_t) { return 0; }
extern "C" int sst_get_huk(int32_t, unsigned char *buffer, uint32_t length) {
  if (length != 32) return -1;
  memset(buffer, 0x5a, 32);
  return 0;
}

extern "C" int gk_secure_clock_ms(uint64_t *ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Set once, on the first call, so the first reading is exactly the start value. With start
  // 100000 and scale 1000, a call 30 ms later reads 130000.
  static const uint64_t origin = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  const uint64_t host = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  *ms = env_u64("GK_CLOCK_START_MS", 0) + (host - origin) * env_u64("GK_CLOCK_SCALE", 1);
  return 0;
}

int32_t psGetEntropy(unsigned char *buf, uint32_t len, void *) {
  // RAND_bytes reports success as 1, while this call returns the number of bytes delivered, or -1.
  return RAND_bytes(buf, static_cast<int>(len)) == 1 ? static_cast<int32_t>(len) : -1;
}
