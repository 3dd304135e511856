// Block modes and AES counter mode against FIPS 197, SP 800-38A and OpenSSL.
#include "matrix_s/block_modes.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto_primitives/ps_trace.h"
#include "test_util.h"

namespace {

// These 128 hex digits make 64 bytes, four AES blocks. The three key sizes and the three modes
// below all encrypt this one message.
const char *kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Expected outputs are kept as lowercase hex so that they compare directly with tohex(). The
// length of `key` picks the AES variant: 32, 48 or 64 digits give 16, 24 or 32 bytes.
struct KeyCase {
  const char *key;
  const char *ecb;
  const char *cbc;
  const char *ctr;
};

// SP 800-38A F.1, F.2 and F.5 for the three key sizes.
const KeyCase kSp80038a[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

// The CBC calls write into the IV they are given, so the test below hands them a copy of this
// constant.
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
// The first increment already carries between bytes: the counter ends in fe ff for block 0 and in
// ff 00 for block 1.
const Bytes kCtr = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

// `out` passes from step to step: each encryption fills it and the matching decryption turns it
// back into the plaintext in place. A failure in one step can therefore show up in the next one
// too.
TEST(BlockModes, Sp80038aVectorsAllKeySizes) {
  const Bytes plain = hex(kPlain);
  for (const auto &c : kSp80038a) {
    SCOPED_TRACE(c.key);
    const Bytes key = hex(c.key);
    psAesKey_t ks;
    // One key object serves both directions, so the schedule built here must suit the encrypt and
    // the decrypt block functions alike. ASSERT stops the test, since nothing after it makes sense
    // without a schedule.
    ASSERT_EQ(psAesInitKey(key.data(), key.size(), &ks), 0);
    Bytes out(64);
    ecb128_encrypt(plain.data(), out.data(), 64, &ks, aes_encrypt_block_fn);
    EXPECT_EQ(tohex(out), c.ecb);
    // Input and output are the same buffer, which the ECB code has to allow.
    ecb128_decrypt(out.data(), out.data(), 64, &ks, aes_decrypt_block_fn);
    EXPECT_EQ(out, plain);

    // A working copy is needed because the call leaves its chaining value in `iv`.
    Bytes iv = kIv;
    cbc128_encrypt(plain.data(), out.data(), 64, &ks, iv.data(), aes_encrypt_block_fn);
    EXPECT_EQ(tohex(out), c.cbc);
    // Offset 96 of 128 hex digits skips three blocks and leaves the last 32 digits, or 16 bytes.
    // Leaving that block in `iv` is what lets a later call carry on the same chain.
    EXPECT_EQ(tohex(iv), std::string(c.cbc).substr(96));  // last ciphertext block
    // Without this reset, decryption would start from the last ciphertext block and the first 16
    // plaintext bytes would come out wrong.
    iv = kIv;
    // In-place CBC decryption must keep a ciphertext block before overwriting it, because the next
    // block is XORed with it.
    cbc128_decrypt(out.data(), out.data(), 64, &ks, iv.data(), aes_decrypt_block_fn);
    EXPECT_EQ(out, plain);

    psAesCtr ctr;
    // Counter mode needs only the raw key here, as the context builds its own schedule apart from
    // `ks`.
    ASSERT_EQ(psAesInitCTR(&ctr, key.data(), key.size(), kCtr.data()), 0);
    // Uneven pieces must continue one stream.
    ASSERT_EQ(psAesEncryptCTR(&ctr, plain.data(), out.data(), 7), 0);
    // The pieces end at bytes 7, 37 and 64. The first stops inside block 0 and the second stops
    // five bytes into block 2, so the context has to remember how much of the current keystream
    // block is used.
    ASSERT_EQ(psAesEncryptCTR(&ctr, plain.data() + 7, out.data() + 7, 30), 0);
    ASSERT_EQ(psAesEncryptCTR(&ctr, plain.data() + 37, out.data() + 37, 27), 0);
    EXPECT_EQ(tohex(out), c.ctr);
    psAesClearKey(&ks);
  }
}

// Uses the single-block functions directly, with no mode around them, so a failure here points at
// the cipher and not at the chaining.
TEST(BlockModes, Fips197AppendixC) {
  const Bytes pt = hex("00112233445566778899aabbccddeeff");
  const struct {
    const char *key, *ct;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto &c : cases) {
    // `back` is separate from `out`, so this covers decryption into a different buffer, while the
    // test above covers it in place.
    Bytes key = hex(c.key), out(16), back(16);
    psAesKey_t ks;
    ASSERT_EQ(psAesInitKey(key.data(), key.size(), &ks), 0);
    psAesEncryptBlock(pt.data(), out.data(), &ks);
    EXPECT_EQ(tohex(out), c.ct);
    psAesDecryptBlock(out.data(), back.data(), &ks);
    EXPECT_EQ(back, pt);
  }
  psAesKey_t ks;
  Bytes key(20);
  // Only 16, 24 and 32 bytes are AES key lengths; 20 must give the argument error.
  EXPECT_EQ(psAesInitKey(key.data(), 20, &ks), PS_ARG_FAIL);
}

// Checks single DES against a fixed answer first, then triple DES in CBC mode against OpenSSL on
// random data.
TEST(BlockModes, DesAndTripleDesKnownAnswers) {
  Bytes key = hex("133457799bbcdff1"), pt = hex("0123456789abcdef"), out(8);
  psDesKey_t des;
  ASSERT_EQ(psDesInitKey(key.data(), 8, &des), 0);
  ecb64_encrypt(pt.data(), out.data(), 8, &des, des_encrypt_block_fn);
  EXPECT_EQ(tohex(out), "85e813540f0ab405");
  ecb64_decrypt(out.data(), out.data(), 8, &des, des_decrypt_block_fn);
  EXPECT_EQ(out, pt);

  // Triple DES against OpenSSL's DES-EDE3-CBC.
  std::mt19937 rng(7);
  // The fixed seed and the left-to-right order of these declarators make the data repeatable.
  // Reordering them changes each value drawn after the change. The message is 48 bytes, six DES
  // blocks.
  Bytes k3 = random_bytes(rng, 24), iv = random_bytes(rng, 8), msg = random_bytes(rng, 48), ct(48);
  psDes3Key_t d3;
  ASSERT_EQ(psDes3InitKey(k3.data(), 24, &d3), 0);
  // The chaining value is updated by the call, while `iv` must stay as drawn for the OpenSSL
  // comparison and for decryption.
  Bytes chain = iv;
  cbc64_encrypt(msg.data(), ct.data(), 48, &d3, chain.data(), des3_encrypt_block_fn);
  EXPECT_EQ(ct, evp_crypt(EVP_des_ede3_cbc(), k3, iv, msg, true));
  chain = iv;
  cbc64_decrypt(ct.data(), ct.data(), 48, &d3, chain.data(), des3_decrypt_block_fn);
  EXPECT_EQ(ct, msg);
}

// Shows that a length that is not a multiple of 16 is rounded up on encryption, so the caller must
// provide room for the whole last block.
TEST(BlockModes, CbcPartialFinalBlock) {
  std::mt19937 rng(1);
  // 20 bytes are one full block and four bytes of a second, which gives 32 bytes of ciphertext.
  Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), msg = random_bytes(rng, 20);
  psAesKey_t ks;
  ASSERT_EQ(psAesInitKey(key.data(), 16, &ks), 0);
  // The 0xee fill makes it visible whether bytes 20 to 31 were written.
  Bytes out(32, 0xee), chain = iv;
  cbc128_encrypt(msg.data(), out.data(), 20, &ks, chain.data(), aes_encrypt_block_fn);
  // A full final block is written.
  EXPECT_NE(std::vector<unsigned char>(out.begin() + 20, out.end()), Bytes(12, 0xee));
  Bytes back(32), chain2 = iv;
  cbc128_decrypt(out.data(), back.data(), 32, &ks, chain2.data(), aes_decrypt_block_fn);
  Bytes expect = msg;
  expect.resize(32, 0);
  EXPECT_EQ(back, expect);
}

TEST(BlockModes, NullArgumentsTraceAndDoNothing) {
  std::string trace;
  // The sink captures `trace` by reference, so the old sink must be put back before this function
  // returns.
  auto old = ps_set_trace_sink([&](const std::string &l) { trace += l; });
  unsigned char buf[16] = {1};
  psAesKey_t ks;
  // `ks` has not been set up, so the null check must end the call before the key is read.
  cbc128_encrypt(nullptr, buf, 16, &ks, buf, aes_encrypt_block_fn);
  EXPECT_NE(trace.find("psAssert "), std::string::npos);
  EXPECT_NE(trace.find("in && out && key && ivec"), std::string::npos);
  // The text searched for next is a prefix of the one just found, so without clearing, the ECB
  // check would pass on the CBC message.
  trace.clear();
  ecb128_encrypt(buf, buf, 16, nullptr, aes_encrypt_block_fn);
  EXPECT_NE(trace.find("in && out && key"), std::string::npos);
  // `buf` was the output of both calls and also the IV of the first, so the byte set at the start
  // proves that neither wrote there.
  EXPECT_EQ(buf[0], 1);
  ps_set_trace_sink(old);
}

TEST(BlockModes, CtrOffsetAndCounterWrap) {
  std::mt19937 rng(3);
  Bytes key = random_bytes(rng, 32), counter = random_bytes(rng, 16);
  // Reference stream: 48 bytes from the given counter.
  Bytes zeros(48, 0), stream(48);
  psAesCtr ref;
  ASSERT_EQ(psAesInitCTR(&ref, key.data(), 32, counter.data()), 0);
  // Encrypting zeros yields the bare keystream, which can then be indexed by byte position.
  ASSERT_EQ(psAesEncryptCTR(&ref, zeros.data(), stream.data(), 48), 0);

  psAesCtr ctx;
  ASSERT_EQ(psAesInitCTR(&ctx, key.data(), 32, counter.data()), 0);
  // Offset 5 skips the first five keystream bytes of the block made from this counter.
  ASSERT_EQ(psAesSetParamsCTR(&ctx, 5, counter.data()), 0);
  Bytes out(12);
  ASSERT_EQ(psAesEncryptCTR(&ctx, zeros.data(), out.data(), 12), 0);
  // Of the 12 bytes, 11 come from positions 5 to 15 of the first block. The twelfth needs the next
  // block and is checked on its own.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), Bytes(stream.begin() + 5, stream.begin() + 16));
  EXPECT_EQ(out[11], stream[16]);  // counter + 1
  // An offset must lie inside a block, 0 to 15, so 16 is refused and does not count as the start
  // of the next block.
  EXPECT_EQ(psAesSetParamsCTR(&ctx, 16, counter.data()), PS_FAILURE);

  // All-ones counter wraps to zero, as OpenSSL's 128-bit counter does.
  Bytes ones(16, 0xff), msg = random_bytes(rng, 40), ct(40);
  // Reusing `ctx` also requires the init to drop the position left by the calls above. The 40
  // bytes use the counters all-ones, zero and one.
  ASSERT_EQ(psAesInitCTR(&ctx, key.data(), 32, ones.data()), 0);
  ASSERT_EQ(psAesEncryptCTR(&ctx, msg.data(), ct.data(), 40), 0);
  EXPECT_EQ(ct, evp_crypt(EVP_aes_256_ctr(), key, ones, msg, true));
}

TEST(BlockModes, DifferentialAgainstOpenSsl) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 200; ++iter) {
    // The key length cycles through 16, 24 and 32 bytes.
    const size_t klen = 16 + 8 * (iter % 3);
    Bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 16);
    // One to eight blocks, so the CBC message is never empty and needs no padding.
    const size_t blocks = 1 + rng() % 8;
    Bytes msg = random_bytes(rng, blocks * 16), out(msg.size());
    psAesKey_t ks;
    ASSERT_EQ(psAesInitKey(key.data(), klen, &ks), 0);
    const EVP_CIPHER *cbc = klen == 16 ? EVP_aes_128_cbc() : klen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    const EVP_CIPHER *ctr = klen == 16 ? EVP_aes_128_ctr() : klen == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    Bytes chain = iv;
    cbc128_encrypt(msg.data(), out.data(), msg.size(), &ks, chain.data(), aes_encrypt_block_fn);
    ASSERT_EQ(out, evp_crypt(cbc, key, iv, msg, true));
    // Counter mode over any length in random pieces.
    Bytes tail = random_bytes(rng, rng() % 100), ctout(tail.size());
    psAesCtr c;
    ASSERT_EQ(psAesInitCTR(&c, key.data(), klen, iv.data()), 0);
    size_t pos = 0;
    while (pos < tail.size()) {
      // A piece is 0 to 19 bytes, so it may be empty or cross a block edge. An empty piece must
      // succeed and leave the stream where it was; the loop then simply draws again.
      size_t n = std::min<size_t>(tail.size() - pos, rng() % 20);
      ASSERT_EQ(psAesEncryptCTR(&c, tail.data() + pos, ctout.data() + pos, n), 0);
      pos += n;
    }
    ASSERT_EQ(ctout, evp_crypt(ctr, key, iv, tail, true));
  }
}

}  // namespace
