// SHA-256 over 1 MiB and single AES blocks through crypto_service (program,
// engine models, client) beside OpenSSL's own figures in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <l4host/l4.h>
#include <l4host/launcher.h>
#include <standins/tz_msg_server.h>
#include <standins/tz_sem_server.h>
#include <zqcommon/crypto_client.h>

namespace {

// Times hashing, single AES blocks, random bytes and bare connections through the service's client
// calls, with OpenSSL doing the same hash and block work inside this process for comparison. The
// surroundings come up first: the launcher starts the service as a separate executable, the main
// thread joins as the program "bench", and the benchmark library runs only after the service has
// sent a notice. The benchmarks then run on the thread that joined. Both sides draw their input
// from one fixed pattern, so they work on the same bytes.
constexpr size_t kMiB = 1 << 20;

// Byte i is (i * 131 + 7) mod 256, so the data starts 7, 138, 13 and is the same in every run.
std::vector<uint8_t> data_block(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i)
    d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

void BM_Service_SHA256_1MiB(benchmark::State &state) {
  const auto data = data_block(kMiB);
  uint8_t ctx[TVM_SHA256_CTX_SIZE], out[32];
  for (auto _ : state) {
    // The channel's update takes at most 8192 bytes, so 1 MiB needs at least 128 of its
    // operations.
    if (TVM_SHA256_Init(ctx) != 0 || TVM_SHA256_Update(ctx, data.data(), kMiB) != 0 || TVM_SHA256_Final(out, ctx) != 0)
      state.SkipWithError("service call failed");
    benchmark::DoNotOptimize(out);
  }
  // This is the total over all iterations; the library derives bytes per second from it.
  state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}

void BM_OpenSSL_SHA256_1MiB(benchmark::State &state) {
  const auto data = data_block(kMiB);
  unsigned char out[32];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}

void BM_Service_AES_Block(benchmark::State &state) {
  const unsigned bits = static_cast<unsigned>(state.range(0));
  // 32 bytes cover the largest key; a 128-bit run uses only the first 16.
  const auto key = data_block(32), in = data_block(16);
  tvm_aes_key record{};
  // The key is set once before the loop, so the loop times encryption alone.
  if (TVM_AES_set_encrypt_key(key.data(), bits, &record) != 0)
    state.SkipWithError("set key failed");
  uint8_t out[16];
  for (auto _ : state) {
    if (TVM_AES_encrypt(in.data(), out, &record) != 0)
      state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16);
}

void BM_OpenSSL_AES_Block(benchmark::State &state) {
  const unsigned bits = static_cast<unsigned>(state.range(0));
  // ECB over one block is the bare block cipher, which matches the service's single-block call.
  const EVP_CIPHER *c = bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  const auto key = data_block(32), in = data_block(16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint8_t out[32];
  int n = 0;
  for (auto _ : state) {
    // Each update yields its whole block at once, so the context serves all iterations without a
    // final call.
    EVP_EncryptUpdate(ctx, out, &n, in.data(), 16);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * 16);
}

void BM_Service_Random_8KiB(benchmark::State &state) {
  // 8192 is also the largest count the channel's random operation accepts.
  std::vector<uint8_t> buf(8192);
  for (auto _ : state)
    if (TVM_RAND_Generate(buf.data(), 8192) != 0)
      state.SkipWithError("random failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * 8192);
}

// What every client call pays before its operation: a connection.
void BM_Service_OpenClose(benchmark::State &state) {
  for (auto _ : state) {
    zq_crypto_conn c;
    if (zq_crypto_open(&c, ZQ_CRYPTO_KIND_CRYPTO) != 0 || zq_crypto_close(&c) != 0)
      state.SkipWithError("connection failed");
  }
}

// Service figures are wall-clock: the work happens in another process.
BENCHMARK(BM_Service_SHA256_1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSSL_SHA256_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Service_AES_Block)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenSSL_AES_Block)->Arg(128)->Arg(256);
BENCHMARK(BM_Service_OpenClose)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Service_Random_8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// CRYPTO_SERVICE_EXE must be a string literal, because it is joined to its neighbours at compile
// time. The gate names tie the two programs together and must match those served in main.
std::string config(const std::string &dir) {
  return R"({"log_dir": ")" + dir + R"(", "echo_console": false, "programs": [
    {"name": "crypto_service", "executable": ")" CRYPTO_SERVICE_EXE R"(", "phase": 1,
     "devices": ["MTK6753_CRYPTO", "MTK6753_CP_POWER", "MTK6753_TRNG"],
     "caps": [{"name": "TZ_crypto", "gate": "crypto", "server": true}, {"name": "TZ_msg", "gate": "msg"}]},
    {"name": "bench", "caps": [{"name": "TZ_crypto", "gate": "crypto"}, {"name": "TZ_sem", "gate": "sem"}]}]})";
}

} // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/crypto-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl has to be a writable array and is copied only
  // afterwards.
  if (mkdtemp(tmpl) == nullptr)
    return 1;
  const std::string dir = tmpl;
  unsetenv("CRYPTO_MODEL_TRACE");
  unsetenv("CRYPTO_MODEL_CONTROL");
  standins::Tz_msg_server msg;
  standins::Tz_sem_server sem;
  int rc = 0;
  {
    // The inner scope destroys the launcher before the log directory is removed, and before msg
    // and sem, which its gate handlers hold by reference.
    l4h::Launcher launcher(l4h::parse_launch_config(config(dir)));
    launcher.serve_gate("msg", [&](l4_umword_t l, L4::Ipc::Iostream &ios) { return long(msg.dispatch(l, ios)); });
    launcher.serve_gate("sem", [&](l4_umword_t l, L4::Ipc::Iostream &ios) { return long(sem.dispatch(l, ios)); });
    launcher.boot();
    launcher.join("bench");
    // Waits at most 500 * 10 ms, about 5 s, for the first notice.
    for (int i = 0; i < 500 && msg.notices().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (msg.notices().empty()) {
      std::fprintf(stderr, "crypto_service did not start\n");
      rc = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
