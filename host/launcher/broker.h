// The broker: serves the kernel engine of this process to program processes,
// one Unix-socket channel per program thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "lib/wire.h"

namespace l4h {

class Broker {
public:
  Broker();
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  const std::string &socket_path() const { return _path; }
  // Registers a task for a program process; returns the token it presents.
  uint64_t admit(std::shared_ptr<Task> task);
  // Ends a task's threads (its process is gone): blocked operations return.
  void kill_task(Task &task);
  void stop();

private:
  struct Conn;
  void accept_loop();
  void serve(Conn *c);
  bool serve_direct(Conn *c, wire::Reader &rq, wire::Writer &w);

  std::string _dir, _path;
  int _listen = -1;
  std::atomic<bool> _stopping{false};
  std::thread _acceptor;
  std::mutex _m;
  std::map<uint64_t, std::shared_ptr<Task>> _tokens;
  std::map<uint64_t, bool> _main_taken;
  std::vector<std::unique_ptr<Conn>> _conns;
};

} // namespace l4h
