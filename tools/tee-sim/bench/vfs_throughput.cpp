/*
 * Measures how long a 1 MiB file takes to write and read through the secure program and through
 * host POSIX calls, with a plain memory copy for scale. The secure side is timed inside the
 * program itself: its launch entry is built here, it is started on the phone, and its console
 * lines are parsed once it has exited. The POSIX side repeats the same steps in this process, with
 * the same byte pattern and the check kept outside the timed spans.
 */
#include "vfs_throughput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <l4host/launcher.h>

#include "phone_boot.h"

namespace teesim::bench {

namespace {

constexpr size_t kSize = 1 << 20;
// What one TZ_vfs read or write message carries; the file service makes one
// host call per piece.
constexpr size_t kPiece = 512000;

// Goes inside the "caps" array after the TZ_vfs entry, so it has no brackets and no trailing comma
// of its own.
const char *const kSvcCaps =
    R"({"name": "TZ_log", "gate": "tzlog"}, {"name": "TZ_msg", "gate": "tzmsg"}, {"name": "TZ_sem", "gate": "sem"})";

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> b(kSize);
  // The shift makes neighbouring 512-byte blocks differ: byte 0 is 0, while byte 512 is (67072 +
  // 1) & 0xFF = 1. Swapped neighbouring blocks would therefore fail the comparison.
  for (size_t i = 0; i < kSize; ++i)
    b[i] = static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF);
  return b;
}

[[noreturn]] void posix_failed(const char *what) {
  throw std::runtime_error(std::string("POSIX ") + what + ": " + std::strerror(errno));
}

class Fd {
public:
  Fd(const std::string &path, int flags) : _fd(::open(path.c_str(), flags, 0600)) {
    if (_fd < 0)
      posix_failed("open");
  }
  ~Fd() {
    if (_fd >= 0)
      ::close(_fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return _fd; }
  void close() {
    const int r = ::close(_fd);
    // Cleared before the result is checked, so the destructor does not close the number again when
    // this throws.
    _fd = -1;
    if (r != 0)
      posix_failed("close");
  }

private:
  int _fd;
};

void posix_write(const std::string &path, const std::vector<uint8_t> &data) {
  Fd fd(path, O_RDWR | O_CREAT | O_TRUNC);
  for (size_t at = 0; at < data.size();) {
    // 1 MiB goes out as 512000, 512000 and 24576 bytes; a short write just moves `at` by less.
    const ssize_t n = ::write(fd.get(), data.data() + at, std::min(kPiece, data.size() - at));
    if (n <= 0)
      posix_failed("write");
    at += static_cast<size_t>(n);
  }
  // Closed explicitly so that its cost is timed and its error thrown; the destructor would drop
  // the error.
  fd.close();
}

void posix_read(const std::string &path, std::vector<uint8_t> &back) {
  Fd fd(path, O_RDONLY);
  for (size_t at = 0; at < back.size();) {
    const ssize_t n = ::read(fd.get(), back.data() + at, std::min(kPiece, back.size() - at));
    if (n <= 0)
      posix_failed("read");
    at += static_cast<size_t>(n);
  }
  fd.close();
}

} // namespace

std::string vfs_program_entry(const std::string &name, const std::string &executable, const std::string &dir,
                              int runs) {
  // The strings are pasted in unescaped, so they must not hold quotes or backslashes.
  return R"(    {"name": ")" + name + R"(", "executable": ")" + executable + R"(", "args": [")" + dir + R"(", ")" +
         std::to_string(runs) + R"("], "phase": 9, "on_demand": true,
     "caps": [{"name": "TZ_vfs", "gate": "tzvfs"}, )" +
         kSvcCaps + "]},\n";
}

FileFigures secure_file_figures(PhoneBoot &phone, const std::string &name, int runs) {
  l4h::Launcher &launcher = phone.launcher();
  if (!launcher.start_program(name))
    throw std::runtime_error("the secure program " + name + " did not start");
  // Generous: a sanitizer build moves the same bytes many times slower.
  const int code = launcher.wait_exit(name, 60000 + runs * 2000);
  const std::vector<std::string> lines = launcher.console(name);
  const std::string last = lines.empty() ? "(no output)" : lines.back();
  if (code != 0 || last != "vfs bench ok")
    throw std::runtime_error(name + " failed (exit " + std::to_string(code) + "): " + last);
  std::vector<double> writes, reads;
  for (const std::string &line : lines) {
    long run = 0;
    unsigned long long w = 0, r = 0;
    // Only a full write-and-read line converts all three fields; the closing "vfs bench ok" line
    // converts none and is skipped.
    if (std::sscanf(line.c_str(), "run %ld write_us %llu read_us %llu", &run, &w, &r) == 3) {
      writes.push_back(static_cast<double>(w));
      reads.push_back(static_cast<double>(r));
    }
  }
  // A lost or garbled line would otherwise shrink the sample unnoticed.
  if (writes.size() != static_cast<size_t>(runs))
    throw std::runtime_error(name + " reported " + std::to_string(writes.size()) + " runs of " +
                             std::to_string(runs));
  return {summarise(writes), summarise(reads)};
}

FileFigures posix_file_figures(const std::filesystem::path &dir, int runs) {
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "one_mib").string();
  std::vector<uint8_t> data = pattern(), back(kSize);
  std::vector<double> writes, reads;
  for (int run = 0; run < runs; ++run) {
    data[0] = static_cast<uint8_t>(run);
    const double t0 = now_us();
    posix_write(file, data);
    const double t1 = now_us();
    std::memset(back.data(), 0, back.size());
    const double t2 = now_us();
    posix_read(file, back);
    const double t3 = now_us();
    if (back != data)
      throw std::runtime_error("POSIX read back differs");
    writes.push_back(t1 - t0);
    reads.push_back(t3 - t2);
  }
  // Removes the whole directory with anything else in it, so `dir` must be one the caller can
  // lose.
  std::filesystem::remove_all(dir);
  return {summarise(writes), summarise(reads)};
}

Summary memcpy_figure(int copies) {
  constexpr int kBatch = 10; // copies per sample: one alone is near the clock's resolution
  std::vector<uint8_t> from = pattern(), to(kSize);
  std::vector<double> samples;
  // Rounds up to whole batches: 25 copies asked for means 30 made and three samples.
  for (int done = 0; done < copies; done += kBatch) {
    const double t0 = now_us();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(to.data(), from.data(), kSize);
      keep(to.data());
    }
    samples.push_back((now_us() - t0) / kBatch);
  }
  return summarise(samples);
}

} // namespace teesim::bench
