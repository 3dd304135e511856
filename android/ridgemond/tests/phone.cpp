// The phone around the daemon in its tests.
#include "phone.h"

#include "framework.h"

#include <binder/IServiceManager.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace phone {

namespace {

// Surrounds the tests with child processes: a service manager for the whole run, one daemon at a
// time, and probes. The first dataDir() call makes the directory, sets the log path and starts the
// service manager, so it must come before a daemon is started or the log is read. gDaemon holds
// the pid of the daemon from startDaemon(), or -1 for none; both functions that launch a daemon
// stop that one first and empty the log.
pid_t gDaemon = -1;

std::string &logPath() {
  static std::string p;
  return p;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, uid_t uid, int *out) {
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The arrays are filled before fork because this process may have other threads, and the child
  // may then use just async-signal-safe calls until it execs, which rules out allocation.
  std::vector<char *> args, envp;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  for (char **e = environ; *e; e++) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (out) ::dup2(fds[1], 1);
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(126);
    ::execve(args[0], args.data(), envp.data());
    // _exit skips the atexit handlers copied from the parent, which would stop the daemon and
    // delete the data directory.
    _exit(127);
  }
  // The parent drops its write end, or reads would not see the end of output after the child
  // exits.
  if (out) {
    ::close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

std::string lineFrom(int fd) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // One byte at a time, so that nothing past the newline is taken from the pipe and finish() can
    // still return it.
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void reap(pid_t &pid) {
  // The test also keeps -1 from kill(), where it would mean every process that may be signalled.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::vector<std::string> daemonEnv() {
  return {"ANDROID_LOG_FILE=" + logPath(), "LD_PRELOAD=" RIDGEMOND_PRELOAD, "LD_LIBRARY_PATH=" TEST_HAL_DIR,
          "PV_TEST_HAL_SOCKET=" + dataDir() + "/testhal.sock", "TSAN_OPTIONS=log_path=" + dataDir() + "/tsan-report:suppressions=" TSAN_SUPPRESSIONS};
}

}  // namespace

const std::string &dataDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/ridgemond-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    ::chmod(tmpl, 0755);  // probes run under other uids
    ::setenv("TEE_DATA_DIR", tmpl, 1);
    logPath() = std::string(tmpl) + "/android.log";
    static int out = -1;
    static pid_t sm = spawn({SERVICEMANAGER_BIN}, {}, 0, &out);
    if (lineFrom(out) != "servicemanager: ready") throw std::runtime_error("servicemanager did not start");
    static std::string made = tmpl;
    // stopDaemon() asks the service manager whether the name is gone, so the manager is ended
    // after it, and the directory goes last.
    std::atexit([] {
      stopDaemon();
      reap(sm);
      std::filesystem::remove_all(made);
    });
    return std::string(tmpl);
  }();
  return dir;
}

void writePermissions(const std::string &table) {
  std::ofstream(dataDir() + "/binder/permissions") << table;
}

bool startDaemon() {
  stopDaemon();
  std::ofstream(logPath(), std::ios::trunc);  // each daemon's records alone
  gDaemon = spawn({RIDGEMOND_BIN}, daemonEnv(), 0, nullptr);
  // 200 tries of 25 ms give the daemon about 5 seconds. After false gDaemon still holds the pid,
  // so stopDaemon() can end it.
  for (int i = 0; i < 200; i++) {
    if (fw::daemon() != nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int runDaemonToExit() {
  stopDaemon();
  std::ofstream(logPath(), std::ios::trunc);
  pid_t pid = spawn({RIDGEMOND_BIN}, daemonEnv(), 0, nullptr);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The -1 that main returns comes back here as 255, so -1 is left to mean death by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stopDaemon() {
  if (gDaemon <= 0) return;
  reap(gDaemon);
  // The service manager forgets the daemon's name with its connection.
  for (int i = 0; i < 200 && fw::daemon() != nullptr; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string hal(const std::string &command) {
  std::string path = dataDir() + "/testhal.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A sequenced-packet socket keeps message borders, so one send is one command and one recv takes
  // one answer, up to the 1048576 bytes of the buffer.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "no hal";
  }
  ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
  std::string answer(1 << 20, '\0');
  ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
  ::close(fd);
  answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return answer;
}

std::vector<std::string> halCalls() {
  std::vector<std::string> calls;
  std::istringstream in(hal("calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

int sanitizerReports() {
  int n = 0;
  if (DIR *d = ::opendir(dataDir().c_str())) {
    while (dirent *e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "tsan-report", 11) != 0) continue;
      n++;
      std::ifstream in(dataDir() + "/" + e->d_name);
      std::cerr << in.rdbuf();  // shown with the failure
    }
    ::closedir(d);
  }
  return n;
}

std::string log() {
  std::ifstream in(logPath());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int logCount(const std::string &text) {
  std::string all = log();
  int n = 0;
  // The search resumes after each match, so matches do not overlap: "aa" is found twice in "aaaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) n++;
  return n;
}

Probe startProbe(uid_t uid, const std::vector<std::string> &args) {
  std::vector<std::string> argv{PROBE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Probe p;
  p.pid = spawn(argv, {}, uid, &p.out);
  return p;
}

std::string readLine(Probe &p) { return lineFrom(p.out); }

std::string finish(Probe &p) {
  std::string all;
  char buf[4096];
  // Reads to the end before waiting, because a probe blocked on a full pipe would not exit.
  for (ssize_t n; (n = ::read(p.out, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(p.out);
  ::waitpid(p.pid, nullptr, 0);
  p.pid = -1;
  return all;
}

void kill(Probe &p) {
  reap(p.pid);
  if (p.out >= 0) ::close(p.out);
  p.out = -1;
}

}  // namespace phone
