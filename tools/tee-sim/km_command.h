// `tee-sim km <command> ...`: the keymaster from the normal world, over a
// booted phone or a running one's driver socket. Key blobs live as files in the directory given by --keys.
#pragma once

#include <string>

namespace teesim {

class DriverPort;
class PhoneBoot;

// argv[0] is the command word; the exit code: 0 done, 1 the keymaster or a
// file refused, 2 bad usage. `standalone`: the phone was booted for this
// command alone (its operation handles die with it).
int km_command_main(DriverPort &port, int argc, char **argv, bool standalone);
// The same over the normal world of a phone booted in this process that
// the caller keeps up across commands.
int km_command_main(PhoneBoot &phone, int argc, char **argv);

// The help of `tee-sim km` (cmd empty) or of one command; empty for an
// unknown command.
std::string km_help(const std::string &cmd);

// True for the command words km_command_main serves ("generate", "crypt", ...).
bool is_km_command(const std::string &word);

} // namespace teesim
