/*
 * Opens stream sockets that belong to one user, checked from both ends, and runs a server that
 * gives each accepted peer its own thread. The constructor already binds and listens, so clients
 * can connect before start() launches the accept loop. The loop adds peers; a finished serve
 * thread marks itself done and writes to the ended pipe, which wakes the loop to join it and close
 * its socket. stop() wakes the loop through the stop pipe and joins it before touching the
 * remaining peers. The peer list and the done flags change under one mutex.
 */
#include "unix_stream.h"

#include <fcntl.h>
#include <poll.h>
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

// Refuses a path that does not fit instead of truncating it, which would name another file. The
// terminator needs a byte too: with Linux's 108-byte sun_path, 107 characters fit and 108 do not.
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
  // lstat does not follow links, so a symbolic link here counts as "not a socket" and is left
  // alone, even if it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      throw std::runtime_error(path.string() + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0)
      throw std::runtime_error(sys_error("cannot remove the stale socket " + path.string()));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error(sys_error("socket"));
  // bind creates the file with 0777 & ~0177 = 0600. The mask is process-wide, so it is put back
  // right after, with bind's errno saved first.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    // Taken before unlink and close, which may overwrite errno. The file is removed only if bind
    // succeeded, since otherwise it is not ours.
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
    // close may have changed errno, and sys_error reads it.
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

// Compares effective uids. If the lookup fails, the zeroed credentials give uid 0 and pid 0, and
// the answer is false.
bool peer_is_same_user(int fd, uid_t &uid, pid_t &pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  uid = cred.uid;
  pid = cred.pid;
  return known && cred.uid == ::geteuid();
}

// Loops because a stream may deliver fewer bytes than asked. On false, part of the buffer may
// already be filled.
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
    // With MSG_NOSIGNAL a closed peer shows up as an error return instead of a signal that would
    // end the process.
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

PeerServer::PeerServer(const std::filesystem::path &path, int backlog, size_t max_peers)
    : _path(path), _max_peers(max_peers) {
  _listen_fd = listen_private(_path, backlog);
  // The ended pipe is non-blocking so that draining it stops once it is empty. The destructor does
  // not run when a constructor throws, so the cleanup is done here.
  if (::pipe2(_stop_pipe, O_CLOEXEC) != 0 || ::pipe2(_ended_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string why = std::strerror(errno);
    for (int fd : {_stop_pipe[0], _stop_pipe[1]})
      if (fd >= 0)
        ::close(fd);
    ::close(_listen_fd);
    ::unlink(_path.c_str());
    throw std::runtime_error("cannot listen on " + _path.string() + ": " + why);
  }
}

PeerServer::~PeerServer() { stop(std::chrono::milliseconds(0)); }

void PeerServer::start(Handlers handlers) {
  _h = std::move(handlers);
  _accept_thread = std::thread([this] { accept_loop(); });
}

// Final: the descriptors are closed, so the server cannot be started again. _stopped is a plain
// bool, so calls must not overlap.
void PeerServer::stop(std::chrono::milliseconds grace) {
  if (_stopped)
    return;
  _stopped = true;
  const char c = 1;
  // Nobody here reads this byte, so the pipe stays readable for the accept loop and every serve
  // handler at once.
  [[maybe_unused]] const ssize_t n = ::write(_stop_pipe[1], &c, 1);
  if (_accept_thread.joinable())
    _accept_thread.join();
  {
    // Each peer answers what it was asked and ends; the rest are cut off
    // at the deadline.
    std::unique_lock l(_peers_mu);
    _peers_cv.wait_for(l, grace, [this] {
      for (auto &p : _peers)
        if (!p->done)
          return false;
      return true;
    });
    // shutdown wakes a thread blocked on the socket but keeps the descriptor number reserved; reap
    // closes it after the join.
    for (auto &p : _peers)
      ::shutdown(p->fd, SHUT_RDWR);
  }
  reap(true);
  ::close(_listen_fd);
  ::unlink(_path.c_str());
  // Closed last, because peer threads write to the ended pipe until they are joined.
  for (int fd : {_stop_pipe[0], _stop_pipe[1], _ended_pipe[0], _ended_pipe[1]})
    ::close(fd);
}

// Peers are moved out under the lock but joined outside it: an ending thread needs _peers_mu to
// set done, so joining under the lock could deadlock.
void PeerServer::reap(bool all) {
  std::list<std::unique_ptr<Peer>> finished;
  {
    std::lock_guard g(_peers_mu);
    for (auto it = _peers.begin(); it != _peers.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = _peers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &p : finished) {
    p->thread.join();
    ::close(p->fd);
  }
}

void PeerServer::accept_loop() {
  for (;;) {
    pollfd fds[3] = {{_listen_fd, POLLIN, 0}, {_stop_pipe[0], POLLIN, 0}, {_ended_pipe[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR)
      return;
    if (fds[1].revents != 0)
      return;
    if (fds[2].revents != 0) {
      char drain[64];
      // Drained before reaping: done is set before the byte is written, so a peer ending after the
      // drain leaves a new byte and wakes the loop again.
      while (::read(_ended_pipe[0], drain, sizeof drain) > 0) {
      }
      reap(false);
    }
    if ((fds[0].revents & POLLIN) == 0)
      continue;
    const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peer_is_same_user(fd, uid, pid)) {
      ::close(fd);
      if (_h.refused)
        _h.refused(uid, pid);
      continue;
    }
    std::lock_guard g(_peers_mu);
    // Ended peers count towards the limit until they are reaped.
    if (_peers.size() >= _max_peers) {
      if (_h.full)
        _h.full(fd);
      ::close(fd);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    // The list holds pointers, so this reference stays valid while entries move. The lock is held
    // until p.thread is assigned, so no one can join it too early.
    Peer &p = *peer;
    _peers.push_back(std::move(peer));
    p.thread = std::thread([this, &p] {
      _h.serve(p.fd, _stop_pipe[0]);
      {
        // Set under the mutex so that stop() cannot miss the notification between testing done and
        // going to sleep.
        std::lock_guard g(_peers_mu);
        p.done = true;
      }
      _peers_cv.notify_all();
      const char c = 1;
      [[maybe_unused]] const ssize_t n = ::write(_ended_pipe[1], &c, 1);
    });
  }
}

} // namespace sim::unix_stream
