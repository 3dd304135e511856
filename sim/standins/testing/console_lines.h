// End-to-end tests: what the programs of a launched system printed.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <l4host/launcher.h>

namespace standins::testing {

// How many console lines of program prog contain text.
inline int console_count(const l4h::Launcher &launcher, const std::string &prog, const std::string &text) {
  int n = 0;
  for (const std::string &line : launcher.console(prog))
    if (line.find(text) != std::string::npos)
      ++n;
  return n;
}

// Whether a console line of program prog contains text.
inline bool console_has(const l4h::Launcher &launcher, const std::string &prog, const std::string &text) {
  return console_count(launcher, prog, text) > 0;
}

// Polls done() for up to five seconds (500 looks, 10 ms apart): the programs
// run as their own processes and print when they get to it.
template <typename F>
bool wait_until(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (as wait_until) for a console line of program prog containing text.
inline bool wait_console(const l4h::Launcher &launcher, const std::string &prog, const std::string &text) {
  return wait_until([&] { return console_has(launcher, prog, text); });
}

} // namespace standins::testing
