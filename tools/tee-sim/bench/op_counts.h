// Kernel operations per request: how many times the phone's programs wait
// for the host kernel (an IPC or a memory descriptor fetch) to serve one
// keymaster request, one signature, one gatekeeper enrolment and verify and
// one 1 MiB libsecvfs file. Unlike
// timings these do not depend on the machine's load, so a budget of them
// catches a path that grew slower.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <l4host/launcher.h>

namespace teesim {
class PhoneBoot;
}

namespace teesim::bench {

struct OpCount {
  std::string name; // as in the budget file
  std::string what; // printed beside it
  uint64_t count = 0;
};

// The on-demand secure programs the libsecvfs figure runs (each can start
// only once): programs of one and of two whole-file runs, so that their
// difference is one write plus one read.
struct VfsCountPrograms {
  std::vector<std::string> once, twice;
};

// How often each figure is measured.
constexpr int kOpCountRepeats = 3;

// The fewest operations `work` took in kOpCountRepeats runs (work of the
// phone's own in between only adds).
template <typename Work> uint64_t fewest_operations(const l4h::Launcher &launcher, Work &&work) {
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (int i = 0; i < kOpCountRepeats; ++i) {
    const uint64_t before = launcher.kernel_operations();
    work();
    best = std::min(best, launcher.kernel_operations() - before);
  }
  return best;
}

// The programs of `vfs_program_entry` the libsecvfs figure needs, with
// their launch-configuration entries appended to `entries`.
VfsCountPrograms vfs_count_programs(const std::string &executable, std::string &entries);

// Measures every figure on the booted phone. Each is the fewest operations
// of a few repetitions (work of the phone's own in between only adds).
// Throws std::runtime_error when a request fails.
std::vector<OpCount> measure_op_counts(PhoneBoot &phone, const VfsCountPrograms &vfs);

// Prints the figures, each beside its budget when `budget_file` names one
// ("name count" a line, '#' comments), and returns how many exceed it (a
// figure missing from the file counts as exceeding). Throws
// std::runtime_error when the file cannot be read.
int check_op_counts(const std::vector<OpCount> &counts, const std::filesystem::path &budget_file);

} // namespace teesim::bench
