// Key blobs: layout, the four writers and readers, sealing checked with
// OpenSSL's own AES-GCM and HMAC, and refusal of any changed byte.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "km_test_util.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_message.h"
#include "kmcore/km_rpmb_store.h"

namespace {

// Checks the key blob format from both ends: blobs are written from fixed key material, sealed,
// opened, read back and damaged on purpose. Sets owns three parameter lists and its methods return
// views into those vectors, so a Sets object must outlive the views and its vectors must not grow
// meanwhile. The fixture resets the fakes before each test; aes_blob(), seal() and open_blob()
// then lead from a clear blob to sealed bytes and back. Two helpers repeat the key derivation and
// the decryption with OpenSSL, so the sealing is not judged by the keymaster's own code alone.
struct Sets {
  std::vector<keymaster_key_param_t> req, enf, date;
  keymaster_key_param_set_t request() { return {req.data(), static_cast<uint32_t>(req.size())}; }
  keymaster_key_param_set_t enforced() { return {enf.data(), static_cast<uint32_t>(enf.size())}; }
  keymaster_key_param_set_t dates() { return {date.data(), static_cast<uint32_t>(date.size())}; }
};

// Value-initialising first keeps the bytes that the 32-bit value does not cover at zero.
keymaster_key_param_t enum_param(uint32_t tag, uint32_t v) {
  keymaster_key_param_t p{};
  p.tag = tag;
  p.integer = v;
  return p;
}

// Each of these entries takes 12 bytes in the blob (tag, length, value), so the lists add 24
// (enforced), 12 (dates) and 36 (request) bytes, 72 in all. The layout test depends on these sizes
// and counts.
Sets example_sets() {
  Sets s;
  s.enf = {enum_param(KM_TAG_ALGORITHM, KM_ALGORITHM_AES), enum_param(KM_TAG_BLOCK_MODE, KM_MODE_CBC)};
  s.date = {enum_param(KM_TAG_ORIGIN, KM_ORIGIN_GENERATED)};
  s.req = {enum_param(KM_TAG_PURPOSE, 0), enum_param(KM_TAG_PURPOSE, 1), enum_param(KM_TAG_PADDING, KM_PAD_PKCS7)};
  return s;
}

// Derives the sealing key as HMAC-SHA256 with the HUK as key and the label as message. The label
// goes in without its terminating zero, and the 32-byte result serves directly as the AES-256 key.
std::vector<uint8_t> blob_key_by_openssl(const std::vector<uint8_t> &huk) {
  const std::string label = "keymaster blob sealing key v1";
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), huk.data(), static_cast<int>(huk.size()), reinterpret_cast<const unsigned char *>(label.data()),
       label.size(), out, &n);
  return std::vector<uint8_t>(out, out + n);
}

// AES-256-GCM decryption by OpenSSL EVP: the plain bytes, or empty on a bad tag.
std::vector<uint8_t> openssl_unseal(const std::vector<uint8_t> &key, const std::vector<uint8_t> &sealed) {
  // Sealed form is a 12-byte nonce, the ciphertext, then a 16-byte tag, hence the 28. The input
  // must hold at least that much, or the unsigned subtraction wraps.
  std::vector<uint8_t> plain(sealed.size() - 28);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0, ok = 1;
  // Each EVP step returns 1 on success, so and-ing the results leaves ok at 1 only when the whole
  // chain worked. The cipher is chosen before the nonce length, and key and nonce are set last,
  // because the length must be known when the nonce is loaded.
  ok &= EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  ok &= EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), sealed.data());
  ok &= EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, static_cast<int>(plain.size()));
  // The expected tag has to be in place before the final call, which is where GCM compares it; the
  // bytes already written to plain count for nothing until then.
  ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(sealed.data() + sealed.size() - 16));
  ok &= EVP_DecryptFinal_ex(ctx, plain.data() + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1 ? plain : std::vector<uint8_t>();
}

// Seals through the keymaster itself. A failure is recorded but does not stop the test, and n then
// stays as the call left it, so the result may be empty.
std::vector<uint8_t> seal(const std::vector<uint8_t> &plain) {
  std::vector<uint8_t> out(plain.size() + KM_BLOB_SEAL_OVERHEAD);
  uint32_t n = 0;
  EXPECT_EQ(0, keymaster_sec_file_encrypt(plain.data(), static_cast<uint32_t>(plain.size()), out.data(),
                                          static_cast<uint32_t>(out.size()), &n));
  out.resize(n);
  return out;
}

// Returns the keymaster's result code and copies the plain bytes out only on success. The opened
// buffer belongs to the caller, hence the free; p starts as null so that freeing is harmless when
// the call fails without setting it.
int open_blob(const std::vector<uint8_t> &sealed, std::vector<uint8_t> *plain = nullptr) {
  uint8_t *p = nullptr;
  uint32_t n = 0;
  int rc = keymaster_blob_open(sealed.data(), static_cast<uint32_t>(sealed.size()), &p, &n);
  if (rc == 0 && plain) plain->assign(p, p + n);
  free(p);
  return rc;
}

class KmBlob : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    // The client world is state of the keymaster and not of the fakes, so it is set here as well;
    // otherwise a test that switched to the secure world could affect the next one.
    keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD);
  }
  std::vector<uint8_t> aes_blob() {
    Sets s = example_sets();
    auto req = s.request(), enf = s.enforced(), date = s.dates();
    std::vector<uint8_t> key(16, 0x5A), out(KM_BLOB_MAX);
    // The length goes in as the buffer's capacity and comes back as the blob's size, the
    // convention the other writers follow too.
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(0, keymaster_aes_write_keyinfo(out.data(), &len, key.data(), 16, &req, &enf, &date));
    out.resize(len);
    return out;
  }
};

// Pins the byte offsets of the clear form. The fixed part is 84 bytes, with little-endian words
// for the total, the list sizes and counts, the algorithm (44), the key length (48) and the
// location (56), and a 16-character upper-case hex name at 64 ended by a zero at 80. Key bytes
// start at 84 and the lists follow: 84 + 16 + 72 = 172.
TEST_F(KmBlob, AesExampleLayout) {
  auto b = aes_blob();
  ASSERT_EQ(172u, b.size());
  EXPECT_EQ(172u, km_get_u32le(&b[0]));
  EXPECT_EQ(0u, km_get_u32le(&b[4]));
  EXPECT_EQ(24u, km_get_u32le(&b[16]));
  EXPECT_EQ(2u, km_get_u32le(&b[20]));
  EXPECT_EQ(12u, km_get_u32le(&b[24]));
  EXPECT_EQ(36u, km_get_u32le(&b[32]));
  EXPECT_EQ(3u, km_get_u32le(&b[36]));
  EXPECT_EQ(32u, km_get_u32le(&b[44]));
  EXPECT_EQ(16u, km_get_u32le(&b[48]));
  EXPECT_EQ(1u, km_get_u32le(&b[56]));
  for (int i = 64; i < 80; ++i) EXPECT_TRUE(isxdigit(b[i]) && !islower(b[i])) << i;
  EXPECT_EQ(0, b[80]);
  EXPECT_EQ(std::vector<uint8_t>(16, 0x5A), std::vector<uint8_t>(b.begin() + 84, b.begin() + 100));
  // Enforced list first: ALGORITHM = AES in wire form.
  const uint8_t first[] = {0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(&b[100], first, sizeof(first)));
  uint32_t alg = 0;
  EXPECT_EQ(0, keymaster_read_algo(&alg, b.data(), static_cast<uint32_t>(b.size())));
  EXPECT_EQ(KM_ALGORITHM_AES, alg);
  // Four bytes cannot reach the algorithm word at offset 44, so the reader has to refuse on
  // length.
  EXPECT_EQ(-1, keymaster_read_algo(&alg, b.data(), 4));
}

TEST_F(KmBlob, SealedBlobOpensWithOpensslAndHere) {
  auto plain = aes_blob();
  auto sealed = seal(plain);
  ASSERT_EQ(plain.size() + 28, sealed.size());
  EXPECT_EQ(plain, openssl_unseal(blob_key_by_openssl(kmfake::huk()), sealed));
  std::vector<uint8_t> back;
  ASSERT_EQ(0, open_blob(sealed, &back));
  EXPECT_EQ(plain, back);
  // Fresh nonce per seal; another device key cannot open it.
  auto again = seal(plain);
  // The first 12 bytes are the nonce. Two seals of the same plain text under one key must differ
  // there, since GCM loses its protection when a nonce repeats.
  EXPECT_NE(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 12),
            std::vector<uint8_t>(again.begin(), again.begin() + 12));
  kmfake::set_huk(std::vector<uint8_t>(32, 0x11));
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, open_blob(sealed));
}

// Flips one bit in each position in turn, so nonce, ciphertext and tag are all covered. The log is
// cleared per byte, which makes every refusal produce its own fatal line.
TEST_F(KmBlob, AnyChangedByteIsRefusedWithTheFatalLine) {
  auto sealed = seal(aes_blob());
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto t = sealed;
    t[i] ^= 0x80;
    kmfake::clear_log();
    ASSERT_EQ(KM_ERROR_INVALID_KEY_BLOB, open_blob(t)) << "byte " << i;
    ASSERT_TRUE(kmfake::logged("keymaster fatal error, the key may be modify by hacker\n"));
  }
  // Dropping the last byte shifts where the tag is taken from. The 28 zero bytes after it are a
  // nonce and a tag with no ciphertext, the shortest input that still has both.
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, open_blob(std::vector<uint8_t>(sealed.begin(), sealed.end() - 1)));
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, open_blob(std::vector<uint8_t>(28, 0)));
  EXPECT_EQ(0, kmfake::open_connections());
  // The line names its source unit and routine, never a build path.
  ASSERT_FALSE(kmfake::log_lines().empty());
  // Reads the last line logged, so it relies on the refusal just above having written its fatal
  // line after anything else.
  const std::string &line = kmfake::log_lines().back();
  EXPECT_EQ(0u, line.find("[km_blob.cpp:")) << line;
  EXPECT_NE(std::string::npos, line.find("/keymaster_blob_open]")) << line;
}

// Each case changes one byte of a valid 172-byte blob, so the refusal can be put down to that
// field: for instance a total of 171, 23 list bytes where two entries need 24, or a count of 3 for
// the same 24 bytes. Offset 80 is the zero that ends the name.
TEST_F(KmBlob, StructureCheckRefusesInconsistentHeaders) {
  auto good = aes_blob();
  EXPECT_EQ(0, keymaster_compare_hash(good.data(), static_cast<uint32_t>(good.size())));
  struct Case {
    const char *name;
    uint32_t offset;
    uint8_t value;
  } cases[] = {
      {"total", 0, 171},          {"list bytes", 16, 23},    {"list count", 20, 3},
      {"algorithm", 44, 2},       {"key length", 48, 17},    {"location", 56, 3},
      {"lower-case name", 64, 'a'}, {"path in name", 70, '/'}, {"name not ended", 80, 'A'},
  };
  for (const auto &c : cases) {
    auto b = good;
    b[c.offset] = c.value;
    EXPECT_NE(0, keymaster_compare_hash(b.data(), static_cast<uint32_t>(b.size()))) << c.name;
    // Even sealed correctly, such a blob is refused.
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, open_blob(seal(b))) << c.name;
  }
}

// A short name passed in place of a sealed blob is handed back unchanged to a secure-world client,
// while a normal-world client gets the same error as for a damaged blob.
TEST_F(KmBlob, NamedKeyBlobsServeTheSecureWorldOnly) {
  std::vector<uint8_t> name = {'k', '1', 'e', 'y'};
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, open_blob(name));
  keymaster_set_client_world(KM_CLIENT_SECURE_WORLD);
  std::vector<uint8_t> back;
  EXPECT_EQ(0, open_blob(name, &back));
  EXPECT_EQ(name, back);
  keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD);
}

// Takes RSA, EC, AES and HMAC keys (kinds 0 to 3) through write, seal, open and read, and compares
// key material and list counts with what went in.
TEST_F(KmBlob, AllFourWritersReadBack) {
  Sets s = example_sets();
  auto req = s.request(), enf = s.enforced(), date = s.dates();
  std::vector<uint8_t> n(256, 0xC3), e = {1, 0, 1}, d(256, 0x3C);
  rsa_key rk{n.data(), 256, e.data(), 3, d.data(), 256};
  std::vector<uint8_t> x(32, 1), y(32, 2), k(32, 3);
  keymaster_ecc_key ek{23, {x.data(), 32}, {y.data(), 32}, {k.data(), 32}};
  std::vector<uint8_t> hmac_key(64, 0x77);

  std::vector<uint8_t> out(KM_BLOB_RSA_MAX);
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    // Set again in each round, because the previous writer left its blob's size here and the next
    // one would take that as its capacity.
    uint32_t len = static_cast<uint32_t>(out.size());
    int rc = kind == 0   ? keymaster_write_rsakey(out.data(), &len, KM_BLOB_LOCATION_FILE, &rk, &req, &enf, &date)
             : kind == 1 ? keymaster_ecc_write_key_info(out.data(), &len, &ek, &req, &enf, &date)
             : kind == 2 ? keymaster_aes_write_keyinfo(out.data(), &len, hmac_key.data(), 32, &req, &enf, &date)
                         : keymaster_hmac_write_keyinfo(out.data(), &len, hmac_key.data(), 64, &req, &enf, &date);
    ASSERT_EQ(0, rc);
    std::vector<uint8_t> opened;
    // The opened bytes equal the written ones in length, which is why len still describes them in
    // the reads below.
    ASSERT_EQ(0, open_blob(seal(std::vector<uint8_t>(out.begin(), out.begin() + len)), &opened));
    keymaster_key_param_set_t r{}, en{}, dt{};
    if (kind == 0) {
      rsa_key got{};
      ASSERT_EQ(0, keymaster_read_rsakey(opened.data(), len, &got, &r, &en, &dt));
      EXPECT_EQ(n, std::vector<uint8_t>(got.modulus, got.modulus + got.modulus_length));
      EXPECT_EQ(e, std::vector<uint8_t>(got.public_exponent, got.public_exponent + got.public_exponent_length));
      EXPECT_EQ(d, std::vector<uint8_t>(got.private_exponent, got.private_exponent + got.private_exponent_length));
      keymaster_rsa_key_release(&got);
    } else if (kind == 1) {
      keymaster_ecc_key got{};
      ASSERT_EQ(0, keymaster_ecc_get_keyinfo(opened.data(), len, &got, &r, &en, &dt));
      EXPECT_EQ(23u, got.curve);
      EXPECT_EQ(k, std::vector<uint8_t>(got.K.data, got.K.data + got.K.length));
      keymaster_ecc_keyfree(&got);
    } else {
      uint8_t key[64];
      uint32_t key_len = sizeof(key);
      rc = kind == 2 ? keymaster_aes_read_keyinfo(opened.data(), len, key, &key_len, &r, &en, &dt)
                     : keymaster_hmac_read_keyinfo(opened.data(), len, key, &key_len, &r, &en, &dt);
      ASSERT_EQ(0, rc);
      EXPECT_EQ(kind == 2 ? 32u : 64u, key_len);
      EXPECT_EQ(0, memcmp(key, hmac_key.data(), key_len));
      // The other family's reader refuses the blob.
      EXPECT_NE(0, kind == 2 ? keymaster_hmac_read_keyinfo(opened.data(), len, key, &key_len, nullptr, nullptr, nullptr)
                             : keymaster_aes_read_keyinfo(opened.data(), len, key, &key_len, nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(3u, r.length);
    EXPECT_EQ(2u, en.length);
    EXPECT_EQ(1u, dt.length);
    EXPECT_EQ(KM_PAD_PKCS7, keymaster_param_find_last(&r, KM_TAG_PADDING)->integer);
    // The reader allocates the lists and the caller frees them, once per round, separately from
    // the key's own release.
    keymaster_free_param_set(&r);
    keymaster_free_param_set(&en);
    keymaster_free_param_set(&dt);
  }
}

// Three parts of 655 bytes come to 1965, and with the 84 fixed bytes to 2049, one more than the
// 2048 named in the log line. 654 would still fit.
TEST_F(KmBlob, SizeLimitsAndFullIndexMap) {
  std::vector<uint8_t> part(655, 9);
  keymaster_ecc_key ek{23, {part.data(), 655}, {part.data(), 655}, {part.data(), 655}};
  std::vector<uint8_t> out(KM_BLOB_RSA_MAX);
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(-1, keymaster_ecc_write_key_info(out.data(), &len, &ek, nullptr, nullptr, nullptr));
  EXPECT_TRUE(kmfake::logged("keymaster file is too long, rpmb can max store 2048 bytes for one key\n"));

  // An RSA blob may be larger than that: 84 + 2 * 1458 = 3000 bytes, with no public exponent and
  // no lists.
  std::vector<uint8_t> big(1458, 0xAB);
  rsa_key rk{big.data(), 1458, nullptr, 0, big.data(), 1458};
  // The RPMB index map is full: the blob carries the two marks and index 0.
  memset(kmfake::l1_space().data() + KM_RPMB_BLOCK_INDEX_MAP * 256, 1, KM_RPMB_INDEX_COUNT);
  len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(0, keymaster_write_rsakey(out.data(), &len, KM_BLOB_LOCATION_RPMB, &rk, nullptr, nullptr, nullptr));
  EXPECT_EQ(3000u, len);
  EXPECT_EQ(0xFA10u, km_get_u32le(&out[48]));
  EXPECT_EQ(0xAF01u, km_get_u32le(&out[52]));
  EXPECT_EQ(0u, km_get_u32le(&out[60]));
  EXPECT_EQ(0, open_blob(seal(std::vector<uint8_t>(out.begin(), out.begin() + len))));

  // With a free index it is taken; a blob then refused gives it back.
  kmfake::l1_space()[KM_RPMB_BLOCK_INDEX_MAP * 256 + 5] = 0;
  len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(0, keymaster_write_rsakey(out.data(), &len, KM_BLOB_LOCATION_RPMB, &rk, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, km_get_u32le(&out[60]));
  // Freed by hand once more, so that the failing write below has an index to take. Its capacity of
  // 100 bytes is far less than the 3000 needed, and the entry must be zero afterwards.
  kmfake::l1_space()[KM_RPMB_BLOCK_INDEX_MAP * 256 + 5] = 0;
  len = 100;
  EXPECT_EQ(-1, keymaster_write_rsakey(out.data(), &len, KM_BLOB_LOCATION_RPMB, &rk, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, kmfake::l1_space()[KM_RPMB_BLOCK_INDEX_MAP * 256 + 5]);
  len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(-1, keymaster_write_rsakey(out.data(), &len, 3, &rk, nullptr, nullptr, nullptr));
  EXPECT_TRUE(kmfake::logged("keymaster key should have a hash location\n"));

  // Writing a blob draws random bytes even when the caller supplies the key, so a failing source
  // has to fail the write.
  kmfake::set_random_fail(true);
  len = static_cast<uint32_t>(out.size());
  std::vector<uint8_t> key(16, 1);
  EXPECT_EQ(-1, keymaster_aes_write_keyinfo(out.data(), &len, key.data(), 16, nullptr, nullptr, nullptr));
}

}  // namespace

namespace {

// Seeded random mutations of good blobs: whatever the structure check lets
// through, the readers must handle without reading past the blob (ASan).
TEST_F(KmBlob, RandomlyMutatedBlobsNeverOverrun) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(8);
  std::vector<std::vector<uint8_t>> seeds = {aes_blob()};
  {
    Sets s = example_sets();
    auto req = s.request(), enf = s.enforced(), date = s.dates();
    std::vector<uint8_t> x(32, 1);
    keymaster_ecc_key ek{23, {x.data(), 32}, {x.data(), 32}, {x.data(), 32}};
    std::vector<uint8_t> out(KM_BLOB_MAX);
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(0, keymaster_ecc_write_key_info(out.data(), &len, &ek, &req, &enf, &date));
    seeds.emplace_back(out.begin(), out.begin() + len);
  }
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    auto b = seeds[rng() % seeds.size()];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // About half of the changes are aimed at the 84-byte fixed part, where the sizes and counts
      // live; spread evenly they would mostly hit key and list bytes.
      size_t at = rng() % (rng() & 1 ? 84 : b.size());
      b[at] = static_cast<uint8_t>(rng());
    }
    // About one blob in eight is also cut to a random length, from nothing up to its full size.
    if (rng() % 8 == 0) b.resize(rng() % (b.size() + 1));
    uint8_t *p = b.empty() ? nullptr : b.data();
    uint32_t n = static_cast<uint32_t>(b.size());
    // The readers are called only after the structure check, the order they depend on in real use
    // too. What passes goes to three of them, whatever its algorithm, so they also meet blobs of
    // another family.
    if (keymaster_compare_hash(p, n) != 0) continue;
    ++accepted;
    keymaster_key_param_set_t r{}, e{}, d{};
    rsa_key rk{};
    keymaster_ecc_key ek{};
    uint8_t key[KM_BLOB_MAX];
    uint32_t key_len = sizeof(key);
    if (keymaster_read_rsakey(p, n, &rk, &r, &e, &d) == 0) keymaster_rsa_key_release(&rk);
    // The lists are freed whether or not the read succeeded, and the same three variables are used
    // again, so a failed read must leave them fit to free.
    keymaster_free_param_set(&r), keymaster_free_param_set(&e), keymaster_free_param_set(&d);
    if (keymaster_ecc_get_keyinfo(p, n, &ek, &r, &e, &d) == 0) keymaster_ecc_keyfree(&ek);
    keymaster_free_param_set(&r), keymaster_free_param_set(&e), keymaster_free_param_set(&d);
    keymaster_aes_read_keyinfo(p, n, key, &key_len, &r, &e, &d);
    keymaster_free_param_set(&r), keymaster_free_param_set(&e), keymaster_free_param_set(&d);
  }
  // Guards against an empty test: if the check refused all mutations, no reader would have run.
  EXPECT_GT(accepted, 0);
}

}  // namespace
