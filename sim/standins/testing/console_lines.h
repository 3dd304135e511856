// End-to-end tests: what the programs of a launched system printed.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <l4host/launcher.h>

namespace standins::testing {

// Whether a console line of program prog contains text.
inline bool console_has(const l4h::Launcher &launcher, const std::string &prog, const std::string &text) {
  for (const std::string &line : launcher.console(prog))
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

// Polls console_has for up to five seconds (500 looks, 10 ms apart): the
// programs run as their own processes and print when they get to it.
inline bool wait_console(const l4h::Launcher &launcher, const std::string &prog, const std::string &text) {
  for (int i = 0; i < 500; ++i) {
    if (console_has(launcher, prog, text))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace standins::testing
