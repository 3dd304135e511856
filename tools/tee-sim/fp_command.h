// `tee-sim fp ...`: the normal world's fingerprint client. Each command goes
// out as driver request 100 (nw_fingerprint.h) and prints the reply's header
// words, the payload head of a main command and the command's own fields;
// `touch` and `lift` are the running phone's sensor frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace teesim {

class DriverPort;
class SensorPort;

struct FpCommand {
  std::string verb;
  std::vector<std::string> words; // the verb's options, as given
};

// Exit codes: 0 result 0, 1 any other result or a failed request, 2 usage.
inline constexpr int kFpUsage = 2;

// Checks the verb and its options before anything is booted; false with the
// reason on a usage error.
bool parse_fp_command(const std::vector<std::string> &words, FpCommand &out, std::string &error);
// The help of `tee-sim fp` (verb empty) or of one verb; empty for an unknown verb.
std::string fp_help(const std::string &verb);
// True for the verbs that need a running phone's sensor (touch, lift).
bool fp_needs_sensor(const FpCommand &command);

// Runs one command. `data_dir` holds the kept OTP copy (DIR/nw/fp_hal_otp);
// `sensor` is null without a running phone.
int run_fp_command(DriverPort &port, SensorPort *sensor, const FpCommand &command,
                   const std::filesystem::path &data_dir);

} // namespace teesim
