// Private Unix stream sockets between the phone's processes: a listening
// socket born 0600, peers of the same user only (SO_PEERCRED), and whole
// reads and writes that raise no SIGPIPE.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace sim::unix_stream {

// Binds and listens on `path` with mode 0600 (no moment in which another
// user may connect); a socket file already there is replaced. Throws
// std::runtime_error with the reason.
int listen_private(const std::filesystem::path &path, int backlog);
// Connects; -1 when nothing listens there (no socket, or a stale one).
// Throws std::runtime_error for any other failure and when the listener
// runs as another user.
int connect_same_user(const std::filesystem::path &path);
// Whether the peer of a connected socket runs as this process's user; its
// uid and pid for a refusal's log line.
bool peer_is_same_user(int fd, uid_t &uid, pid_t &pid);
// False at end of stream or on an error (the connection is over either way).
bool read_all(int fd, uint8_t *p, size_t n);
bool send_all(int fd, const uint8_t *p, size_t n);

// A private listening socket whose peers (of this user only) are each
// served on a thread of their own, at most `max_peers` at once.
class PeerServer {
public:
  struct Handlers {
    // Serves one peer until it returns; `stop_fd` turns readable when the
    // server stops. The server closes `fd` afterwards.
    std::function<void(int fd, int stop_fd)> serve;
    // A peer past max_peers, just before it is closed.
    std::function<void(int fd)> full;
    // A peer of another user (already closed).
    std::function<void(uid_t uid, pid_t pid)> refused;
  };
  // Listens at once (listen_private); throws std::runtime_error.
  PeerServer(const std::filesystem::path &path, int backlog, size_t max_peers);
  ~PeerServer();
  PeerServer(const PeerServer &) = delete;
  PeerServer &operator=(const PeerServer &) = delete;

  void start(Handlers handlers);
  // Stops accepting; lets each peer end on its own for up to `grace`, cuts
  // the rest off, joins them and removes the socket. Idempotent.
  void stop(std::chrono::milliseconds grace);

private:
  struct Peer {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void reap(bool all);

  std::filesystem::path _path;
  size_t _max_peers;
  Handlers _h;
  int _listen_fd = -1;
  int _stop_pipe[2] = {-1, -1};
  // A peer that ends wakes the accept loop through it, to be joined.
  int _ended_pipe[2] = {-1, -1};
  std::thread _accept_thread;
  bool _stopped = false;
  std::mutex _peers_mu;
  std::condition_variable _peers_cv; // a peer ended
  std::list<std::unique_ptr<Peer>> _peers;
};

} // namespace sim::unix_stream
