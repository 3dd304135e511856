// The image service measured in the whole phone: a query for a 16 MiB
// signed image (read through the trusted file system, verified, copied
// into a dataspace and mapped by the client), beside a plain libsecvfs read
// of the same file by a secure program and `openssl dgst -sha256 -verify`
// of it, all in the same run, with the query's cost as ratios to both.
//   tee_sim_image_bench [--brief] [PHONE_JSON]
// --brief: few runs, for a quick check that the path still works.
// Exits 1 when the phone does not boot or a step fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <l4host/launcher.h>

#include "bench_stats.h"
#include "factory_command.h"
#include "image_query.h"
#include "phone_boot.h"

namespace {

namespace fs = std::filesystem;
using namespace teesim::bench;

// 16777216 bytes. row() has the same 16 written out for its MiB/s column, so the two must change
// together.
constexpr size_t kImage = 16u << 20;
// The query, the directory the image is written to and the path given to vfs_read all use this
// name, so they can't drift apart.
constexpr const char *kSpace = "tee_00"; // verified under the key library's image key
const std::string kSvc =
    R"({"name": "TZ_log", "gate": "tzlog"}, {"name": "TZ_msg", "gate": "tzmsg"}, {"name": "TZ_sem", "gate": "sem"})";

// Flushes before it tests the stream, because a failed write may surface only when the buffer is
// written out; the destructor would not report it.
void write_file(const fs::path &p, const std::vector<uint8_t> &b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f.flush())
    throw std::runtime_error("cannot write " + p.string());
}

// Edits the JSON as text: the new entries go in front of the first line that matches exactly,
// spaces included. A configuration laid out differently makes it throw.
std::string config_with_clients(const std::string &config, size_t file_size, int runs) {
  std::ifstream in(config);
  std::string json((std::istreambuf_iterator<char>(in)), {});
  const auto at = json.find(R"(    {"name": "nw_client")");
  if (at == std::string::npos)
    throw std::runtime_error("no normal-world client in " + config);
  // The inserted text ends in a comma because the nw_client entry follows it in the same list.
  // File size and run count become fixed arguments of vfs_read, so the image must be signed before
  // the configuration is written.
  json.insert(at, R"(    {"name": "image_client", "caps": [{"name": "SDNamespace", "gate": "sdns"}]},
    {"name": "vfs_read", "executable": ")" VFS_BENCH_EXE R"(", "args": ["--read", "/data/kvb/)" +
                      std::string(kSpace) + R"(/tee", ")" + std::to_string(file_size) + R"(", ")" +
                      std::to_string(runs) + R"("], "phase": 9, "on_demand": true,
     "caps": [{"name": "TZ_vfs", "gate": "tzvfs"}, )" + kSvc + "]},\n");
  return json;
}

// The queries run on a thread that joins as image_client, the entry config_with_clients adds with
// the SDNamespace gate. A failure is carried out as text, since an exception leaving the thread's
// function would end the process. The thread is joined before error and t are read, so they need
// no lock.
Summary query_figure(teesim::PhoneBoot &phone, const std::vector<uint8_t> &program, int runs) {
  std::vector<double> t;
  std::string error;
  std::thread([&] {
    phone.launcher().join("image_client");
    for (int i = 0; i < runs && error.empty(); ++i) {
      const double t0 = now_us();
      const simboot::NsAnswer a = simboot::ns_query(kSpace);
      const double t1 = now_us();
      // The check comes after the second clock reading and is not part of the time. The size is
      // tested first so that the comparison can't run past the answer; extra bytes after the
      // program are accepted.
      if (a.label != 0 || a.bytes.size() < program.size() ||
          !std::equal(program.begin(), program.end(), a.bytes.begin()))
        error = "query answered " + std::to_string(a.label);
      t.push_back(t1 - t0);
    }
  }).join();
  if (!error.empty())
    throw std::runtime_error(error);
  return summarise(t);
}

Summary vfs_figure(teesim::PhoneBoot &phone, int runs) {
  l4h::Launcher &launcher = phone.launcher();
  // The entry is marked on_demand, so the program is started here and its reads don't overlap the
  // timed queries.
  if (!launcher.start_program("vfs_read"))
    throw std::runtime_error("the secure program vfs_read did not start");
  // The limit grows with the work: 140000 for 2 runs, 190000 for 7.
  const int code = launcher.wait_exit("vfs_read", 120000 + runs * 10000);
  const std::vector<std::string> lines = launcher.console("vfs_read");
  // Both the exit code and the closing line must be right, so output that was cut short isn't
  // taken for a full set of samples.
  if (code != 0 || lines.empty() || lines.back() != "vfs bench ok")
    throw std::runtime_error("vfs_read failed: " + (lines.empty() ? std::string("(no output)") : lines.back()));
  std::vector<double> t;
  for (const std::string &line : lines) {
    long run = 0;
    unsigned long long us = 0;
    // Both numbers must parse, which skips the closing line and other text. "run 3 read_us 41250"
    // adds the sample 41250.
    if (std::sscanf(line.c_str(), "run %ld read_us %llu", &run, &us) == 2)
      t.push_back(static_cast<double>(us));
  }
  return summarise(t);
}

// Splits the file into the signed part and the signature, its last 256 bytes, because openssl
// wants them as two files. The file must be longer than 256 bytes or the subtraction wraps. The
// splitting is not timed.
Summary openssl_figure(const fs::path &dir, const std::vector<uint8_t> &file, int runs) {
  const size_t signed_len = file.size() - 256;
  write_file(dir / "signed.bin", std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(signed_len)));
  write_file(dir / "sig.bin", std::vector<uint8_t>(file.begin() + static_cast<long>(signed_len), file.end()));
  const std::string cmd = "openssl dgst -sha256 -verify " TEE_SIM_IMAGE_PUB " -signature " +
                          (dir / "sig.bin").string() + " " + (dir / "signed.bin").string() + " >/dev/null 2>&1";
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_us();
    // Each run goes through a shell and a new openssl process, so their start-up is in the figure.
    // A non-zero status means the signature was not accepted or the command failed.
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("openssl refused the image");
    t.push_back(now_us() - t0);
  }
  return summarise(t);
}

void row(const char *what, const Summary &s) {
  std::printf("  %-44s %10.1f ms %10.1f ms %8.1f MiB/s\n", what, s.median_us / 1000, s.best_us / 1000,
              16 * mib_per_s(s.median_us));
}

} // namespace

int main(int argc, char **argv) {
  bool brief = false;
  std::string config = TEE_SIM_CONFIG;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: tee_sim_image_bench [--brief] [PHONE_JSON]\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    } else {
      config = argv[i];
    }
  }
  const int runs = brief ? 2 : 7;
  const fs::path dir = fs::temp_directory_path() / ("tee-sim-image-bench-" + std::to_string(::getpid()));
  int rc = 0;
  try {
    fs::create_directories(dir / "data");
    std::vector<uint8_t> program(kImage);
    // A fixed pattern, so each run signs the same bytes. The cast keeps the low 8 bits after the
    // shift: index 0 gives 0, and index 1 gives 324027, stored as 187.
    for (size_t i = 0; i < program.size(); ++i)
      program[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // openssl_figure verifies with TEE_SIM_IMAGE_PUB, which must therefore be the public half of
    // this key.
    const std::vector<uint8_t> file = teesim::sign_image(program, 1, TEE_SIM_IMAGE_KEY);
    // The host directory behind /data/kvb in the phone, where vfs_read opens the file.
    const fs::path space = dir / "data" / "fs" / "data" / "kvb" / kSpace;
    fs::create_directories(space);
    write_file(space / "tee", file);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // PhoneBoot is given its path.
    std::ofstream(dir / "phone.json") << config_with_clients(config, file.size(), runs);

    teesim::PhoneOptions o;
    o.quiet = true;
    teesim::PhoneBoot phone((dir / "phone.json").string(), (dir / "data").string(), o);
    const teesim::BootResult r = phone.boot(std::chrono::seconds(90));
    if (!r.complete)
      throw std::runtime_error("boot failed: " + r.reason);
    std::printf("tee-sim image benchmark%s: a %zu-byte signed image, %d runs (median, best)\n",
                brief ? " (brief)" : "", file.size(), runs);
    const Summary query = query_figure(phone, program, runs);
    const Summary vfs = vfs_figure(phone, runs);
    // Both phone figures are taken by now; stopping it keeps its processes from competing with
    // openssl for the processor.
    phone.stop();
    const Summary ossl = openssl_figure(dir, file, runs);
    row("query through SDNamespace (read, verify, map)", query);
    row("libsecvfs read of the same file", vfs);
    row("openssl dgst -sha256 -verify (incl. start-up)", ossl);
    std::printf("ratio query / libsecvfs read: %.2f\nratio query / openssl verify: %.2f\n",
                ratio(query.median_us, vfs.median_us), ratio(query.median_us, ossl.median_us));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee_sim_image_bench: %s\n", e.what());
    rc = 1;
  }
  // The phone went out of scope with the try block, so nothing of it uses the directory now. With
  // an error code a failed removal doesn't throw, and rc stands.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
