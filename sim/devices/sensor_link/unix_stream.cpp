#include "unix_stream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim::unix_stream {

namespace {

bool make_address(const std::filesystem::path &path, sockaddr_un &addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string &s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

} // namespace

int listen_private(const std::filesystem::path &path, int backlog) {
  sockaddr_un addr{};
  if (!make_address(path, addr))
    throw std::runtime_error("the socket path " + path.string() + " is too long");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      throw std::runtime_error(path.string() + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0)
      throw std::runtime_error(sys_error("cannot remove the stale socket " + path.string()));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error(sys_error("socket"));
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    const std::string why = std::strerror(bound != 0 ? bind_errno : errno);
    if (bound == 0)
      ::unlink(path.c_str());
    ::close(fd);
    throw std::runtime_error("cannot listen on " + path.string() + ": " + why);
  }
  return fd;
}

int connect_same_user(const std::filesystem::path &path) {
  sockaddr_un addr{};
  if (!make_address(path, addr))
    return -1; // no server could have bound it
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error(sys_error("socket"));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED)
      return -1;
    errno = e;
    throw std::runtime_error(sys_error("cannot connect to " + path.string()));
  }
  uid_t uid = 0;
  pid_t pid = 0;
  if (!peer_is_same_user(fd, uid, pid)) {
    ::close(fd);
    throw std::runtime_error("the server of " + path.string() + " runs as uid " + std::to_string(uid) + ", not ours");
  }
  return fd;
}

bool peer_is_same_user(int fd, uid_t &uid, pid_t &pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  uid = cred.uid;
  pid = cred.pid;
  return known && cred.uid == ::geteuid();
}

bool read_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool send_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

} // namespace sim::unix_stream
