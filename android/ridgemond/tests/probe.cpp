// ridgemond_probe: a framework process of the daemon's tests, started under
// a chosen uid. Commands:
//   codes good|bad        sends codes 1-35 with an empty request; prints
//                         "<code>=<status>" for each
//   hold-main [delay-ms]  registers a callback with init (twice with
//                         "twice"), opens the HAL, prints "ready" and waits
//   hold-test             registers a test callback, prints "ready" and waits
//   whoami                prints the uid and pid the test's WhoAmI service saw
//   register <name>       registers a service under name, prints the status
//                         and waits
#include "framework.h"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace android;

namespace {

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

int registerCallback(uint32_t code, const sp<IBinder> &cb) {
  Parcel data = fw::request();
  data.writeStrongBinder(cb);
  Parcel reply;
  return fw::call(code, data, &reply);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: ridgemond_probe codes good|bad | hold-main [delay-ms] [twice] | hold-test | whoami |\n"
                 "                       register <name>\n");
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  if (cmd == "codes" && argc == 3) {
    bool good = std::strcmp(argv[2], "good") == 0;
    for (uint32_t code = 1; code <= 35; code++) {
      Parcel reply;
      std::printf("%u=%d\n", code, fw::call(code, fw::request(good), &reply));
    }
    return 0;
  }
  if (cmd == "hold-main") {
    int delay = argc > 2 ? std::atoi(argv[2]) : 0;
    ProcessState::self()->startThreadPool();
    sp<IBinder> cb = new fw::RecordingCallback(delay);
    int st = registerCallback(11, cb);
    if (argc > 3 && std::strcmp(argv[3], "twice") == 0 && st == 0) st = registerCallback(11, cb);
    Parcel reply;
    if (st == 0) st = fw::call(9, fw::request(), &reply);
    if (st != 0 || reply.readExceptionCode() != 0 || reply.readInt64() != 0) {
      std::printf("failed %d\n", st);
      return 1;
    }
    ready();
  }
  if (cmd == "hold-test") {
    ProcessState::self()->startThreadPool();
    int st = registerCallback(20, new fw::RecordingCallback());
    if (st != 0) {
      std::printf("failed %d\n", st);
      return 1;
    }
    ready();
  }
  if (cmd == "whoami") {
    sp<IBinder> who = defaultServiceManager()->getService(String16("ridgemond.test.whoami"));
    if (who == nullptr) return 1;
    Parcel data, reply;
    if (who->transact(1, data, &reply) != 0) return 1;
    int32_t uid = reply.readInt32();
    int32_t pid = reply.readInt32();
    std::printf("uid=%d pid=%s\n", uid, pid == getpid() ? "own" : "other");
    return 0;
  }
  if (cmd == "register" && argc == 3) {
    std::printf("status=%d\n", defaultServiceManager()->addService(String16(argv[2]), new BBinder()));
    ready();
  }
  std::fprintf(stderr, "ridgemond_probe: unknown command %s\n", argv[1]);
  return 2;
}
