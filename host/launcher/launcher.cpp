/*
 * Turns a launch configuration into kernel tasks and running processes, and takes them down again.
 * The constructor creates the tasks with their capabilities, then boot or start_program forks a
 * process per program, which reaches its task through the broker with a token. Two threads follow
 * each process: one collects its output line by line, the other waits for its end and publishes
 * the exit status. Gates can also be served inside this process by threads of a separate platform
 * task. stop ends programs first, then those serving threads, then the broker.
 */
#include <l4host/launcher.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <l4host/l4.h>

#include "kernel/clock.h"
#include "launcher/broker.h"
#include "lib/port.h"

extern char **environ;

namespace l4h {

// The reader and waiter threads keep a reference to this object, so it must stay at one address
// until both are joined. The mutex m covers what they write: lines, reader_done, exited and
// status.
struct Launcher::Program {
  ProgramSpec spec;
  std::shared_ptr<Task> task;
  pid_t pid = -1;
  bool main_taken = false;
  std::thread reader, waiter;
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // started is never cleared, so a program runs at most once per Launcher. exited is set last,
  // after the output has been collected or the wait for it has run out.
  bool started = false, exited = false, reader_done = false;
  int status = -1;
};

// Held by pointer, since the serving thread keeps a raw pointer to it. That thread fills in
// kthread under m, and stop reads it there to wake the thread.
struct Launcher::Served {
  std::thread th;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::shared_ptr<Thread> kthread;
};

// All tasks and capabilities exist before any process is started, so a program can hold a gate
// whose server comes later in the list. An unknown object name throws here, before anything runs.
Launcher::Launcher(LaunchConfig cfg) : _cfg(std::move(cfg)), _broker(std::make_unique<Broker>()) {
  Kernel &k = Kernel::instance();
  k.set_trace(_cfg.trace);
  for (auto &ps : _cfg.programs) {
    auto p = std::make_unique<Program>();
    p->spec = ps;
    p->task = k.create_task(ps.name);
    for (auto &e : ps.caps)
      k.add_named_cap(*p->task, e.name, object_for(e), e.rights);
    _programs.push_back(std::move(p));
  }
}

Launcher::~Launcher() { stop(); }

KobjRef Launcher::object_for(const CapEntry &e) {
  Kernel &k = Kernel::instance();
  if (!e.gate.empty()) {
    // The first mention of a gate id creates the gate and later ones share it. This is how a
    // client and a server entry with the same "gate" value meet, in whatever order they are
    // listed.
    auto &g = _gates[e.gate];
    if (!g) {
      g = std::make_shared<Gate>();
      g->name = e.gate;
    }
    return g;
  }
  if (e.object == "sigma0")
    return k.sigma0;
  if (e.object == "icu")
    return k.icu;
  if (e.object == "scheduler")
    return k.scheduler;
  if (e.object == "factory")
    return k.factory;
  if (e.object == "mem_alloc")
    return k.mem_alloc;
  throw std::runtime_error("launch configuration: unknown object \"" + e.object + "\"");
}

// Uses find rather than operator[], so asking for an unknown id returns null and doesn't create an
// empty entry.
KobjRef Launcher::gate(const std::string &gate_id) const {
  auto it = _gates.find(gate_id);
  return it == _gates.end() ? nullptr : it->second;
}

std::shared_ptr<Task> Launcher::task(const std::string &name) const {
  for (auto &p : _programs)
    if (p->spec.name == name)
      return p->task;
  return nullptr;
}

void Launcher::serve_gate(const std::string &gate_id, GateHandler handler) {
  Kernel &k = Kernel::instance();
  if (!_platform)
    _platform = k.create_task("platform");
  auto &g = _gates[gate_id];
  if (!g) {
    g = std::make_shared<Gate>();
    g->name = gate_id;
  }
  // The capability name is cut to 16 characters, the same limit the configuration parser sets;
  // _gates keeps the full id.
  l4_cap_idx_t sel = k.add_named_cap(*_platform, gate_id.substr(0, 16), g, L4_CAP_FPAGE_RWSD);
  auto s = std::make_unique<Served>();
  Served *raw = s.get();
  auto platform = _platform;
  std::mutex ready_m;
  std::condition_variable ready_cv;
  bool ready = false;
  s->th = std::thread([=, &ready_m, &ready_cv, &ready] {
    // Binding must happen on the new thread itself, since ctx() and l4_utcb() below refer to the
    // calling thread.
    bind_thread_local(platform, false);
    {
      std::lock_guard g2(raw->m);
      raw->kthread = ctx().kthread;
    }
    l4_ipc_gate_bind_thread(sel, pthread_l4_cap(pthread_self()), 0x10);
    {
      std::lock_guard g2(ready_m);
      ready = true;
    }
    ready_cv.notify_all();
    L4::Ipc::Iostream ios(l4_utcb());
    while (!raw->stop) {
      // The outer loop does a plain wait, the inner one answers and waits in a single step. An IPC
      // error or a handler returning -L4_ENOREPLY falls back to the outer loop, so no reply is
      // sent; any other result becomes the reply's label.
      l4_umword_t label = 0;
      l4_msgtag_t t = ios.wait(&label);
      while (!raw->stop && !l4_msgtag_has_error(t)) {
        long r = handler(label, ios);
        if (r == -L4_ENOREPLY)
          break;
        t = ios.reply_and_wait(&label, r);
      }
    }
  });
  // Returns only once the gate is bound to its thread, so a call made after serve_gate finds a
  // receiver.
  std::unique_lock lk(ready_m);
  ready_cv.wait(lk, [&] { return ready; });
  _served.push_back(std::move(s));
}

// Skips programs without an executable and those on demand, which wait for start_program. The
// stable sort keeps the listed order within a phase: a, b, c with phases 2, 1, 1 start as b, c, a.
// Phases only order the starts; nothing here waits for a program to become ready.
void Launcher::boot() {
  std::vector<Program *> order;
  for (auto &p : _programs)
    if (!p->spec.executable.empty() && !p->spec.on_demand)
      order.push_back(p.get());
  std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->spec.phase < b->spec.phase; });
  for (Program *p : order)
    spawn(*p);
}

bool Launcher::start_program(const std::string &name) { return start_program(name, -1); }

// An image_fd of 0 or more is executed in place of the configured path, which is still passed as
// argv[0]. Returns false after stop has begun, for an unknown name, for a program without an
// executable, and for one that was started before, even if it has ended.
bool Launcher::start_program(const std::string &name, int image_fd) {
  // A loader stand-in may still start a program while the launcher stops:
  // once stop has begun nothing more starts, so every started program's
  // threads are joined.
  std::lock_guard g(_start_m);
  if (_stopped)
    return false;
  for (auto &p : _programs)
    if (p->spec.name == name && !p->spec.executable.empty()) {
      if (p->started)
        return false;
      spawn(*p, image_fd);
      return true;
    }
  return false;
}

void Launcher::spawn(Program &p, int image_fd) {
  uint64_t token = _broker->admit(p.task);
  // Everything the child needs is prepared before fork.
  std::vector<std::string> env_store;
  // Inherited copies of these variables are dropped because they would describe another launcher.
  // L4H_IO_DEVICES is set again only for a program with devices, so an inherited list would
  // otherwise reach programs that have none.
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "L4H_BROKER=", 11) && std::strncmp(*e, "L4H_TASK=", 9) &&
        std::strncmp(*e, "L4H_IO_DEVICES=", 15) && std::strncmp(*e, "L4H_TIME_SCALE=", 15))
      env_store.emplace_back(*e);
  // Programs sleep on the same scaled clock as the broker's time-outs.
  char scale[64];
  // Seventeen significant digits are enough to read back exactly the same double.
  std::snprintf(scale, sizeof scale, "L4H_TIME_SCALE=%.17g", Clock::scale());
  env_store.emplace_back(scale);
  for (auto &[k, v] : p.spec.env)
    env_store.push_back(k + "=" + v);
  env_store.push_back("L4H_BROKER=" + _broker->socket_path());
  env_store.push_back("L4H_TASK=" + std::to_string(token));
  if (!p.spec.devices.empty()) {
    std::string d = "L4H_IO_DEVICES=";
    for (size_t i = 0; i < p.spec.devices.size(); ++i)
      d += (i ? "," : "") + p.spec.devices[i];
    env_store.push_back(d);
  }
  // These vectors point into env_store, exe and args, so none of those strings may be changed or
  // moved between here and the exec.
  std::vector<char *> envp, argv;
  for (auto &e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = p.spec.executable;
  if (!p.spec.cwd.empty())
    exe = std::filesystem::absolute(exe).string(); // resolved before the program changes directory
  argv.push_back(exe.data());
  std::vector<std::string> args = p.spec.args;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps other programs from inheriting this pipe through exec. The reader sees the end
  // of the output only when every copy of the write end is closed, which is also why the parent
  // closes its own after fork.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come. A
    // changed parent id reveals that case.
    if (getppid() != parent)
      _exit(126);
    // dup2 copies don't carry the close-on-exec flag, so stdout and stderr survive the exec while
    // the original descriptors vanish.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (!p.spec.cwd.empty() && chdir(p.spec.cwd.c_str()) != 0) {
      // Only async-signal-safe calls are allowed between fork and exec in a process with threads,
      // hence write and _exit. The message goes into the pipe and shows up in the program's
      // console and log.
      static const char msg[] = "l4host: cannot enter the program's working directory\n";
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(127);
    }
    if (image_fd >= 0)
      fexecve(image_fd, argv.data(), envp.data());
    else
      execve(exe.c_str(), argv.data(), envp.data());
    static const char msg[] = "l4host: cannot execute the program\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(127);
  }
  ::close(fds[1]);
  {
    std::lock_guard g(p.m);
    p.pid = pid;
    p.started = true;
  }
  int rfd = fds[0];
  std::string log = _cfg.log_dir.empty() ? std::string() : _cfg.log_dir + "/" + p.spec.name + ".log";
  bool echo = _cfg.echo_console;
  p.reader = std::thread([&p, rfd, log, echo] {
    // A program's log is its user's alone (it may hold what the program
    // printed of its requests).
    std::ofstream out;
    if (!log.empty()) {
      // The mode passed to open counts only when the file is created; the fchmod tightens a log
      // left from an earlier run.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
      }
      out.open(log, std::ios::app);
    }
    std::string pending;
    char buf[4096];
    // The lock is taken only to append to lines, so slow terminal or disk output doesn't hold up
    // callers of console().
    auto emit = [&](const std::string &line) {
      if (echo)
        std::fprintf(stdout, "[%s] %s\n", p.spec.name.c_str(), line.c_str());
      if (out)
        out << line << '\n' << std::flush;
      std::lock_guard g(p.m);
      p.lines.push_back(line);
    };
    for (;;) {
      ssize_t n = read(rfd, buf, sizeof buf);
      if (n <= 0)
        break;
      // Reads don't end at line borders, so the unfinished tail is kept: "ab\ncd" followed by
      // "e\n" gives the lines "ab" and "cde". A last line without a newline is emitted after the
      // loop.
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        emit(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty())
      emit(pending);
    ::close(rfd);
    if (echo)
      std::fflush(stdout);
    std::lock_guard g(p.m);
    p.reader_done = true;
    p.cv.notify_all();
  });
  Broker *broker = _broker.get();
  p.waiter = std::thread([this, &p, pid, broker] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Done before the exit is published, so whoever sees the program as ended finds its task's
    // threads ended too.
    broker->kill_task(*p.task);
    // The watch runs before exited is set, so running() still says true inside it. It is called
    // with _watch_m held and must not call watch_exits itself.
    if (!_stopping) {
      std::lock_guard w(_watch_m);
      if (_watch)
        _watch(p.spec.name, st);
    }
    std::unique_lock g(p.m);
    // The console is complete once the pipe has drained.
    p.cv.wait_for(g, std::chrono::seconds(1), [&] { return p.reader_done; });
    p.exited = true;
    // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. The
    // result is never negative, which leaves -1 free for wait_exit.
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    p.cv.notify_all();
  });
}

// Makes the calling thread a thread of the named task; the first caller is bound as its main
// thread.
void Launcher::join(const std::string &task_name) {
  for (auto &p : _programs)
    if (p->spec.name == task_name) {
      bool main = !p->main_taken;
      p->main_taken = true;
      bind_thread_local(p->task, main);
      return;
    }
  throw std::runtime_error("no task named " + task_name);
}

bool Launcher::running(const std::string &name) const {
  for (auto &p : _programs)
    if (p->spec.name == name) {
      std::lock_guard g(p->m);
      return p->started && !p->exited;
    }
  return false;
}

// Returns -1 on a time-out and for an unknown name. A program that was never started also runs
// into the time-out.
int Launcher::wait_exit(const std::string &name, int timeout_ms) {
  for (auto &p : _programs)
    if (p->spec.name == name) {
      std::unique_lock lk(p->m);
      if (!p->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return p->exited; }))
        return -1;
      return p->status;
    }
  return -1;
}

std::vector<std::string> Launcher::console(const std::string &name) const {
  for (auto &p : _programs)
    if (p->spec.name == name) {
      std::lock_guard g(p->m);
      return p->lines;
    }
  return {};
}

bool Launcher::wait_receiving(const std::string &name, int timeout_ms) const {
  auto t = task(name);
  return t && Kernel::instance().wait_task_receiving(*t, timeout_ms);
}

// The pid stays readable after the program has ended, so a result other than -1 doesn't mean it is
// running; use running() for that.
int Launcher::pid(const std::string &name) const {
  for (auto &p : _programs)
    if (p->spec.name == name) {
      std::lock_guard g(p->m);
      return p->pid;
    }
  return -1;
}

const std::string &Launcher::broker_socket() const { return _broker->socket_path(); }

std::string Launcher::dump_caps(const std::string &name) const {
  auto t = task(name);
  return t ? Kernel::instance().dump_caps(*t) : std::string();
}

void Launcher::watch_exits(ExitWatch watch) {
  std::lock_guard w(_watch_m);
  _watch = std::move(watch);
}

void Launcher::stop() {
  {
    // Taking _start_m lets a start_program already under way finish first, so the loops below see
    // its threads. A second call returns at once without waiting for the first.
    std::lock_guard g(_start_m);
    if (_stopped)
      return;
    _stopped = true;
    _stopping = true;
  }
  for (auto &p : _programs) {
    std::unique_lock lk(p->m);
    if (p->started && !p->exited) {
      kill(p->pid, SIGTERM);
      // The wait releases p->m, which the waiter thread needs in order to record the exit.
      if (!p->cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return p->exited; }))
        kill(p->pid, SIGKILL);
    }
  }
  // The waiter threads call into the broker, so they must be joined before it is stopped at the
  // end.
  for (auto &p : _programs) {
    if (p->waiter.joinable())
      p->waiter.join();
    if (p->reader.joinable())
      p->reader.join();
  }
  Kernel &k = Kernel::instance();
  for (auto &s : _served) {
    s->stop = true;
    {
      std::lock_guard g(s->m);
      if (s->kthread) {
        // dead is set under the kernel's mutex, and the notify wakes a serving thread blocked in
        // its wait. stop is already true by then, so its loops end instead of waiting again.
        std::lock_guard kg(k.m);
        s->kthread->dead = true;
        s->kthread->cv.notify_all();
      }
    }
    if (s->th.joinable())
      s->th.join();
  }
  _broker->stop();
}

} // namespace l4h
