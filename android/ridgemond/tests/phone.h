// The phone around the daemon in its tests: a data directory, the service
// manager, ridgemond over the test HAL, probes under chosen uids, the test
// HAL's control socket and the Android log's capture file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace phone {

// Made once per test process: the data directory (TEE_DATA_DIR) and the
// service manager in it.
const std::string &dataDir();
void writePermissions(const std::string &table);

// Starts ridgemond and waits until it is registered (false if it is not).
bool startDaemon();
// Starts ridgemond and waits for it to exit; its exit status.
int runDaemonToExit();
void stopDaemon();

// One command to the test HAL; its answer.
std::string hal(const std::string &command);
// The calls the test HAL recorded since the last look, one a string.
std::vector<std::string> halCalls();

std::string log();
// Reports the thread sanitizer wrote for the daemon (in a TSan build).
int sanitizerReports();
// How many capture-file records hold this text.
int logCount(const std::string &text);

struct Probe {
  pid_t pid = -1;
  int out = -1;
};
// ridgemond_probe under uid with these arguments.
Probe startProbe(uid_t uid, const std::vector<std::string> &args);
// The next line of its output (empty at its end or after 10 s).
std::string readLine(Probe &p);
// All of its output, once it exits.
std::string finish(Probe &p);
void kill(Probe &p);

}  // namespace phone
