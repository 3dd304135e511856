/*
 * Runs the tee-sim binary as a child process and lets a test act on it as a finger, a driver
 * client or a command line. start() sends the child's output to run-console.log and polls that
 * file for the line announcing that clients are served; stop() ends and reaps the child. The
 * sensor calls share one connection, opened on first use and held in mSensor until stop() drops
 * it, so the phone has to be serving before them. Client commands go through a shell instead.
 */
#include "tee_phone.h"

#include "driver_socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace teephone {

TeeSimRun::TeeSimRun(std::string dataDir) : mDir(std::move(dataDir)) {}

TeeSimRun::~TeeSimRun() { stop(); }

bool TeeSimRun::start() {
  stop();
  const std::string log = mDir + "/run-console.log";
  // Emptied before the fork: the polling below could otherwise find the ready line of an earlier
  // boot before the child has opened the file.
  std::ofstream(log, std::ios::trunc);  // this boot's console alone
  mPid = ::fork();
  if (mPid == 0) {
    // dup2 does not copy the close-on-exec flag, so descriptors 1 and 2 survive the exec while fd
    // itself is closed.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("L4H_TIME_SCALE", "1", 1);
    ::unsetenv("TEE_DEVICE_SECRET");
    ::execl(TEE_SIM_BIN, TEE_SIM_BIN, "run", "--data", mDir.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1200; i++) {
    if (console().find("serving normal-world clients on") != std::string::npos) return true;
    // An early exit is reaped here and mPid cleared, so that a later stop() cannot signal a pid
    // the system has reused.
    if (::waitpid(mPid, nullptr, WNOHANG) == mPid) {
      mPid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void TeeSimRun::stop() {
  mSensor.reset();
  if (mPid <= 0) return;
  ::kill(mPid, SIGINT);
  int status = 0;
  // 600 polls of 100 ms give the child about 60 s to end by itself before SIGKILL.
  for (int i = 0; i < 600; i++) {
    if (::waitpid(mPid, &status, WNOHANG) == mPid) {
      mPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(mPid, SIGKILL);
  ::waitpid(mPid, &status, 0);
  mPid = -1;
}

std::string TeeSimRun::console() const {
  std::ifstream in(mDir + "/run-console.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

teesim::SocketDriverPort &TeeSimRun::sensor() {
  if (!mSensor) mSensor = teesim::SocketDriverPort::connect(teesim::driver_socket_path(mDir));
  if (!mSensor) throw std::runtime_error("no phone serves " + mDir);
  return *mSensor;
}

bool TeeSimRun::touch(uint64_t finger, uint64_t impression) { return sensor().touch(finger, impression).ok; }
bool TeeSimRun::lift() { return sensor().lift().ok; }
bool TeeSimRun::waitIrq(uint32_t timeoutMs) { return sensor().wait_irq(timeoutMs).line; }

std::optional<teesim::fp::Reply> TeeSimRun::fingerprint(const teesim::fp::Request &request) {
  const teesim::fp::Bytes wire = request.wire();
  const nwsim::DriverReply r = sensor().request(teesim::fp::kDriverId, wire, request.length_word(), wire.size());
  if (r.status != nwsim::NwStatus::Ok) return std::nullopt;
  try {
    return teesim::fp::decode(r.data);
  } catch (const teesim::fp::FpFormatError &) {
    return std::nullopt;
  }
}

teesim::DriverPort &TeeSimRun::port() { return sensor(); }

bool TeeSimRun::nudge() { return sensor().drift(0).ok; }

// Rewrites an existing die-seed line and returns false, with the file untouched, when there is
// none. The seed is padded to 16 hex digits: 0x2a gives "die-seed 000000000000002a", 25
// characters.
bool TeeSimRun::pinDieSeed(uint64_t seed) {
  const std::string file = mDir + "/sensor";
  std::ifstream in(file);
  std::string text, line;
  bool found = false;
  char hex[40];
  std::snprintf(hex, sizeof hex, "die-seed %016llx", static_cast<unsigned long long>(seed));
  while (std::getline(in, line)) {
    if (line.rfind("die-seed ", 0) == 0) {
      line = hex;
      found = true;
    }
    text += line + "\n";
  }
  if (!found) return false;
  std::ofstream(file, std::ios::trunc) << text;
  return true;
}

int TeeSimRun::command(const std::vector<std::string> &args, std::string &out) const {
  std::string cmd = std::string("L4H_TIME_SCALE=1 ") + TEE_SIM_BIN;
  for (const std::string &a : args) cmd += " '" + a + "'";
  cmd += " --data '" + mDir + "'";
  return shell(cmd, out);
}

std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

// Returns -1 both when popen fails and when the shell did not exit normally, for example after a
// signal.
int shell(const std::string &command, std::string &out) {
  out.clear();
  FILE *p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace teephone
