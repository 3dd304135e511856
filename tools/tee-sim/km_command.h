// `tee-sim km <command> ...`: the keymaster from the normal world, over a
// booted phone or a running one's driver socket. Key blobs live as files in the directory given by --keys.
#pragma once

#include <string>

namespace teesim {

class DriverPort;
class PhoneBoot;

// argv[0] is the command word; the exit code: 0 done, 1 the keymaster or a
// file refused, 2 bad usage.
int km_command_main(DriverPort &port, int argc, char **argv);
// The same over the normal world of a phone booted in this process.
int km_command_main(PhoneBoot &phone, int argc, char **argv);

// True for the command words km_command_main serves ("generate", "crypt", ...).
bool is_km_command(const std::string &word);

} // namespace teesim
