// crypto_service as its own program against the models, reached from a
// harness task through the crypto-engine client and through raw channel
// requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <algorithm>

#include <crypto_primitives/ps_platform.h>
#include <l4host/l4.h>
#include <l4host/launcher.h>
#include <standins/tz_msg_server.h>
#include <standins/tz_sem_server.h>
#include <zqcommon/crypto_client.h>
#include <zqmsg/named_sem.h>

#include "test_support.h"

using namespace crypto_test;
using namespace std::chrono;

namespace {

// Starts crypto_service as a separate program and checks it from the harness, which takes the part
// of the "client" entry. Each test boots a launcher from this configuration with its own temporary
// directory, serves the message and semaphore gates itself and waits for the service's notice.
// Requests then go through the TVM client calls or straight to a channel's gate. Faults reach the
// models through a control file, and their actions come back through a trace file.
std::string config(const std::string &dir, bool with_msg) {
  return std::string(R"({
    "log_dir": ")") + dir + R"(",
    "echo_console": false,
    "programs": [
      {"name": "crypto_service", "executable": ")" CRYPTO_SERVICE_EXE R"(", "phase": 1,
       "devices": ["MTK6753_CRYPTO", "MTK6753_CP_POWER", "MTK6753_TRNG"],
       "caps": [{"name": "TZ_crypto", "gate": "crypto", "server": true})" +
         (with_msg ? R"(, {"name": "TZ_msg", "gate": "msg"})" : "") + R"(]},
      {"name": "client", "caps": [{"name": "TZ_crypto", "gate": "crypto"}, {"name": "TZ_sem", "gate": "sem"}]}
    ]})";
}

class CryptoService : public ::testing::Test {
protected:
  void SetUp() override {
    boot(true, "");
    // Clients of the system start after the service's notice.
    ASSERT_TRUE(wait_notice());
  }
  void TearDown() override {
    // The programs log into dir, so the launcher goes first and the directory after it.
    launcher.reset();
    std::filesystem::remove_all(dir);
  }

  void boot(bool with_msg, const char *absent_device) {
    char tmpl[] = "/tmp/crypto-service-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    trace_file = dir + "/trace.txt";
    control_file = dir + "/control.txt";
    // The settings must be in the environment before the launcher starts the service, because a
    // running process would not see a later change.
    setenv("CRYPTO_MODEL_TRACE", trace_file.c_str(), 1);
    setenv("CRYPTO_MODEL_CONTROL", control_file.c_str(), 1);
    setenv("CRYPTO_MODEL_ABSENT", absent_device, 1);
    launcher = std::make_unique<l4h::Launcher>(l4h::parse_launch_config(config(dir, with_msg)));
    // Both gates are served before boot, so the service finds its message gate answered when it
    // sends the notice.
    launcher->serve_gate("msg", [this](l4_umword_t l, L4::Ipc::Iostream &ios) { return long(msg.dispatch(l, ios)); });
    launcher->serve_gate("sem", [this](l4_umword_t l, L4::Ipc::Iostream &ios) { return long(sem.dispatch(l, ios)); });
    launcher->boot();
    // The "client" entry names no executable. The test thread joins it and so gets its
    // capabilities for TZ_crypto and TZ_sem.
    launcher->join("client");
  }

  bool wait_notice() {
    // Polls up to 500 times with 10 ms between tries, about 5 seconds. The first notice with code
    // 65 decides: a value other than 0 ends the wait with false.
    for (int i = 0; i < 500; ++i) {
      for (auto &n : msg.notices())
        if (n.code == 65)
          return n.value == 0;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  // The file is replaced as a whole, so faults set earlier are gone unless named again. The
  // temporary stream closes at the end of the statement, before the next request is made.
  void set_faults(const std::string &text) { std::ofstream(control_file) << text; }

  std::vector<std::string> trace() {
    // The file is read anew on each call; if it cannot be opened, the result is an empty list.
    std::ifstream in(trace_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // The named semaphore can be taken at once (and is given back).
  static bool semaphore_free(const char *name) {
    unsigned long id = 0;
    if (zq_cre_sem(&id, 1, 1, name) != 0)
      return false;
    // A timeout of 0 means the call does not wait, so a semaphore that is still held shows up as a
    // failure and does not block the test.
    if (zq_wai_sem(id, 1, 0) != 0)
      return false;
    return zq_sig_sem(id, 1) == 0;
  }
  // Used after successful and failed calls alike, since a semaphore kept by one call would hold up
  // the next.
  static void expect_semaphores_free() {
    EXPECT_TRUE(semaphore_free("harware_random"));
    EXPECT_TRUE(semaphore_free("harware_crypto"));
  }

  std::string client_digest(const char *alg, const Bytes &data, size_t step) {
    uint8_t ctx[TVM_SHA256_CTX_SIZE], out[TVM_SHA256_DIGEST_SIZE];
    const bool sha1 = std::strcmp(alg, "sha1") == 0, sha224 = std::strcmp(alg, "sha224") == 0;
    auto init = sha1 ? TVM_SHA1_Init : sha224 ? TVM_SHA224_Init : TVM_SHA256_Init;
    auto update = sha1 ? TVM_SHA1_Update : sha224 ? TVM_SHA224_Update : TVM_SHA256_Update;
    auto final = sha1 ? TVM_SHA1_Final : sha224 ? TVM_SHA224_Final : TVM_SHA256_Final;
    EXPECT_EQ(init(ctx), 0);
    if (data.empty()) {
      // A channel refuses an update of length 0, but the client call has to accept it and return
      // 0.
      EXPECT_EQ(update(ctx, data.data(), 0), 0);
    }
    for (size_t off = 0; off < data.size(); off += step)
      EXPECT_EQ(update(ctx, data.data() + off, static_cast<uint32_t>(std::min(step, data.size() - off))), 0);
    // The client's final functions take the output first and the context second, the reverse of
    // the driver table.
    EXPECT_EQ(final(out, ctx), 0);
    return hex(out, sha1 ? 20 : sha224 ? 28 : 32);
  }

  std::string dir, trace_file, control_file;
  standins::Tz_msg_server msg;
  standins::Tz_sem_server sem;
  // The gate handlers use msg and sem, so the launcher is declared after them and is destroyed
  // before them.
  std::unique_ptr<l4h::Launcher> launcher;
};

TEST_F(CryptoService, StartsAndDigestsMatchFipsAndOpenSsl) {
  EXPECT_EQ(msg.notices().size(), 1u);
  for (const auto &v : fips_digests()) {
    const Bytes m = v.long_message ? fips_448() : fips_abc();
    EXPECT_EQ(client_digest(v.alg, m, m.size()), v.digest) << v.alg;
  }
  std::mt19937 rng(5);
  // Lengths around the block and the 8192-byte piece boundaries; one call of
  // 3 x 8192 + 5 bytes runs four updates inside one connection.
  std::vector<size_t> lengths = {0, 55, 56, 64, 65, 8192, 8193, 3 * 8192 + 5, 20000};
  for (int i = 0; i < 6; ++i)
    lengths.push_back(rng() % 30000);
  for (const char *alg : {"sha1", "sha224", "sha256"})
    for (size_t len : lengths) {
      const Bytes data = random_bytes(rng, len);
      // len > 0 is tested first because a remainder by 0 is undefined. About half of the other
      // lengths go out in one call, the rest in random pieces.
      const size_t step = len > 0 && rng() % 2 ? 1 + rng() % len : std::max<size_t>(len, 1);
      EXPECT_EQ(client_digest(alg, data, step), openssl_digest(alg, data)) << alg << " " << len;
    }
  expect_semaphores_free();
}

TEST_F(CryptoService, AesMatchesFips197ForEveryKeySize) {
  for (const auto &v : fips_aes()) {
    // Encryption and decryption use separate records, so neither setup can lean on the other.
    tvm_aes_key enc{}, dec{};
    const Bytes key = fips_aes_key(v.bits), plain = fips_aes_plain();
    uint8_t out[16], back[16];
    ASSERT_EQ(TVM_AES_set_encrypt_key(key.data(), v.bits, &enc), 0);
    ASSERT_EQ(TVM_AES_encrypt(plain.data(), out, &enc), 0);
    EXPECT_EQ(hex(out, 16), v.cipher) << v.bits;
    ASSERT_EQ(TVM_AES_set_decrypt_key(key.data(), v.bits, &dec), 0);
    ASSERT_EQ(TVM_AES_decrypt(out, back, &dec), 0);
    EXPECT_EQ(hex(back, 16), hex(plain)) << v.bits;
  }
  tvm_aes_key k{};
  EXPECT_EQ(TVM_AES_set_encrypt_key(fips_aes_key(256).data(), 160, &k), -2);
  EXPECT_EQ(TVM_AES_set_encrypt_key(nullptr, 128, &k), -1);
  expect_semaphores_free();
}

TEST_F(CryptoService, RandomBytesForEveryAllowedCountAndNoneOutside) {
  std::vector<uint32_t> counts;
  // The service produces whole 4-byte words, so counts up to 40 cover each remainder many times:
  // for 5 it makes 8 bytes, of which the client may hand over 5.
  for (uint32_t c = 1; c <= 40; ++c)
    counts.push_back(c);
  for (uint32_t c = 41; c < 8150; c += 331)
    counts.push_back(c);
  for (uint32_t c = 8150; c <= 8192; c += 7)
    counts.push_back(c);
  counts.push_back(8192);
  for (uint32_t c : counts) {
    // Eight bytes of a known value behind the requested range reveal a copy that was rounded up to
    // a whole word.
    Bytes buf(c + 8, 0xC3);
    ASSERT_EQ(TVM_RAND_Generate(buf.data(), c), 0) << c;
    for (size_t i = c; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xC3) << "byte " << i << " behind count " << c;
    // For a single byte the old value would turn up by chance once in 256 calls, so short counts
    // are left out.
    if (c >= 16) { // every byte left as it was would be a miracle
      EXPECT_LT(std::count(buf.begin(), buf.begin() + c, 0xC3), static_cast<long>(c)) << c;
    }
  }
  for (uint32_t bad : {0u, 8193u}) {
    Bytes buf(9000, 0x5A);
    EXPECT_NE(TVM_RAND_Generate(buf.data(), bad), 0) << bad;
    EXPECT_EQ(buf, Bytes(9000, 0x5A)) << bad;
  }
  uint8_t seed[48];
  // psGetEntropy returns the number of bytes delivered, not a status of 0.
  EXPECT_EQ(psGetEntropy(seed, sizeof seed, nullptr), 48);
  expect_semaphores_free();
}

TEST_F(CryptoService, BadChannelInputIsRefusedAndOtherConnectionsKeepTheirState) {
  zq_crypto_conn a{}, b{};
  ASSERT_EQ(zq_crypto_open(&a, ZQ_CRYPTO_KIND_RANDOM), 0);
  ASSERT_EQ(zq_crypto_open(&b, ZQ_CRYPTO_KIND_RANDOM), 0);
  // Every open is a channel of its own, whatever kind it names.
  EXPECT_NE(a.handle, b.handle);
  EXPECT_NE(a.buffer, b.buffer);
  auto *ba = reinterpret_cast<uint8_t *>(a.buffer);
  auto *bb = reinterpret_cast<uint8_t *>(b.buffer);
  std::mt19937 rng(9);
  const Bytes data = random_bytes(rng, 5000);
  // B: a SHA-256 half-way through.
  ASSERT_EQ(zq_crypto_operation(b.handle, b.gate, 23), 0);
  const uint32_t n = 3000;
  // For a SHA-256 update the buffer holds the context in its first 112 bytes, then the length at
  // 112 and the data from 116.
  std::memcpy(bb + 112, &n, 4);
  std::memcpy(bb + 116, data.data(), n);
  ASSERT_EQ(zq_crypto_operation(b.handle, b.gate, 24), 0);
  // 3000 bytes are 46 blocks and 56 bytes over, so this copy covers both a hash state and partly
  // filled block data.
  const Bytes b_ctx(bb, bb + 112);

  // A: wrong handles, unknown opcodes, bad lengths, a scribbled context.
  EXPECT_EQ(zq_crypto_operation(b.handle, a.gate, 23), -38);
  // A gate leads to the Crypto_server of one channel, which compares the handle with its own. A
  // live handle of another channel is refused just like an unknown one.
  EXPECT_EQ(zq_crypto_operation(a.handle + 1000, a.gate, 23), -38);
  for (uint32_t op : {0u, 2u, 26u, 36u, 0xFFu})
    EXPECT_EQ(zq_crypto_operation(a.handle, a.gate, op), -38) << op;
  // A valid context comes first, so the refusals below are due to the lengths alone.
  ASSERT_EQ(zq_crypto_operation(a.handle, a.gate, 23), 0);
  for (uint32_t len : {0u, 8193u, 0xFFFFFFFFu}) {
    std::memcpy(ba + 112, &len, 4);
    EXPECT_EQ(zq_crypto_operation(a.handle, a.gate, 24), -38) << len;
  }
  const uint32_t scribble = 77;
  std::memcpy(ba + 104, &scribble, 4); // buffered-byte count beyond the block
  EXPECT_EQ(zq_crypto_operation(a.handle, a.gate, 25), -38);
  const uint32_t count = 0;
  // The random count shares offset 0 with the context, which A no longer needs.
  std::memcpy(ba, &count, 4);
  EXPECT_EQ(zq_crypto_operation(a.handle, a.gate, 1), -38);
  // A close of a handle nobody holds.
  {
    L4::Ipc::Iostream ios(l4_utcb());
    // Word 2 is TZ_CRYPTO_CLOSE. Handles are counted up from 1, so this large number belongs to no
    // channel, and the refusal arrives in the label of the reply.
    ios << uint32_t(2) << uint32_t(0x7FFFFFF0);
    l4_msgtag_t t = ios.call(l4re_env_get_cap("TZ_crypto"));
    EXPECT_EQ(l4_msgtag_label(t), -38);
  }

  // B is untouched and finishes with the right digest.
  EXPECT_EQ(Bytes(bb, bb + 112), b_ctx);
  // 3000 + 2000 bytes make up the 5000 of data, so the digest below covers both parts.
  const uint32_t rest = 2000;
  std::memcpy(bb + 112, &rest, 4);
  std::memcpy(bb + 116, data.data() + n, rest);
  ASSERT_EQ(zq_crypto_operation(b.handle, b.gate, 24), 0);
  ASSERT_EQ(zq_crypto_operation(b.handle, b.gate, 25), 0);
  // The final operation puts the digest at offset 112, where the length stood before.
  EXPECT_EQ(hex(bb + 112, 32), openssl_digest("sha256", data));
  EXPECT_EQ(zq_crypto_close(&a), 0);
  EXPECT_EQ(zq_crypto_close(&b), 0);
}

TEST_F(CryptoService, EngineAndTrngFailuresAreFailuresAndFreeTheSemaphores) {
  Bytes buf(64, 0x11);
  set_faults("trng_fail=1");
  EXPECT_NE(TVM_RAND_Generate(buf.data(), 64), 0);
  // A failed call must not hand over part of the random bytes.
  EXPECT_EQ(buf, Bytes(64, 0x11));
  EXPECT_NE(psGetEntropy(buf.data(), 64, nullptr), 64);
  expect_semaphores_free();

  uint8_t ctx[TVM_SHA256_CTX_SIZE];
  ASSERT_EQ(TVM_SHA256_Init(ctx), 0);
  const Bytes saved(ctx, ctx + sizeof ctx);
  set_faults("engine_error=1");
  // 200 bytes contain three whole blocks, so the update cannot succeed by buffering alone.
  const Bytes data(200, 0x42);
  EXPECT_NE(TVM_SHA256_Update(ctx, data.data(), 200), 0);
  EXPECT_EQ(Bytes(ctx, ctx + sizeof ctx), saved);
  tvm_aes_key k{};
  // Key setup runs no engine command and therefore succeeds while the engine fault is on; the
  // fault shows at the first block.
  ASSERT_EQ(TVM_AES_set_encrypt_key(fips_aes_key(128).data(), 128, &k), 0);
  uint8_t out[16];
  EXPECT_NE(TVM_AES_encrypt(fips_aes_plain().data(), out, &k), 0);
  expect_semaphores_free();

  set_faults("");
  EXPECT_EQ(TVM_RAND_Generate(buf.data(), 64), 0);
  EXPECT_EQ(client_digest("sha256", data, 200), openssl_digest("sha256", data));
}

// A program that keeps its connections gets the same answers, a failed call
// does not leave a broken connection behind, and the semaphores stay free
// between calls.
TEST_F(CryptoService, KeptConnectionsServeEveryCallAndSurviveAFailure) {
  // The setting outlives a single call, so the test switches it off again at its end.
  zq_crypto_keep_connections(1);
  Bytes a(64, 0), b(64, 0);
  ASSERT_EQ(TVM_RAND_Generate(a.data(), 64), 0);
  ASSERT_EQ(TVM_RAND_Generate(b.data(), 64), 0);
  // Both calls may use the same channel buffer; equal results would mean that old bytes were
  // handed out twice.
  EXPECT_NE(a, b);
  const Bytes data(3000, 0x42);
  // Three updates of 1000 bytes are followed by SHA-1 in one piece and then AES, so the kept
  // connections have to serve a change of algorithm.
  EXPECT_EQ(client_digest("sha256", data, 1000), openssl_digest("sha256", data));
  EXPECT_EQ(client_digest("sha1", data, 3000), openssl_digest("sha1", data));
  tvm_aes_key k{};
  ASSERT_EQ(TVM_AES_set_encrypt_key(fips_aes_key(128).data(), 128, &k), 0);
  uint8_t out[16];
  ASSERT_EQ(TVM_AES_encrypt(fips_aes_plain().data(), out, &k), 0);
  EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a"); // FIPS-197 C.1
  expect_semaphores_free();

  set_faults("trng_fail=1");
  EXPECT_NE(TVM_RAND_Generate(a.data(), 64), 0);
  set_faults("");
  // The failure before this must not leave a connection that makes later calls fail too.
  EXPECT_EQ(TVM_RAND_Generate(a.data(), 64), 0);
  EXPECT_EQ(client_digest("sha256", data, 1000), openssl_digest("sha256", data));
  expect_semaphores_free();
  zq_crypto_keep_connections(0);
}

TEST_F(CryptoService, ModelTraceShowsPowerOnCommandPowerOff) {
  // Empties the trace first, so lines from the service's start do not count in the comparison.
  std::ofstream(trace_file, std::ios::trunc).close();
  const Bytes data(64, 7);
  uint8_t ctx[TVM_SHA256_CTX_SIZE];
  ASSERT_EQ(TVM_SHA256_Init(ctx), 0);
  ASSERT_EQ(TVM_SHA256_Update(ctx, data.data(), 64), 0);
  uint8_t r[4];
  // Four bytes are exactly one word, hence the single "trng: word" line.
  ASSERT_EQ(TVM_RAND_Generate(r, 4), 0);
  const std::vector<std::string> expected = {"engine: power on", "engine: command 65 blocks=1", "engine: power off",
                                             "trng: clock on", "trng: word", "trng: clock off"};
  EXPECT_EQ(trace(), expected);
}

class CryptoServiceStart : public CryptoService {
protected:
  // Left empty so the test can choose the absent device itself; cleanup still comes from the base
  // class.
  void SetUp() override {}
};

TEST_F(CryptoServiceStart, MissingDeviceEndsTheProgramWithoutNotice) {
  boot(true, "MTK6753_TRNG");
  // The exit is awaited first, so the console lines and the notices checked below are complete.
  EXPECT_EQ(launcher->wait_exit("crypto_service", 5000), 255);
  bool printed = false;
  for (auto &line : launcher->console("crypto_service"))
    printed |= line == "call crypto_probe failed!";
  EXPECT_TRUE(printed);
  EXPECT_TRUE(msg.notices().empty());
}

} // namespace
