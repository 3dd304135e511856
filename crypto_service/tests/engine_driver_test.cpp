// The engine driver and platform layer against the engine, power and TRNG
// models, in one task: digests, AES, SRAM slots, faults, the model trace and
// the channel operations on a buffer.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>

#include <l4host/testing.h>

#include "crypto_channel_ops.h"
#include "crypto_engine.h"
#include "crypto_models.h"
#include "crypto_platform.h"
#include "le_bytes.h"
#include "test_support.h"

using namespace crypto_test;

namespace {

// Runs the driver table from crypto_probe, the platform helpers and the channel operations against
// simulated devices, and compares the results with standard vectors, OpenSSL or the model trace.
// One task is shared by the whole process, while SetUp installs new models and probes again for
// each test. EngineDriver calls the driver directly; ChannelOps builds on it and goes through
// crypto_channel_run on a plain byte buffer, the same entry the server uses for a channel.
l4h::testing::TestTask &task() {
  static l4h::testing::TestTask t("crypto_service");
  // A static initializer runs once, so the thread joins the task on the first call and later calls
  // just return it.
  static bool joined = (t.join_current_thread(), true);
  (void)joined;
  return t;
}

class EngineDriver : public ::testing::Test {
protected:
  void SetUp() override {
    task();
    // The models must be in place before crypto_probe, which looks for the devices they stand for.
    models = sim::crypto::install(sim::crypto::ModelConfig{0x5eed, {}, {}});
    ops = crypto_probe(nullptr);
    ASSERT_NE(ops, nullptr);
    // Lines written during installation and probing are dropped, so a test can compare the whole
    // trace with its own operations.
    models.trace->clear();
  }

  // Digest of data through the driver table, fed in pieces of `step` bytes.
  std::string digest(const char *alg, const Bytes &data, size_t step) {
    uint8_t ctx[SHA256_CTX_SIZE];
    uint8_t out[SHA256_DIGEST_SIZE];
    const bool sha1 = std::strcmp(alg, "sha1") == 0, sha224 = std::strcmp(alg, "sha224") == 0;
    // A name other than sha1 and sha224 selects SHA-256. The context and output arrays have the
    // SHA-256 sizes and serve all three algorithms.
    auto init = sha1 ? ops->sha1_init : sha224 ? ops->sha224_init : ops->sha256_init;
    auto update = sha1 ? ops->sha1_update : sha224 ? ops->sha224_update : ops->sha256_update;
    auto final = sha1 ? ops->sha1_final : sha224 ? ops->sha224_final : ops->sha256_final;
    EXPECT_EQ(init(ctx), 0);
    // step must not be 0, or off would stand still. Empty data skips the loop, so final then
    // follows init directly.
    for (size_t off = 0; off < data.size(); off += step) {
      size_t n = std::min(step, data.size() - off);
      EXPECT_EQ(update(ctx, data.data() + off, static_cast<uint32_t>(n)), 0);
    }
    EXPECT_EQ(final(ctx, out), 0);
    return hex(out, sha1 ? SHA1_DIGEST_SIZE : sha224 ? SHA224_DIGEST_SIZE : SHA256_DIGEST_SIZE);
  }

  // The three flags are set together, so a call also clears a fault that it does not name.
  void set_faults(bool engine_error, bool engine_hang, bool trng_fail) {
    models.faults->set(sim::crypto::Faults{engine_error, engine_hang, trng_fail});
  }

  sim::crypto::Models models;
  const crypto_driver_ops *ops = nullptr;
};

TEST_F(EngineDriver, DigestsReproduceFips180Vectors) {
  for (const auto &v : fips_digests()) {
    const Bytes msg = v.long_message ? fips_448() : fips_abc();
    EXPECT_EQ(digest(v.alg, msg, msg.size()), v.digest) << v.alg;
  }
}

TEST_F(EngineDriver, DigestsMatchOpenSslAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  // Padding needs one marker byte and an 8-byte length: 55 bytes still fit in one 64-byte block,
  // 56 need a second, and 119 and 120 repeat this one block later. The values around 8192 lie at
  // the largest piece used below.
  std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 8191, 8192, 8193, 20000};
  for (int i = 0; i < 20; ++i)
    lengths.push_back(rng() % 20001);
  for (const char *alg : {"sha1", "sha224", "sha256"})
    for (size_t len : lengths) {
      const Bytes data = random_bytes(rng, len);
      // The piece size ranges from 1 to 8192, so updates end at arbitrary places inside a block.
      const size_t step = 1 + rng() % 8192;
      EXPECT_EQ(digest(alg, data, step), openssl_digest(alg, data)) << alg << " len " << len << " step " << step;
    }
}

TEST_F(EngineDriver, ShaCommandOfPartialBlockRunsWholeBlocksAndFails) {
  uint32_t phys = 0;
  uint8_t *staging = static_cast<uint8_t *>(crypto_platform_staging(&phys));
  ASSERT_NE(staging, nullptr);
  std::mt19937 rng(3);
  // 65 bytes are one whole block and one byte more. The command over 65 must hash the first 64 and
  // then report failure, which leaves the same state as the command over 64.
  const Bytes data = random_bytes(rng, 65);
  std::memcpy(staging, data.data(), data.size());
  // Both runs start from the SHA-256 initial hash value, and each command updates its array in
  // place.
  uint32_t one[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  uint32_t partial[8];
  std::memcpy(partial, one, sizeof one);
  // crypto_engine_sha is called here without the driver table, so the test has to switch the power
  // on and off around it.
  ASSERT_EQ(crypto_engine_power(1), 0);
  EXPECT_EQ(crypto_engine_sha(CE_CMD_SHA256, phys, 64, one), 0);
  EXPECT_EQ(crypto_engine_sha(CE_CMD_SHA256, phys, 65, partial), -1);
  crypto_engine_power(0);
  EXPECT_EQ(0, std::memcmp(one, partial, sizeof one));
}

TEST_F(EngineDriver, SramSlotsFollowTheAllocatorRules) {
  crypto_engine_sram_reset();
  uint32_t off = 0;
  // Top slots grow downwards: the first 32 bytes start at 864 and end at 896, and each further
  // slot lies 32 lower.
  for (uint32_t expected : {864u, 832u, 800u}) {
    ASSERT_EQ(crypto_engine_sram_slot(CE_SLOT_TOP, 32, &off), 0);
    EXPECT_EQ(off, expected);
  }
  EXPECT_EQ(crypto_engine_sram_slot(CE_SLOT_BOTTOM_LOW, 200, &off), CE_ERR_SLOT);
  // The refused request for 200 took no space. This slot covers 64 to 191, so the free middle now
  // runs from 192 up to 800.
  ASSERT_EQ(crypto_engine_sram_slot(CE_SLOT_BOTTOM_LOW, 128, &off), 0);
  EXPECT_EQ(off, 64u);
  // Both sizes here are 609, one more than the 608 bytes left. From the top 800 - 609 = 191 falls
  // below 192, and from the bottom 192 + 609 = 801 goes past 800.
  EXPECT_EQ(crypto_engine_sram_slot(CE_SLOT_TOP, 800 - 191, &off), CE_ERR_SLOT); // would pass the middle
  EXPECT_EQ(crypto_engine_sram_slot(CE_SLOT_BOTTOM, 800 - 192 + 1, &off), CE_ERR_SLOT);
  EXPECT_EQ(crypto_engine_sram_slot(7, 16, &off), CE_ERR_SLOT);
  // After a reset the first top slot is back at 864, so earlier slots no longer count.
  crypto_engine_sram_reset();
  ASSERT_EQ(crypto_engine_sram_slot(CE_SLOT_TOP, 32, &off), 0);
  EXPECT_EQ(off, 864u);
}

TEST_F(EngineDriver, AesBlocksReproduceFips197ForEveryKeySize) {
  for (const auto &v : fips_aes()) {
    uint8_t record[AES_KEY_RECORD_SIZE] = {0};
    std::memset(record, 0x5A, AES_KEY_AREA_SIZE); // leftovers must not matter
    const Bytes key = fips_aes_key(v.bits), plain = fips_aes_plain();
    ASSERT_EQ(ops->aes_set_encrypt_key(key.data(), v.bits, record), 0);
    uint8_t out[16], back[16];
    ASSERT_EQ(ops->aes_encrypt(plain.data(), out, record), 0);
    EXPECT_EQ(hex(out, 16), v.cipher) << v.bits;
    // The same record is set up again for decryption, so the encryption key left in it must be
    // replaced.
    ASSERT_EQ(ops->aes_set_decrypt_key(key.data(), v.bits, record), 0);
    ASSERT_EQ(ops->aes_decrypt(out, back, record), 0);
    EXPECT_EQ(hex(back, 16), hex(plain)) << v.bits;
  }
  uint8_t record[AES_KEY_RECORD_SIZE] = {0};
  EXPECT_EQ(ops->aes_set_encrypt_key(fips_aes_key(256).data(), 160, record), CRYPTO_ERR_CONTEXT);
}

TEST_F(EngineDriver, AesOverSeveralBlocksKeepsTheEngineRunning) {
  // Every block command ends with an SRAM reset; the next one must still
  // find the engine powered. A last partial block is padded with zeros.
  std::mt19937 rng(13);
  // 40 bytes are two whole blocks and 8 bytes; the reference input is therefore filled up with
  // zeros to 48.
  const Bytes key = random_bytes(rng, 16), data = random_bytes(rng, 40);
  Bytes out(40), padded = data;
  padded.resize(48, 0);
  ASSERT_EQ(crypto_platform_aes(data.data(), out.data(), 40, key.data(), 128, 1), 0);
  uint8_t ref[48];
  int n = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // With whole blocks and ECB, the update call already delivers all 48 bytes, so no final call is
  // needed. The comparison stops at the 40 bytes the platform call was asked for.
  EVP_EncryptUpdate(ctx, ref, &n, padded.data(), 48);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(hex(out), hex(ref, 40));
  EXPECT_EQ(crypto_platform_aes(data.data(), out.data(), 16, key.data(), 100, 1), -1);
}

// OpenSSL's answer for one of the memory modes.
Bytes openssl_cipher(const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &iv, const Bytes &in) {
  // The extra 32 bytes leave room for what the update and final calls may write; the result is cut
  // to n + f at the end.
  Bytes out(in.size() + 32);
  int n = 0, f = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
  // Without padding the output is as long as the input, but CBC and ECB input must then be whole
  // blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

TEST_F(EngineDriver, MemoryModesMatchOpenSsl) {
  std::mt19937 rng(11);
  // The 24-byte key is the 192-bit key passed to the calls below.
  const Bytes key = random_bytes(rng, 24), iv = random_bytes(rng, 16), data = random_bytes(rng, 100);
  // CBC over 96 bytes in two calls: the IV carries over.
  Bytes cbc(96);
  uint8_t v[16];
  std::memcpy(v, iv.data(), 16);
  ASSERT_EQ(crypto_platform_aes_cbc(1, key.data(), 192, v, data.data(), cbc.data(), 48), 0);
  // v now holds the last cipher block of the first call. With the original IV the second half
  // would differ from the one-pass reference.
  ASSERT_EQ(crypto_platform_aes_cbc(1, key.data(), 192, v, data.data() + 48, cbc.data() + 48, 48), 0);
  EXPECT_EQ(hex(cbc), hex(openssl_cipher(EVP_aes_192_cbc(), true, key, iv, Bytes(data.begin(), data.begin() + 96))));
  // CTR in uneven pieces: the counter and its offset carry over.
  Bytes ctr(100);
  uint8_t counter[16];
  std::memcpy(counter, iv.data(), 16);
  uint32_t num = 0, off = 0;
  // The pieces end at 5, 16, 19, 59 and 100: once exactly on a 16-byte block boundary and
  // otherwise inside a block, where the rest of the key stream must be picked up.
  for (uint32_t n : {5u, 11u, 3u, 40u, 41u}) {
    ASSERT_EQ(crypto_platform_aes_ctr(key.data(), 192, counter, &num, data.data() + off, ctr.data() + off, n), 0);
    off += n;
  }
  EXPECT_EQ(hex(ctr), hex(openssl_cipher(EVP_aes_192_ctr(), true, key, iv, data)));
  // num is a position inside a 16-byte block, so 15 is the largest valid value and 16 is refused.
  num = 16;
  EXPECT_EQ(crypto_platform_aes_ctr(key.data(), 192, counter, &num, data.data(), ctr.data(), 1), -1);
  // Hardware key: the model's device key 0xA0..0xBF.
  Bytes dev_key(32);
  for (size_t i = 0; i < 32; ++i)
    dev_key[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes hw(32), back(32);
  ASSERT_EQ(crypto_platform_aes_pka(1, data.data(), hw.data(), 32), 0);
  EXPECT_EQ(hex(hw), hex(openssl_cipher(EVP_aes_256_ecb(), true, dev_key, {}, Bytes(data.begin(), data.begin() + 32))));
  ASSERT_EQ(crypto_platform_aes_pka(0, hw.data(), back.data(), 32), 0);
  EXPECT_EQ(hex(back), hex(Bytes(data.begin(), data.begin() + 32)));
  // 33 bytes are not a whole number of blocks; this path refuses them instead of padding.
  EXPECT_EQ(crypto_platform_aes_pka(1, data.data(), hw.data(), 33), -1);
  uint8_t one[16];
  // ECB treats each block on its own, so one block from the engine call must equal the first block
  // of the longer run.
  ASSERT_EQ(crypto_engine_hwkey_block(1, data.data(), one), 0);
  EXPECT_EQ(hex(one, 16), hex(hw.data(), 16));
}

TEST_F(EngineDriver, TraceShowsPowerAroundEachOperation) {
  uint8_t ctx[SHA256_CTX_SIZE], block[64] = {0};
  ASSERT_EQ(ops->sha256_init(ctx), 0);
  // A full 64-byte block is hashed at once, which gives the one command with blocks=1. Init and
  // the AES key setup appear nowhere in the expected trace, since they run no engine command.
  ASSERT_EQ(ops->sha256_update(ctx, block, 64), 0);
  uint8_t record[AES_KEY_RECORD_SIZE] = {0}, out[16];
  ASSERT_EQ(ops->aes_set_encrypt_key(fips_aes_key(128).data(), 128, record), 0);
  ASSERT_EQ(ops->aes_encrypt(fips_aes_plain().data(), out, record), 0);
  uint32_t word = 0, produced = 0;
  ASSERT_EQ(ops->trng_word(&word, &produced), 0);
  EXPECT_EQ(produced, 4u);
  const std::vector<std::string> expected = {
      "engine: power on", "engine: command 65 blocks=1", "engine: power off",
      "engine: power on", "engine: command 33 key=128",  "engine: power off",
      "trng: clock on",   "trng: word",                  "trng: clock off"};
  EXPECT_EQ(models.trace->lines(), expected);
  EXPECT_EQ(models.trng->unclocked_reads(), 0u);
}

TEST_F(EngineDriver, SeededTrngRepeatsItsWords) {
  auto words = [&] {
    // Installing again with the same seed restarts the sequence. ops stays the table probed in
    // SetUp and reads from the new model.
    models = sim::crypto::install(sim::crypto::ModelConfig{42, {}, {}});
    std::vector<uint32_t> w(4);
    uint32_t produced;
    for (auto &x : w)
      EXPECT_EQ(ops->trng_word(&x, &produced), 0);
    return w;
  };
  const auto a = words(), b = words();
  EXPECT_EQ(a, b);
  // Rules out a model that repeats one word, which would pass the comparison above.
  EXPECT_NE(a[0], a[1]);
}

TEST_F(EngineDriver, EngineAndTrngFailuresAreReported) {
  // 100 bytes fill a block, so the update has to use the engine and meets the fault.
  uint8_t ctx[SHA256_CTX_SIZE], saved[SHA256_CTX_SIZE], data[100] = {1};
  ASSERT_EQ(ops->sha256_init(ctx), 0);
  std::memcpy(saved, ctx, sizeof ctx);
  uint8_t record[AES_KEY_RECORD_SIZE] = {0}, out[16];
  ASSERT_EQ(ops->aes_set_encrypt_key(fips_aes_key(128).data(), 128, record), 0);
  uint32_t word = 0, produced = 0;
  for (int mode = 0; mode < 2; ++mode) {
    // Mode 0 makes the engine report an error and mode 1 makes it hang; both must come back as
    // CRYPTO_ERR_ENGINE.
    set_faults(mode == 0, mode == 1, false);
    EXPECT_EQ(ops->sha256_update(ctx, data, sizeof data), CRYPTO_ERR_ENGINE) << mode;
    EXPECT_EQ(0, std::memcmp(ctx, saved, sizeof ctx)) << "context changed by a failed update";
    EXPECT_EQ(ops->aes_encrypt(fips_aes_plain().data(), out, record), CRYPTO_ERR_ENGINE) << mode;
  }
  set_faults(false, false, true);
  EXPECT_EQ(ops->trng_word(&word, &produced), CRYPTO_ERR_ENGINE);
  set_faults(false, false, false);
  // The failed updates left the context as it was, so the same update can simply be repeated once
  // the fault is gone.
  EXPECT_EQ(ops->sha256_update(ctx, data, sizeof data), 0);
  EXPECT_EQ(ops->trng_word(&word, &produced), 0);
}

// ---- channel operations on a buffer --------------------------------------------

class ChannelOps : public EngineDriver {
protected:
  int run(uint32_t opcode) { return crypto_channel_run(ops, buf.data(), opcode); }
  void put(uint32_t off, uint32_t v) { put_le32(buf.data() + off, v); }
  uint32_t get(uint32_t off) const { return get_le32(buf.data() + off); }
  // The 0xEE filling makes bytes that an operation did not write recognisable.
  Bytes buf = Bytes(CRYPTO_CHANNEL_BUF_SIZE, 0xEE);
};

TEST_F(ChannelOps, RandomWritesWholeWordsAndLeavesTheRemainder) {
  put(CRYPTO_RANDOM_COUNT, 5);
  ASSERT_EQ(run(CRYPTO_OP_RANDOM), 0);
  // Random data is written in 4-byte words while the count goes down by 4: 5, 1, -3. Bytes 4 to 11
  // are filled and byte 12 keeps its old value.
  EXPECT_EQ(static_cast<int32_t>(get(CRYPTO_RANDOM_COUNT)), -3);
  EXPECT_NE(hex(buf.data() + 4, 8), std::string(16, 'e'));
  EXPECT_EQ(buf[12], 0xEE);
  for (uint32_t bad : {0u, 8193u, 0xFFFFFFFFu}) {
    Bytes before = buf;
    put(CRYPTO_RANDOM_COUNT, bad);
    // The copy was taken before put, so the four count bytes are brought up to date. The
    // comparison then also shows that a refused call leaves the count alone.
    before[0] = buf[0], before[1] = buf[1], before[2] = buf[2], before[3] = buf[3];
    EXPECT_EQ(run(CRYPTO_OP_RANDOM), CRYPTO_CHANNEL_REFUSED) << bad;
    EXPECT_EQ(buf, before) << bad;
  }
  set_faults(false, false, true);
  put(CRYPTO_RANDOM_COUNT, 8);
  // The count is valid here, so a device fault gives FAILED and not REFUSED.
  EXPECT_EQ(run(CRYPTO_OP_RANDOM), CRYPTO_CHANNEL_FAILED);
}

TEST_F(ChannelOps, RefusesBadLengthsOpcodesAndScribbledContexts) {
  ASSERT_EQ(run(CRYPTO_OP_SHA256_INIT), 0);
  put(CRYPTO_SHA256_LEN, 3);
  ASSERT_EQ(run(CRYPTO_OP_SHA256_UPDATE), 0);
  // After three bytes this context holds a count of 3 and a length of 24 bits, which the altered
  // values below contradict.
  const Bytes ctx(buf.begin(), buf.begin() + SHA256_CTX_SIZE);
  auto ctx_unchanged = [&] { return Bytes(buf.begin(), buf.begin() + SHA256_CTX_SIZE) == ctx; };
  for (uint32_t len : {0u, 8193u}) {
    put(CRYPTO_SHA256_LEN, len);
    EXPECT_EQ(run(CRYPTO_OP_SHA256_UPDATE), CRYPTO_CHANNEL_REFUSED) << len;
    EXPECT_TRUE(ctx_unchanged());
  }
  for (uint32_t op : {0u, 2u, 16u, 26u, 31u, 36u, 255u})
    EXPECT_EQ(run(op), CRYPTO_CHANNEL_REFUSED) << op;
  struct Scribble {
    uint32_t off, value;
  };
  // A count of 64 would be a full block, 4 disagrees with the 24 bits hashed, 0x1001 bits are not
  // whole bytes, and 30 is no SHA-2 digest length.
  for (Scribble s : {Scribble{SHA256_CTX_COUNT, 64}, Scribble{SHA256_CTX_COUNT, 4},
                     Scribble{SHA256_CTX_BITS_LO, 0x1001}, Scribble{SHA256_CTX_DIGEST_LEN, 30}}) {
    // The whole buffer is restored after each case, so a refusal comes from one altered field and
    // not from an earlier one.
    Bytes keep = buf;
    put(s.off, s.value);
    put(CRYPTO_SHA256_LEN, 10);
    EXPECT_EQ(run(CRYPTO_OP_SHA256_UPDATE), CRYPTO_CHANNEL_REFUSED) << s.off;
    EXPECT_EQ(run(CRYPTO_OP_SHA256_FINAL), CRYPTO_CHANNEL_REFUSED) << s.off;
    buf = keep;
  }
  put(CRYPTO_AES_KEY_BITS, 160);
  EXPECT_EQ(run(CRYPTO_OP_AES_SET_ENC_KEY), CRYPTO_CHANNEL_REFUSED);
  put(CRYPTO_AES_KEY_BITS, 0x7FFFFFFF);
  EXPECT_EQ(run(CRYPTO_OP_AES_SET_DEC_KEY), CRYPTO_CHANNEL_REFUSED);
  // AES has 10, 12 or 14 rounds depending on the key size, so 11 cannot belong to a valid record.
  put(AES_KEY_RECORD_ROUNDS, 11);
  EXPECT_EQ(run(CRYPTO_OP_AES_ENCRYPT), CRYPTO_CHANNEL_REFUSED);
}

TEST_F(ChannelOps, AesThroughTheBufferLayout) {
  for (const auto &v : fips_aes()) {
    const Bytes key = fips_aes_key(v.bits), plain = fips_aes_plain();
    put(CRYPTO_AES_KEY_BITS, v.bits);
    std::memcpy(buf.data() + CRYPTO_AES_KEY, key.data(), key.size());
    ASSERT_EQ(run(CRYPTO_OP_AES_SET_ENC_KEY), 0);
    std::memcpy(buf.data() + CRYPTO_AES_IN, plain.data(), 16);
    // The key record written by the previous operation stays in the buffer, and this one reads it
    // from there.
    ASSERT_EQ(run(CRYPTO_OP_AES_ENCRYPT), 0);
    EXPECT_EQ(hex(buf.data() + CRYPTO_AES_OUT, 16), v.cipher);
  }
}

} // namespace
