#include "idle_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace teesim::bench {

namespace {

// utime + stime of one process (clock ticks), and its parent; false when it
// is gone.
bool process_ticks(const std::string &pid, long *ppid, unsigned long long *ticks) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return false;
  // The command name may hold spaces: the fields start after its ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream f(line.substr(close + 2));
  std::string state;
  unsigned long long skip = 0, utime = 0, stime = 0;
  f >> state >> *ppid;
  for (int i = 0; i < 9; ++i) // pgrp .. cmajflt
    f >> skip;
  f >> utime >> stime;
  *ticks = utime + stime;
  return !f.fail();
}

// This process and its children, in clock ticks.
unsigned long long phone_ticks() {
  const long self = getpid();
  long ppid = 0;
  unsigned long long total = 0, t = 0;
  if (process_ticks(std::to_string(self), &ppid, &t))
    total += t;
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return total;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    if (process_ticks(e->d_name, &ppid, &t) && ppid == self)
      total += t;
  }
  closedir(d);
  return total;
}

} // namespace

double idle_cpu_share(double seconds) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const unsigned long long before = phone_ticks();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const unsigned long long after = phone_ticks();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return wall > 0 ? static_cast<double>(after - before) / hz / wall : 0;
}

} // namespace teesim::bench
