// servicemanager: the host's binder driver and service manager in one
// process, listening on DIR/binder/socket of the phone's data directory.
#include "manager.h"

#include <binder_sim/wire.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sets up the listening socket and hands it to the Manager, which then serves on this one thread.
// The order matters: directories first, then a stale socket file is removed, then bind,
// permissions and listen, and only then the ready line that a starter can wait for. Exit status is
// 0 for help, 2 for a bad argument and 1 for any failure.
void usage(FILE *out) {
  std::fprintf(out,
               "usage: servicemanager [--help]\n"
               "\n"
               "Serves binder transactions between the phone's processes and the names of\n"
               "their services, on the socket binder/socket below the phone's data\n"
               "directory ($TEE_DATA_DIR, else ./phone-data). Permissions granted to uids\n"
               "are read from binder/permissions there, one line per uid:\n"
               "  <uid> <permission> [<permission> ...]\n"
               "It prints \"servicemanager: ready\" once it listens, and serves until killed.\n");
}

// Reads errno, so it must be called before anything else can overwrite it.
int fail(const char *what, const std::string &path) {
  std::fprintf(stderr, "servicemanager: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "servicemanager: unknown argument %s\n", argv[i]);
    usage(stderr);
    return 2;
  }
  // Writing to a process that has gone then returns an error instead of ending the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::string path = binder_sim::socketPath();
  std::string dir = path.substr(0, path.rfind('/'));
  std::string parent = dir.substr(0, dir.rfind('/'));
  ::mkdir(parent.c_str(), 0755);
  // The parent's mkdir goes unchecked because its failure shows here; an existing directory is
  // fine.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot make", dir);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >= and the + 1 in the copy.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return fail("cannot listen on", path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot make a socket for", path);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return fail("cannot bind", path);
  // Like a binder device, open to every local user: who is calling comes
  // from the socket's peer credentials alone.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, 64) != 0) return fail("cannot listen on", path);
  std::printf("servicemanager: ready\n");
  // Stdout is buffered when it is a pipe, so without the flush a waiting reader would not see the
  // line.
  std::fflush(stdout);
  servicemanager::Manager(fd, binder_sim::permissionsPath()).run();
  return fail("stopped serving", path);
}
