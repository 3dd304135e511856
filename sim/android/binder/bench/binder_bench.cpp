// A null binder transaction round trip through the service manager, beside
// a raw SOCK_SEQPACKET ping-pong between two processes in the same run, and
// their ratio. Usage: binder_bench <servicemanager> [--brief]
// (the program starts itself again as "--server" to serve the null calls).
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using namespace android;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how long an empty binder call takes and sets it against a plain socket echo between two
// processes. The parent times the echo first, then starts the service manager and a second copy of
// itself as the server, looks the service up by this name and times the calls. The children find
// each other through TEE_DATA_DIR, a temporary directory they inherit, so it has to be set before
// they start.
const String16 kName("bench.null");

class Null : public BBinder {
protected:
  status_t onTransact(uint32_t code, const Parcel &, Parcel *, uint32_t) override { return code == 1 ? OK : UNKNOWN_TRANSACTION; }
};

// Reads the clock itself, so it must be called right after the timed loop: 2000 calls in 40 ms
// give 20000 ns each.
double nsPer(Clock::time_point t0, int n) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) / n;
}

// Returns -1 if no socket pair can be made.
double rawRoundTrip(int n) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return -1;
  pid_t echo = ::fork();
  if (echo == 0) {
    ::close(sv[0]);
    char b[64];
    // Echoes until recv returns 0, which happens once the parent closes its end; the child's own
    // copy of that end must be closed for this to work.
    for (ssize_t r; (r = ::recv(sv[1], b, sizeof b, 0)) > 0;) ::send(sv[1], b, static_cast<size_t>(r), 0);
    // Leaves without running the exit handlers or flushing the output buffers copied from the
    // parent.
    _exit(0);
  }
  ::close(sv[1]);
  char b[64] = {};
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    ::send(sv[0], b, 40, 0);
    ::recv(sv[0], b, sizeof b, 0);
  }
  double ns = nsPer(t0, n);
  ::close(sv[0]);
  ::waitpid(echo, nullptr, 0);
  return ns;
}

// A null arg ends the argument list early, so the program gets only its own path.
pid_t spawn(const char *path, const char *arg) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path, path, arg, nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--server") == 0) {
    if (defaultServiceManager()->addService(kName, new Null()) != OK) return 1;
    // Serves calls on this thread; the parent ends the process with SIGKILL.
    IPCThreadState::self()->joinThreadPool();
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc < 2 ? stderr : stdout, "usage: binder_bench <servicemanager> [--brief]\n");
    return argc < 2 ? 2 : 0;
  }
  const int n = argc > 2 && std::strcmp(argv[2], "--brief") == 0 ? 2000 : 50000;
  char tmpl[] = "/tmp/binder-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("TEE_DATA_DIR", tmpl, 1);
  double raw = rawRoundTrip(n);
  pid_t sm = spawn(argv[1], nullptr);
  // Waits for the manager's socket for at most 200 x 10 ms, about two seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(std::string(tmpl) + "/binder/socket"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[len > 0 ? len : 0] = '\0';
  pid_t server = spawn(self, "--server");
  sp<IBinder> target = defaultServiceManager()->getService(kName);
  int failures = 0;
  double binder = -1;
  if (target != nullptr) {
    Parcel data, reply;
    // Warm-up calls, neither timed nor checked.
    for (int i = 0; i < 100; i++) target->transact(1, data, &reply);  // warm
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) failures += target->transact(1, data, &reply) != OK;
    binder = nsPer(t0, n);
  }
  ::kill(server, SIGKILL);
  ::kill(sm, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::waitpid(sm, nullptr, 0);
  std::filesystem::remove_all(tmpl);
  if (binder < 0 || failures) {
    std::fprintf(stderr, "binder_bench: the null transaction failed (%d failures)\n", failures);
    return 1;
  }
  std::printf("binder null transaction round trip: %.1f us (%d calls)\n", binder / 1000, n);
  std::printf("raw seqpacket round trip:            %.1f us\n", raw / 1000);
  std::printf("ratio binder/raw:                    %.2f\n", binder / raw);
  return 0;
}
