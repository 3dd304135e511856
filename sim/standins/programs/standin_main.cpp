// One program that serves a platform stand-in as its own process:
//   zq_standin tz_log|tz_msg|tz_sem|time_client|tz_reetime [name]
// It binds the initial capability `name` (default: the service's own name),
// prints "<service> ready" and serves for ever. Every request that arrives
// is printed on the console, which the launcher captures per program.
#include <cstdio>
#include <cstring>
#include <string>

#include <l4host/l4.h>

#include "standins/time_servers.h"
#include "standins/tz_log_server.h"
#include "standins/tz_msg_server.h"
#include "standins/tz_sem_server.h"

namespace {

void print_log_line(const std::string &line, void *) {
  std::string hex;
  char b[3];
  for (unsigned char c : line) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  std::printf("TZ_log line %zu %s\n", line.size(), hex.c_str());
  std::fflush(stdout);
}

// Prints the requests a logging server object saw after each one.
template <typename Base> class Printing : public Base {
public:
  using Base::Base;
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override {
    const int r = Base::dispatch(label, ios);
    print();
    return r;
  }
  void print();
};

template <> void Printing<standins::Tz_msg_server>::print() {
  const auto n = notices();
  if (!n.empty())
    std::printf("TZ_msg code=%u value=%u\n", n.back().code, n.back().value);
  std::fflush(stdout);
}

template <> void Printing<standins::Tz_sem_server>::print() {
  const auto l = log();
  if (!l.empty())
    std::printf("TZ_sem t=%lld op=%u id=%u result=%d\n", static_cast<long long>(l.back().time_us), l.back().op,
                l.back().id, l.back().result);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: zq_standin tz_log|tz_msg|tz_sem|time_client|tz_reetime [cap name]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const std::string service = argv[1];
  static L4Re::Util::Registry_server<> server;
  L4Re::Util::Object_registry *reg = server.registry();
  static standins::Tz_log_server log_server;
  static Printing<standins::Tz_msg_server> msg_server;
  static Printing<standins::Tz_sem_server> sem_server;
  static standins::Time_device time_device(reg);
  static standins::Ree_time_server ree_server;

  L4::Server_object *obj = nullptr;
  std::string name;
  if (service == "tz_log") {
    log_server.set_sink(print_log_line, nullptr);
    obj = &log_server;
    name = "TZ_log";
  } else if (service == "tz_msg") {
    obj = &msg_server;
    name = "TZ_msg";
  } else if (service == "tz_sem") {
    obj = &sem_server;
    name = "TZ_sem";
  } else if (service == "time_client") {
    obj = &time_device;
    name = "time_client";
  } else if (service == "tz_reetime") {
    obj = &ree_server;
    name = "TZ_reetime";
  } else {
    return usage();
  }
  if (argc > 2)
    name = argv[2];
  if (!reg->register_obj(obj, name.c_str()).is_valid()) {
    std::fprintf(stderr, "%s: no capability '%s' to serve\n", service.c_str(), name.c_str());
    return 1;
  }
  std::printf("%s ready\n", service.c_str());
  std::fflush(stdout);
  server.loop();
}
