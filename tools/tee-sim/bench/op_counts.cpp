/*
 * Turns the launcher's running count of kernel operations into one cost per request, by reading it
 * before and after a piece of work. The program entries must be made before the phone boots, since
 * they go into its launch configuration, and the measuring step later starts those programs by
 * name. Keymaster and gatekeeper work runs once unmeasured, then repeatedly under the counter. The
 * file figure instead subtracts whole program runs. A failed request throws, so no partial list is
 * returned.
 */
#include "op_counts.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <l4host/launcher.h>

#include "km_sign_bench.h"
#include "nw_client.h"
#include "nw/normal_world.h"
#include "phone_boot.h"
#include "vfs_throughput.h"

namespace teesim::bench {

namespace {

// Operations of one run of an on-demand secure program, start to exit.
uint64_t program_run(PhoneBoot &phone, const std::string &name) {
  l4h::Launcher &launcher = phone.launcher();
  // Read before the start, so the program's loading and exit are counted too; they cancel out when
  // two runs are subtracted.
  const uint64_t before = launcher.kernel_operations();
  if (!launcher.start_program(name))
    throw std::runtime_error("the secure program " + name + " did not start");
  const int code = launcher.wait_exit(name, 120000);
  const std::vector<std::string> lines = launcher.console(name);
  if (code != 0 || lines.empty() || lines.back() != "vfs bench ok")
    throw std::runtime_error(name + " failed: " + (lines.empty() ? "(no output)" : lines.back()));
  return launcher.kernel_operations() - before;
}

} // namespace

VfsCountPrograms vfs_count_programs(const std::string &executable, std::string &entries) {
  VfsCountPrograms v;
  for (int i = 0; i < kOpCountRepeats; ++i)
    for (int runs = 1; runs <= 2; ++runs) {
      // The name doubles as the data directory, so no two programs share files: i = 0 gives
      // vfs_count1_0 and vfs_count2_0.
      const std::string name = "vfs_count" + std::to_string(runs) + "_" + std::to_string(i);
      entries += vfs_program_entry(name, executable, "/data/" + name, runs);
      (runs == 1 ? v.once : v.twice).push_back(name);
    }
  return v;
}

std::vector<OpCount> measure_op_counts(PhoneBoot &phone, const VfsCountPrograms &vfs) {
  l4h::Launcher &launcher = phone.launcher();
  std::vector<OpCount> out;

  // A keymaster request whose command the keymaster refuses: the transport
  // alone (normal world, gate, km_service and back).
  const std::vector<uint8_t> garbage(64, 3);
  // Only the driver status is checked, so a refusal inside the reply still counts as an answered
  // request.
  auto km_request = [&] {
    if (phone.normal_world().driver_request(101, garbage, 64, 64).status != nwsim::NwStatus::Ok)
      throw std::runtime_error("keymaster driver request failed");
  };
  km_request(); // the first request carries the keymaster's set-up
  out.push_back({"km_request", "keymaster request (empty command)", fewest_operations(launcher, km_request)});

  NwKeymaster km(phone.normal_world());
  const Bytes ec = generate_sign_key(km, false);
  const Bytes rsa = generate_sign_key(km, true);
  // One uncounted signature per key keeps first-use work out of the figures.
  sign_once(km, ec, false);
  sign_once(km, rsa, true);
  out.push_back({"ec_sign", "ECDSA P-256 signature (begin, update, finish)",
                 fewest_operations(launcher, [&] { sign_once(km, ec, false); })});
  out.push_back({"rsa_sign", "RSA-2048 signature (begin, update, finish)",
                 fewest_operations(launcher, [&] { sign_once(km, rsa, true); })});
  km.remove(rsa);
  km.remove(ec);

  // One password enrolled, then verified with the handle just made.
  NwClient gk(phone.normal_world());
  GkEnrollResult handle;
  // Each enrolment overwrites the shared handle, so the verifies below use the one from the last
  // measured run.
  auto gk_enrol = [&] {
    handle = gk.gk_enroll(4712, "count-password");
    if (handle.error != kGkOk)
      throw std::runtime_error("gatekeeper enrol failed");
  };
  uint64_t challenge = 1;
  auto gk_verify = [&] {
    if (gk.gk_verify(4712, challenge++, handle.handle, "count-password").error != kGkOk)
      throw std::runtime_error("gatekeeper verify failed");
  };
  gk_enrol();
  gk_verify();
  out.push_back({"gk_enroll", "gatekeeper enrolment of a password", fewest_operations(launcher, gk_enrol)});
  out.push_back({"gk_verify", "gatekeeper verify of it", fewest_operations(launcher, gk_verify)});
  gk.gk_delete_user(4712);

  // The minima are taken separately: with 900 and 1400 the figure is 500. The check below keeps
  // the unsigned difference from wrapping.
  uint64_t once = std::numeric_limits<uint64_t>::max(), twice = once;
  for (size_t i = 0; i < vfs.once.size() && i < vfs.twice.size(); ++i) {
    once = std::min(once, program_run(phone, vfs.once[i]));
    twice = std::min(twice, program_run(phone, vfs.twice[i]));
  }
  out.push_back({"vfs_mib", "libsecvfs 1 MiB file written and read (open, transfer, close each)",
                 twice > once ? twice - once : 0});
  return out;
}

} // namespace teesim::bench
