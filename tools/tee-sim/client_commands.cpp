/*
 * Turns the words of a "gk" or "km" command into a ClientCommand, then carries it out through an
 * NwClient on whichever DriverPort the caller supplies. Parsing touches neither files nor the
 * phone, so a usage error costs nothing. Running reads any input handle first, sends one request,
 * and writes output files only after the gatekeeper has reported success. Each outcome is printed
 * as one line and reduced to an exit code, with throttling kept apart from other failures.
 */
#include "client_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include "driver_port.h"
#include "nw_client.h"
#include "number_text.h"

namespace teesim {

namespace {

// An empty file counts as success and leaves `out` empty; only a failed open or a stream error
// gives false. The contents are not checked here.
bool read_file(const std::string &path, std::vector<uint8_t> &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written whole with mode 0600: an auth token is a credential.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from `done`; a signal that
  // interrupts it before any byte is written just means another try. Empty input skips the loop
  // and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A write error may surface only at close, so its result decides success too.
  return ::close(fd) == 0;
}

const char *gk_error_name(uint32_t e) {
  switch (e) {
  case kGkOk: return "none";
  case kGkInvalid: return "invalid";
  case kGkRetry: return "retry";
  default: return "unknown";
  }
}

// Gives the client's last failure in brackets with a leading space, or nothing, so that it can be
// appended to a message as it is.
std::string why(const NwClient &client) {
  return client.last_failure().empty() ? std::string() : " (" + client.last_failure() + ")";
}

// The checks run from the earliest stage to the latest: refused before sending, sent but not
// delivered, throttled, then any other gatekeeper error. The order matters because `error` and
// `timeout` mean something only once the reply was delivered. Only throttling gets its own exit
// code, so a script can tell "wait" from "failed".
int report_gk_failure(const NwClient &client, const char *what, const ClientCommand &c, const std::string &refused,
                      bool delivered, uint32_t error, uint32_t timeout) {
  if (!refused.empty()) {
    std::printf("[tee-sim] gk %s: uid %u: not sent: %s\n", what, c.uid, refused.c_str());
    return kClientFailed;
  }
  const uint32_t uid = c.uid;
  if (!delivered) {
    std::printf("[tee-sim] gk %s: uid %u: the request did not come back%s\n", what, uid, why(client).c_str());
    return kClientFailed;
  }
  if (error == kGkRetry) {
    // Each standalone command boots a phone whose secure clock starts at
    // zero, so the wait it was given never runs out between such commands.
    std::printf("[tee-sim] gk %s: uid %u: throttled, retry in %u ms%s\n", what, uid, timeout,
                c.standalone ? " (this phone's secure clock started at zero with this command: the wait ends only "
                               "on a phone that stays up, `tee-sim run`)"
                             : "");
    return kClientThrottled;
  }
  std::printf("[tee-sim] gk %s: uid %u: error %u (%s)\n", what, uid, error, gk_error_name(error));
  return kClientFailed;
}

} // namespace

std::string gk_help(const std::string &verb) {
  static const char *const kEnroll =
      "tee-sim gk enroll --uid N --password P --handle FILE [--old-handle FILE --old-password P]\n"
      "  Enrols a password for user N; writes the 58-byte password handle to FILE (mode 0600).\n"
      "  --uid N            the Android user id (32-bit number)\n"
      "  --password P       the new password (at most 1024 bytes)\n"
      "  --handle FILE      where the new password handle goes\n"
      "  --old-handle FILE  with --old-password: the current handle, for a change of password\n"
      "  --old-password P   the current password that --old-handle was made for\n";
  static const char *const kVerify =
      "tee-sim gk verify --uid N --password P --handle FILE [--token FILE] [--challenge N]\n"
      "  Checks a password against its handle; on success the gatekeeper mints a 69-byte auth token.\n"
      "  --uid N            the Android user id\n"
      "  --password P       the password to check (at most 1024 bytes)\n"
      "  --handle FILE      the password handle of `gk enroll`\n"
      "  --token FILE       where the auth token goes (mode 0600)\n"
      "  --challenge N      the token's challenge (64-bit; a keymaster operation handle binds the\n"
      "                     token to that operation); default 0\n"
      "  Exit 3 when throttled: the wait is printed in ms. A standalone command boots a phone whose\n"
      "  secure clock starts at zero, so waits end only on a phone kept up by `tee-sim run`.\n";
  static const char *const kDelete =
      "tee-sim gk delete --uid N\n"
      "  Deletes user N's failure record.\n"
      "  --uid N            the Android user id\n";
  if (verb == "enroll")
    return kEnroll;
  if (verb == "verify")
    return kVerify;
  if (verb == "delete")
    return kDelete;
  if (!verb.empty())
    return {};
  // An empty verb gets every text, joined under the exit codes; an unknown verb has already
  // returned an empty string above, which the caller can test for.
  return std::string("The gatekeeper from the normal world (driver 120). Exit codes: 0 done, 1 failed or\n"
                     "refused (the reason is printed), 2 usage, 3 throttled.\n\n") +
         kEnroll + "\n" + kVerify + "\n" + kDelete;
}

// Collects the options into a map, lets the verb take the ones it knows, and treats whatever is
// left as an error. On false `error` holds the message, and `out` may be partly filled and must
// not be run. `standalone` is not set here: it is for the caller to fill in.
bool parse_client_command(const std::string &group, const std::vector<std::string> &words, ClientCommand &out,
                          std::string &error) {
  if (words.empty()) {
    error = "missing the " + group + " command";
    return false;
  }
  const std::string &verb = words[0];
  std::map<std::string, std::string> opt;
  for (size_t i = 1; i < words.size(); ++i) {
    // Options come strictly in pairs, so a last option without a value is reported as unexpected.
    if (words[i].rfind("--", 0) != 0 || i + 1 >= words.size()) {
      error = "unexpected '" + words[i] + "'";
      return false;
    }
    // The value is taken as it stands, even if it starts with "--", so a password may do so. An
    // option given twice keeps its last value.
    opt[words[i].substr(2)] = words[i + 1];
    ++i;
  }
  // Moves one option out of the map. A missing optional one returns true and leaves `to`
  // untouched; a missing required one sets `error` and returns false. The erase is what makes the
  // leftover check at the end work.
  auto take = [&](const char *name, bool required, std::string &to) {
    auto it = opt.find(name);
    if (it == opt.end()) {
      if (required)
        error = std::string("--") + name + " is required";
      return !required;
    }
    to = it->second;
    opt.erase(it);
    return true;
  };
  std::string uid, challenge, command;
  if (group == "gk") {
    if (verb == "enroll") {
      out.kind = ClientCommand::Kind::GkEnroll;
      if (!take("uid", true, uid) || !take("password", true, out.password) ||
          !take("handle", true, out.handle_file) || !take("old-handle", false, out.old_handle_file) ||
          !take("old-password", false, out.old_password))
        return false;
      // Compares emptiness, so both given or both absent passes. An empty value counts as absent.
      if (out.old_handle_file.empty() != out.old_password.empty()) {
        error = "--old-handle and --old-password go together";
        return false;
      }
    } else if (verb == "verify") {
      out.kind = ClientCommand::Kind::GkVerify;
      if (!take("uid", true, uid) || !take("password", true, out.password) ||
          !take("handle", true, out.handle_file) || !take("token", false, out.token_file) ||
          !take("challenge", false, challenge))
        return false;
    } else if (verb == "delete") {
      out.kind = ClientCommand::Kind::GkDelete;
      if (!take("uid", true, uid))
        return false;
    } else {
      error = "unknown gk command '" + verb + "'";
      return false;
    }
    uint64_t v = 0;
    // Shared by the three gk verbs, each of which requires --uid. The upper limit is checked while
    // parsing, so the narrowing cast below cannot cut the number: 4294967295 is the largest
    // accepted.
    if (!parse_u64(uid, std::numeric_limits<uint32_t>::max(), v)) {
      error = "--uid takes a 32-bit number";
      return false;
    }
    out.uid = static_cast<uint32_t>(v);
    // Empty for verbs that take no challenge and when the option was left out; the field then
    // keeps its default.
    if (!challenge.empty() && !parse_u64(challenge, std::numeric_limits<uint64_t>::max(), out.challenge)) {
      error = "--challenge takes a 64-bit number";
      return false;
    }
  } else {
    // Every group other than "gk" lands here, so the caller must have checked the group name.
    out.kind = ClientCommand::Kind::KmSend;
    if (verb == "hmac-key") {
      out.km_command = 29; // the auth-token key: the secure world's only
    } else if (verb == "send") {
      if (!take("command", true, command))
        return false;
      uint64_t v = 0;
      if (!parse_u64(command, std::numeric_limits<uint32_t>::max(), v)) {
        error = "--command takes a 32-bit number";
        return false;
      }
      out.km_command = static_cast<uint32_t>(v);
    } else {
      error = "unknown km command '" + verb + "'";
      return false;
    }
  }
  // Catches misspelt options and ones that belong to another verb, such as --token with enroll.
  // The map is sorted, so the alphabetically first is named.
  if (!opt.empty()) {
    error = "unknown option --" + opt.begin()->first;
    return false;
  }
  return true;
}

// Wraps the in-process phone in a port for the length of this call, so both overloads share one
// implementation.
int run_client_command(nwsim::NormalWorld &nw, const ClientCommand &c) {
  LocalDriverPort port(nw);
  return run_client_command(port, c);
}

int run_client_command(DriverPort &port, const ClientCommand &c) {
  NwClient client(port);
  switch (c.kind) {
  case ClientCommand::Kind::GkEnroll: {
    std::vector<uint8_t> old_handle;
    // Without an old handle file the vector stays empty and the request goes out as a first
    // enrolment, with an empty old password.
    if (!c.old_handle_file.empty() && !read_file(c.old_handle_file, old_handle)) {
      std::printf("[tee-sim] gk enroll: cannot read %s\n", c.old_handle_file.c_str());
      return kClientFailed;
    }
    const GkEnrollResult r = client.gk_enroll(c.uid, c.password, old_handle, c.old_password);
    if (!r.delivered || r.error != kGkOk)
      return report_gk_failure(client, "enroll", c, r.refused, r.delivered, r.error, r.retry_timeout_ms);
    // The gatekeeper has already accepted the password by now, so a failure here means a lost
    // handle and not a refused enrolment.
    if (!write_file(c.handle_file, r.handle)) {
      std::printf("[tee-sim] gk enroll: cannot write %s\n", c.handle_file.c_str());
      return kClientFailed;
    }
    std::printf("[tee-sim] gk enroll: uid %u: password handle (%zu bytes) written to %s\n", c.uid, r.handle.size(),
                c.handle_file.c_str());
    return kClientOk;
  }
  case ClientCommand::Kind::GkVerify: {
    std::vector<uint8_t> handle;
    if (!read_file(c.handle_file, handle)) {
      std::printf("[tee-sim] gk verify: cannot read %s\n", c.handle_file.c_str());
      return kClientFailed;
    }
    const GkVerifyResult r = client.gk_verify(c.uid, c.challenge, handle, c.password);
    if (!r.delivered || r.error != kGkOk)
      return report_gk_failure(client, "verify", c, r.refused, r.delivered, r.error, r.retry_timeout_ms);
    // The token file is optional: without one the password is still checked, and only the token's
    // size is printed.
    if (!c.token_file.empty() && !write_file(c.token_file, r.token)) {
      std::printf("[tee-sim] gk verify: cannot write %s\n", c.token_file.c_str());
      return kClientFailed;
    }
    std::printf("[tee-sim] gk verify: uid %u: verified, auth token (%zu bytes)%s%s%s\n", c.uid, r.token.size(),
                c.token_file.empty() ? "" : " written to ", c.token_file.c_str(),
                r.request_reenroll ? ", re-enrolment requested" : "");
    return kClientOk;
  }
  case ClientCommand::Kind::GkDelete:
    // Tells only whether the request came back; no gatekeeper result is looked at, which is why
    // the success line says "sent".
    if (!client.gk_delete_user(c.uid)) {
      std::printf("[tee-sim] gk delete: uid %u: the request did not come back%s\n", c.uid, why(client).c_str());
      return kClientFailed;
    }
    std::printf("[tee-sim] gk delete: uid %u: sent\n", c.uid);
    return kClientOk;
  case ClientCommand::Kind::KmSend: {
    const KmResult r = client.km_request(c.km_command);
    if (!r.delivered) {
      std::printf("[tee-sim] km command %u: the request did not come back%s\n", c.km_command,
                  why(client).c_str());
      return kClientFailed;
    }
    std::printf("[tee-sim] km command %u: result %d%s\n", c.km_command, r.result,
                r.result == -100 ? " (refused)" : "");
    // Any non-zero result fails the command, not just the -100 that is printed as refused.
    return r.result == 0 ? kClientOk : kClientFailed;
  }
  }
  return kClientFailed;
}

} // namespace teesim
