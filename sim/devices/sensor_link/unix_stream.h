// Private Unix stream sockets between the phone's processes: a listening
// socket born 0600, peers of the same user only (SO_PEERCRED), and whole
// reads and writes that raise no SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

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

} // namespace sim::unix_stream
