// The libc calls the compass daemon makes of its drivers and of time, taken
// over in the preloaded stand-in: descriptors of "/dev/msensor" and
// "/dev/gsensor" belong to the device model, and time runs on the virtual
// clock. Everything else is handed on to the next definition.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <unordered_map>

#include "device_model.h"
#include "virtual_clock.h"

namespace compass_sim {

namespace {

// The LL keeps the product in 64 bits: 1700000000 * 1000000 is 1.7e15, far beyond 32 bits. Before
// the first sleep, gettimeofday therefore reports tv_sec 1700000000 and tv_usec 0.
constexpr int64_t kEpochUs = 1700000000LL * 1000000;  // the virtual clock's start

std::atomic<int64_t> g_clock_us{kEpochUs};

// Guards the table behind fds(). Opening, looking up and closing a descriptor can happen on
// different threads, so each use of the table takes this lock first.
std::mutex g_fd_mutex;
// Built on first use, so a call that arrives before this library's static objects are set up still
// finds a table. It is not deleted, so a close during process exit finds one too.
std::unordered_map<int, Device>& fds() {
  static auto* m = new std::unordered_map<int, Device>();
  return *m;
}

// RTLD_NEXT searches the objects after this one in lookup order, so a wrapper finds the real call
// and not itself. Callers keep the result in a local static, so the search runs once per wrapper.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A descriptor of the model: a real one, so that its number is unique and
// close works on it.
int open_device(Device device) {
  // The memfd name is only a label and need not be unique: opening the same device twice gives two
  // descriptors, each with its own table entry.
  const int fd = memfd_create(device == Device::kMsensor ? "msensor" : "gsensor", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(g_fd_mutex);
  fds()[fd] = device;
  return fd;
}

// Copies the device out under the lock, so the caller can go on without holding it. For a foreign
// descriptor it returns false and leaves *out as it was.
bool device_of(int fd, Device* out) {
  std::lock_guard<std::mutex> lock(g_fd_mutex);
  const auto it = fds().find(fd);
  if (it == fds().end()) return false;
  *out = it->second;
  return true;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

int64_t clock_now_us() { return g_clock_us.load(); }
void clock_advance_us(int64_t us) { g_clock_us.fetch_add(us); }

}  // namespace compass_sim

using namespace compass_sim;

extern "C" {

// The device test comes before the variable argument is touched, so a device open ignores flags
// and mode altogether. Other paths go on with the caller's flags.
#define OPEN_WRAPPER(name)                                                   \
  int name(const char* path, int flags, ...) {                               \
    Device d;                                                                \
    if (device_for_path(path, &d)) return open_device(d);                    \
    va_list ap;                                                              \
    va_start(ap, flags);                                                     \
    const mode_t mode = mode_arg(flags, ap);                                 \
    va_end(ap);                                                              \
    static auto real = next<int (*)(const char*, int, ...)>(#name);          \
    return real(path, flags, mode);                                          \
  }

#define OPENAT_WRAPPER(name)                                                 \
  int name(int dirfd, const char* path, int flags, ...) {                    \
    Device d;                                                                \
    if (device_for_path(path, &d)) return open_device(d);                    \
    va_list ap;                                                              \
    va_start(ap, flags);                                                     \
    const mode_t mode = mode_arg(flags, ap);                                 \
    va_end(ap);                                                              \
    static auto real = next<int (*)(int, const char*, int, ...)>(#name);     \
    return real(dirfd, path, flags, mode);                                   \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

// The fortified entry points.
#define OPEN2_WRAPPER(name)                                                  \
  int name(const char* path, int flags) {                                    \
    Device d;                                                                \
    if (device_for_path(path, &d)) return open_device(d);                    \
    static auto real = next<int (*)(const char*, int)>(#name);               \
    return real(path, flags);                                                \
  }

OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)

int close(int fd) {
  {
    // The entry goes before the real close: once the kernel has the number back, another thread
    // may get it for an ordinary file, whose ioctl calls would then reach the device model.
    // Erasing a number that is not in the table does nothing.
    std::lock_guard<std::mutex> lock(g_fd_mutex);
    fds().erase(fd);
  }
  static auto real = next<int (*)(int)>("close");
  return real(fd);
}

// The third argument is taken as one pointer and handed on uninterpreted, to the model for its own
// descriptors and to the next ioctl for the rest.
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  Device d;
  if (device_of(fd, &d)) return device_ioctl(d, request, arg);
  static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  return real(fd, request, arg);
}

// libc declares these pointers non-null; a caller may still pass null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull-compare"
int gettimeofday(struct timeval* tv, void*) {
  const int64_t now = clock_now_us();
  if (tv) {
    tv->tv_sec = static_cast<time_t>(now / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(now % 1000000);
  }
  return 0;
}

// The clock id is ignored, so monotonic and real time read the same value. A clock at
// 1700000000020000 us gives tv_sec 1700000000 and tv_nsec 20000000.
int clock_gettime(clockid_t, struct timespec* ts) {
  const int64_t now = clock_now_us();
  if (ts) {
    ts->tv_sec = static_cast<time_t>(now / 1000000);
    ts->tv_nsec = static_cast<long>(now % 1000000) * 1000;
  }
  return 0;
}

#pragma GCC diagnostic pop

// Returns at once; only the virtual clock moves.
int usleep(useconds_t us) {
  clock_advance_us(static_cast<int64_t>(us));
  return 0;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) {
    errno = EINVAL;
    return -1;
  }
  // Parts of a microsecond are cut off: a request of 1500 ns advances the clock by 1 us, one of
  // 999 ns by nothing.
  clock_advance_us(static_cast<int64_t>(req->tv_sec) * 1000000 + req->tv_nsec / 1000);
  // No signal can cut this sleep short, so no time is ever left over.
  if (rem) rem->tv_sec = rem->tv_nsec = 0;
  return 0;
}

}  // extern "C"
