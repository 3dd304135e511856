// ridgemond: registers the fingerprint daemon's service object and serves
// the framework's binder requests on the main thread.
#include "PelvarFingerprintDaemonProxy.h"
#include "ridgemond_log.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>

#include <cstdio>
#include <cstring>

using namespace android;

// Looks at the arguments first, so a help request or a mistake ends before the service manager is
// contacted. Otherwise it gets the service object from getInstance(), registers it under its
// descriptor and then gives the main thread to binder, so the name is not published before its
// object exists.
int main(int argc, char **argv) {
  if (argc > 1) {
    bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (!help) std::fprintf(stderr, "ridgemond: unknown argument %s\n", argv[1]);
    // Help goes to stdout with status 0; an unknown argument puts the same text on stderr with
    // status 2.
    std::fprintf(help ? stdout : stderr,
                 "usage: ridgemond [--help]\n"
                 "\n"
                 "The fingerprint daemon: registers \"android.hardware.fingerprint.IPelvarFingerprintDaemon\"\n"
                 "with the service manager and serves the fingerprint framework's requests,\n"
                 "forwarding them to libpv_hal. It takes no arguments; it logs under the tag\n"
                 "\"ridgemond\" and exits with -1 when the registration is refused.\n");
    return help ? 0 : 2;
  }
  RLOGI("Starting ridgemond");
  RLOGI("PelvarFingerprintDaemon version:%s", "ridgemond_v1.1.1");
  sp<IServiceManager> sm = defaultServiceManager();
  sp<PelvarFingerprintDaemonProxy> proxy = PelvarFingerprintDaemonProxy::getInstance();
  // The false keeps isolated processes from looking the service up.
  status_t ret = sm->addService(PelvarFingerprintDaemonProxy::descriptor, proxy, false);
  if (ret != OK) {
    RLOGE("Couldn't register ridgemond binder service!");
    // A parent process sees this as exit status 255.
    return -1;
  }
  IPCThreadState::self()->joinThreadPool();
  RLOGI("Done");
  return 0;
}
