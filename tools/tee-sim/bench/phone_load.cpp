// The running phone under load: persistent normal-world clients, each on its
// own connection to `tee-sim run`, signing with a keymaster P-256 key and
// now and then verifying a gatekeeper password. Prints throughput, latency p50
// and p95 (beside one client's unloaded request as the floor), and each
// secure program's descriptor count and resident size before and after.
//   tee_sim_load --data DIR [--clients N] [--requests N | --seconds S] [--gk-every N]
// Exit 0 when every request was answered correctly (each signature checked
// with OpenSSL) and no program's descriptor count or dataspace count grew;
// 1 otherwise; 2 for usage.
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "driver_socket.h"
#include "kmcore/km_defs.h"
#include "nw_client.h"
#include "nw_keymaster.h"

namespace {

using namespace teesim;
using teesim::bench::now_us;

int usage() {
  std::fprintf(stderr, "usage: tee_sim_load --data DIR [--clients N] [--requests N | --seconds S] [--gk-every N]\n"
                       "  Loads the phone that `tee-sim run` serves on DIR: N persistent clients\n"
                       "  (default 8) sign with a keymaster key (each signature checked with\n"
                       "  OpenSSL) and verify a gatekeeper password every N signatures (default\n"
                       "  25) until N driver requests (default 2000) or S seconds have gone by.\n");
  return 2;
}

// One process's footprint as /proc shows it.
struct Footprint {
  std::string name;
  int fds = 0;
  int dataspaces = 0; // descriptors of the host's dataspace memory files
  long rss_kib = 0;
};

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Footprint footprint(int pid) {
  Footprint f;
  f.name = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (!f.name.empty() && f.name.back() == '\n')
    f.name.pop_back();
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      ++f.fds;
      char target[256] = {};
      const std::string link = dir + "/" + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "l4h-dataspace"))
        ++f.dataspaces;
    }
    ::closedir(d);
  }
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      f.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  return f;
}

// The phone process and every program it started.
std::map<int, Footprint> phone_footprint(int phone_pid) {
  std::map<int, Footprint> out;
  out[phone_pid] = footprint(phone_pid);
  if (DIR *d = ::opendir("/proc")) {
    while (dirent *e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0)
        continue;
      const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos)
        continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == phone_pid)
        out[pid] = footprint(pid);
    }
    ::closedir(d);
  }
  return out;
}

// The host's shared memory (memory files included), in KiB.
long shmem_kib() {
  std::istringstream meminfo(read_text("/proc/meminfo"));
  for (std::string line; std::getline(meminfo, line);)
    if (line.rfind("Shmem:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The pid of the process serving the socket.
int server_pid(const std::filesystem::path &sock) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  int pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
      pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

const Bytes kMessage(64, 0x5a);

Bytes generate_key(NwKeymaster &km) {
  KmParams p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).num(KM_TAG_KEY_SIZE, 256);
  p.num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  KmKeyReply r = km.generate(p);
  if (r.result != 0 || r.blob.empty())
    throw std::runtime_error("keymaster generate: " + km_error_text(r.result));
  return r.blob;
}

Bytes sign(NwKeymaster &km, const Bytes &blob) {
  KmParams p;
  p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
  const KmOpReply b = km.begin(KM_PURPOSE_SIGN, blob, p);
  if (b.result != 0)
    throw std::runtime_error("keymaster begin: " + km_error_text(b.result));
  const KmOpReply u = km.update(b.handle, KmParams{}, kMessage);
  if (u.result != 0) {
    km.abort(b.handle);
    throw std::runtime_error("keymaster update: " + km_error_text(u.result));
  }
  const KmOpReply f = km.finish(b.handle, KmParams{}, Bytes{});
  if (f.result != 0)
    throw std::runtime_error("keymaster finish: " + km_error_text(f.result));
  return f.output;
}

// The signature checked by OpenSSL against the exported public key.
bool verified(EVP_PKEY *key, const Bytes &sig) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), kMessage.data(), kMessage.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

struct Shared {
  Bytes blob;
  EVP_PKEY *pub = nullptr;
  std::atomic<long> budget{0}; // driver requests still to send
  double deadline_us = 0;
  long gk_every = 25; // sign rounds per password check
  std::mutex m;
  std::vector<double> latencies_us; // per driver request
  std::string failure;
  long requests = 0;
};

bool more(Shared &s, long n) {
  if (s.deadline_us > 0)
    return now_us() < s.deadline_us;
  return s.budget.fetch_sub(n) > 0;
}

void fail(Shared &s, const std::string &why) {
  std::lock_guard g(s.m);
  if (s.failure.empty())
    s.failure = why;
}

// One persistent client: its own connection, its own gatekeeper user.
void client(Shared &s, const std::filesystem::path &sock, uint32_t uid) {
  try {
    auto port = SocketDriverPort::connect(sock);
    if (!port)
      throw std::runtime_error("no phone serves " + sock.string());
    NwKeymaster km(*port);
    NwClient gk(*port);
    const std::string password = "load-" + std::to_string(uid);
    GkEnrollResult e = gk.gk_enroll(uid, password);
    if (e.error != kGkOk)
      throw std::runtime_error("gatekeeper enroll of uid " + std::to_string(uid) + ": error " +
                               std::to_string(e.error));
    std::vector<double> mine;
    long done = 0;
    for (long round = 0; more(s, 3); ++round) {
      const double t0 = now_us();
      const Bytes sig = sign(km, s.blob);
      const double t1 = now_us();
      if (!verified(s.pub, sig))
        throw std::runtime_error("a signature OpenSSL does not accept");
      for (int i = 0; i < 3; ++i)
        mine.push_back((t1 - t0) / 3);
      done += 3;
      // A password check takes many storage calls: one now and then.
      if (round % s.gk_every == 0) {
        const double t2 = now_us();
        const GkVerifyResult v = gk.gk_verify(uid, static_cast<uint64_t>(round), e.handle, password);
        mine.push_back(now_us() - t2);
        ++done;
        if (v.error != kGkOk || v.token.size() != kAuthTokenSize)
          throw std::runtime_error("gatekeeper verify of uid " + std::to_string(uid) + ": error " +
                                   std::to_string(v.error));
      }
    }
    gk.gk_delete_user(uid);
    std::lock_guard g(s.m);
    s.latencies_us.insert(s.latencies_us.end(), mine.begin(), mine.end());
    s.requests += done;
  } catch (const std::exception &ex) {
    fail(s, ex.what());
  }
}

// A program may open a descriptor or two on its first use of a path; a
// leak grows with every request.
bool grew(const Footprint &b, const Footprint &a) { return a.fds > b.fds + 2 || a.dataspaces > b.dataspaces + 2; }

bool grown(const std::map<int, Footprint> &before, const std::map<int, Footprint> &after) {
  for (const auto &[pid, b] : before) {
    auto it = after.find(pid);
    if (it == after.end() || grew(b, it->second))
      return true;
  }
  return false;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char **argv) {
  std::string data;
  int clients = 8;
  long requests = 2000;
  double seconds = 0;
  long gk_every = 25;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      usage();
      return 0;
    }
    if (i + 1 >= argc)
      return usage();
    if (a == "--data")
      data = argv[++i];
    else if (a == "--clients")
      clients = std::atoi(argv[++i]);
    else if (a == "--requests")
      requests = std::atol(argv[++i]);
    else if (a == "--seconds")
      seconds = std::atof(argv[++i]);
    else if (a == "--gk-every")
      gk_every = std::atol(argv[++i]);
    else
      return usage();
  }
  if (data.empty() || clients < 1 || clients > 64 || gk_every < 1 || (requests < 1 && seconds <= 0))
    return usage();
  const std::filesystem::path sock = driver_socket_path(data);
  const int phone = server_pid(sock);
  if (phone <= 0) {
    std::fprintf(stderr, "tee_sim_load: no phone serves %s\n", sock.c_str());
    return 1;
  }
  Shared s;
  s.gk_every = gk_every;
  double floor_us = 0;
  try {
    auto port = SocketDriverPort::connect(sock);
    if (!port)
      throw std::runtime_error("no phone serves " + sock.string());
    NwKeymaster km(*port);
    s.blob = generate_key(km);
    const KmExportReply pub = km.export_key(s.blob, {}, {});
    if (pub.result != 0)
      throw std::runtime_error("keymaster export: " + km_error_text(pub.result));
    const unsigned char *p = pub.der.data();
    s.pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.der.size()));
    if (!s.pub)
      throw std::runtime_error("the exported public key is not SubjectPublicKeyInfo DER");
    // Warm-up and floor: one client alone, after the key's first use.
    std::vector<double> alone;
    for (int i = 0; i < 6; ++i) {
      const double t0 = now_us();
      if (!verified(s.pub, sign(km, s.blob)))
        throw std::runtime_error("a signature OpenSSL does not accept");
      alone.push_back((now_us() - t0) / 3);
    }
    floor_us = percentile(alone, 0.5);
  } catch (const std::exception &ex) {
    std::fprintf(stderr, "tee_sim_load: %s\n", ex.what());
    return 1;
  }

  const auto before = phone_footprint(phone);
  const long shmem_before = shmem_kib();
  s.budget = requests;
  if (seconds > 0)
    s.deadline_us = now_us() + seconds * 1e6;
  const double t0 = now_us();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] { client(s, sock, 9000 + static_cast<uint32_t>(i)); });
  for (auto &t : threads)
    t.join();
  const double elapsed_s = (now_us() - t0) / 1e6;
  // The phone closes a finished connection's socket a moment after its
  // client has gone: look again until it has, or a count really grew.
  auto after = phone_footprint(phone);
  for (int i = 0; i < 50 && grown(before, after); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = phone_footprint(phone);
  }
  const long shmem_after = shmem_kib();
  EVP_PKEY_free(s.pub);

  const double p50 = percentile(s.latencies_us, 0.5), p95 = percentile(s.latencies_us, 0.95);
  std::printf("load: %d clients, %ld driver requests in %.1f s: %.0f requests/s\n", clients, s.requests, elapsed_s,
              elapsed_s > 0 ? static_cast<double>(s.requests) / elapsed_s : 0.0);
  std::printf("load: latency p50 %.0f us, p95 %.0f us; one client alone %.0f us (p50 ratio %.1f)\n", p50, p95,
              floor_us, floor_us > 0 ? p50 / floor_us : 0.0);
  bool flat = true;
  std::printf("load: %-18s %10s %10s %12s %12s\n", "program", "fds", "dataspaces", "rss before", "rss after");
  for (const auto &[pid, b] : before) {
    auto it = after.find(pid);
    if (it == after.end()) {
      std::printf("load: %-18s ended during the run\n", b.name.c_str());
      flat = false;
      continue;
    }
    const Footprint &a = it->second;
    const bool more = grew(b, a);
    flat = flat && !more;
    std::printf("load: %-18s %4d->%-5d %4d->%-5d %9ld KiB %9ld KiB%s\n", b.name.c_str(), b.fds, a.fds, b.dataspaces,
                a.dataspaces, b.rss_kib, a.rss_kib, more ? "  GREW" : "");
  }
  // A dataspace left behind per request would hold 512 KiB each; other
  // users of the machine move this figure by far less.
  const long shmem_growth = shmem_after - shmem_before;
  std::printf("load: host shared memory %ld KiB -> %ld KiB\n", shmem_before, shmem_after);
  if (static_cast<double>(shmem_growth) > 256.0 * static_cast<double>(s.requests) + 65536.0) {
    std::printf("load: FAILED: host shared memory grew %ld KiB\n", shmem_growth);
    return 1;
  }
  if (!s.failure.empty()) {
    std::printf("load: FAILED: %s\n", s.failure.c_str());
    return 1;
  }
  if (!flat) {
    std::printf("load: FAILED: descriptor counts grew\n");
    return 1;
  }
  std::printf("load ok\n");
  return 0;
}
