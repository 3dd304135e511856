// libsecvfs throughput for a 1 MiB file: the secure program gate_vfs_bench
// run in the booted phone (its own timing of each whole-file write and
// read), beside the same file written and read with plain POSIX calls in
// the normal world's sandbox directory and a bare 1 MiB memcpy.
#pragma once

#include <filesystem>
#include <string>

#include "bench_stats.h"

namespace teesim {
class PhoneBoot;
}

namespace teesim::bench {

struct FileFigures {
  Summary write; // open, write 1 MiB, close
  Summary read;  // open, read 1 MiB, close
};

// The launch-configuration entry (one JSON object and a trailing comma) of
// the secure program `name`: `runs` files in the secure path `dir`.
std::string vfs_program_entry(const std::string &name, const std::string &executable, const std::string &dir,
                              int runs);

// Starts the program on the booted phone, waits for it and reads its
// figures from its console. Throws std::runtime_error with the program's
// last console line when it fails.
FileFigures secure_file_figures(PhoneBoot &phone, const std::string &name, int runs);

// The same files with open/write/read/close on the host, in the same pieces
// the file service is handed. Throws std::runtime_error on a failed call.
FileFigures posix_file_figures(const std::filesystem::path &dir, int runs);

// One 1 MiB memcpy, timed over `copies` copies in batches.
Summary memcpy_figure(int copies);

} // namespace teesim::bench
