// The normal-world client subcommands of tee-sim ("gk ...", "km ..."):
// parsing their words and running one against a booted phone or a running
// phone's driver socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nwsim {
class NormalWorld;
}

namespace teesim {

class DriverPort;

struct ClientCommand {
  enum class Kind { GkEnroll, GkVerify, GkDelete, KmSend } kind = Kind::GkEnroll;
  uint32_t uid = 0;
  std::string password;
  std::string handle_file;     // enrol: written; verify: read
  std::string old_handle_file; // enrol: the current handle, for a change of password
  std::string old_password;
  std::string token_file;      // verify: written when given
  uint64_t challenge = 0;
  uint32_t km_command = 0;
  // The phone was booted for this one command (no `tee-sim run` is up).
  bool standalone = false;
};

// Exit codes of a client command.
inline constexpr int kClientOk = 0;
inline constexpr int kClientFailed = 1;
inline constexpr int kClientThrottled = 3;

// `group` is "gk" or "km"; `words` the rest of the command line.
bool parse_client_command(const std::string &group, const std::vector<std::string> &words, ClientCommand &out,
                          std::string &error);
// The help of `tee-sim gk` (verb empty) or of one gk command; empty for an
// unknown verb.
std::string gk_help(const std::string &verb);

// Sends the request, prints its outcome and writes the files; the exit code.
int run_client_command(DriverPort &port, const ClientCommand &command);
int run_client_command(nwsim::NormalWorld &nw, const ClientCommand &command);

} // namespace teesim
