// The operation list: handles, abort, the cap, failed set-ups, time stamps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "km_test_util.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_oplist.h"

namespace {

// Drives begin, update, finish and abort directly over the platform fakes and checks what each
// result leaves in the global handler list. Both fixtures reset the fakes, register stub set-up
// callbacks and then empty that list, because it outlives a single test. Blobs are either filler
// bytes with an algorithm word patched in, or RSA records built by keymaster_write_rsakey. Set-up
// failures are chosen by assigning this global before begin, which reaches the stub during the
// call.
int g_setup_result = 0;
// Touches neither the handler nor the output arguments, so what the tests see in the list is
// begin's own bookkeeping.
int setup_for_test(keymaster_handler *, const keymaster_key_param_set_t *, uint8_t *, uint32_t *) {
  return g_setup_result;
}

class KmOpList : public ::testing::Test {
 protected:
  // The result goes back to 0 here so that a failure code chosen by one test cannot leak into the
  // next.
  void SetUp() override {
    kmfake::reset();
    g_setup_result = 0;
    keymaster_register_begin_setup(KM_ALGORITHM_HMAC, setup_for_test);
    keymaster_register_begin_setup(KM_ALGORITHM_AES, setup_for_test);
    // Nothing left open by an earlier test of this process.
    keymaster_handler_list_init();
    while (keymaster_handler_count() > 0) kmstr_handle_pdelete(keymaster_handler_head.next);
  }
  // The parameter list and the blob descriptor live on this stack frame and are valid only during
  // the call. The bytes they describe sit in the fixture and are patched again on each begin.
  int begin(uint32_t algorithm, uint32_t purpose, uint64_t *handle) {
    keymaster_key_param_t p{};
    p.tag = KM_TAG_ALGORITHM;
    p.integer = algorithm;
    keymaster_key_param_set_t params{&p, 1};
    // The key's own algorithm word decides, as in a real blob.
    for (int i = 0; i < 4; ++i) blob_bytes[KM_BLOB_OFF_ALGORITHM + i] = static_cast<uint8_t>(algorithm >> (8 * i));
    keymaster_blob_t blob{blob_bytes.data(), static_cast<uint32_t>(blob_bytes.size())};
    return kmstr_begin(purpose, &blob, &params, handle, nullptr, nullptr);
  }
  // Filler of 100 bytes; only the algorithm word written by begin matters to these tests, and the
  // length turns up again as blob_length.
  std::vector<uint8_t> blob_bytes = std::vector<uint8_t>(100, 0x42);
};

TEST_F(KmOpList, HandlesAndAbort) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(0, begin(KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN, &a));
  ASSERT_EQ(0, begin(KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN, &b));
  EXPECT_NE(a, b);
  EXPECT_NE(0u, a);
  keymaster_handler *rb = keymaster_handler_find(b);
  ASSERT_NE(nullptr, rb);
  EXPECT_EQ(100u, rb->blob_length);
  EXPECT_EQ(KM_ALGORITHM_HMAC, rb->algorithm);
  // a ^ b ^ 1 equals a only if b is 1, and b only if a is 1, so otherwise it is a handle that
  // belongs to neither open operation.
  EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, kmstr_abort(a ^ b ^ 1));
  EXPECT_EQ(2u, keymaster_handler_count());
  EXPECT_EQ(0, kmstr_abort(a));
  EXPECT_EQ(nullptr, keymaster_handler_find(a));
  // The same pointer as before: ending a neither moves nor replaces the entry of b.
  EXPECT_EQ(rb, keymaster_handler_find(b));
  // A handle is dead after its abort, so a second abort is refused as unknown instead of releasing
  // the entry twice.
  EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, kmstr_abort(a));
  EXPECT_EQ(0, kmstr_abort(b));
  EXPECT_EQ(0u, keymaster_handler_count());
}

TEST_F(KmOpList, CapFailedSetupAndRefusedBegins) {
  // With every slot taken, a begin ends the least recently used operation:
  // not the oldest one that was used since, but the next.
  uint64_t h = 0;
  // Kept in begin order, so open[0] is the oldest and open[1] the next to go once open[0] has been
  // looked up.
  std::vector<uint64_t> open;
  for (uint32_t i = 0; i < KM_MAX_OPERATIONS; ++i) {
    ASSERT_EQ(0, begin(KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN, &h));
    open.push_back(h);
  }
  ASSERT_NE(nullptr, keymaster_handler_find(open[0]));  // used again: now the most recent
  ASSERT_EQ(0, begin(KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN, &h));
  EXPECT_EQ(KM_MAX_OPERATIONS, keymaster_handler_count());
  EXPECT_NE(nullptr, keymaster_handler_find(open[0]));
  EXPECT_EQ(nullptr, keymaster_handler_find(open[1]));
  EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, kmstr_abort(open[1]));
  EXPECT_TRUE(kmfake::logged("the least recently used one is ended"));
  // Sixteen abandoned operations never lock begin out.
  for (uint32_t i = 0; i < 3 * KM_MAX_OPERATIONS; ++i) ASSERT_EQ(0, begin(KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN, &h));
  EXPECT_EQ(KM_MAX_OPERATIONS, keymaster_handler_count());
  // h is overwritten on each pass, so this checks that the newest operation survived the
  // evictions.
  EXPECT_NE(nullptr, keymaster_handler_find(h));
  while (keymaster_handler_count() > 0) kmstr_handle_pdelete(keymaster_handler_head.next);

  // Each row is a begin that must fail. In "aes sign" the stub reports success, so the refusal
  // comes from begin itself, and algorithm 7 has no set-up registered by this fixture.
  struct Case {
    const char *name;
    uint32_t algorithm, purpose;
    int setup;
    bool random_fail;
    int expect;
  } cases[] = {
      {"set-up fails", KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN, KM_ERROR_UNSUPPORTED_DIGEST, false,
       KM_ERROR_UNSUPPORTED_DIGEST},
      {"aes sign", KM_ALGORITHM_AES, KM_PURPOSE_SIGN, 0, false, KM_ERROR_UNKNOWN_ERROR},
      {"no engine", 7, KM_PURPOSE_SIGN, 0, false, KM_ERROR_UNSUPPORTED_ALGORITHM},
      {"no random bytes", KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN, 0, true, KM_ERROR_UNKNOWN_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_setup_result = c.setup;
    kmfake::set_random_fail(c.random_fail);
    // A marker value: a refused begin must leave the caller's handle as it was.
    h = 0x77;
    EXPECT_EQ(c.expect, begin(c.algorithm, c.purpose, &h));
    EXPECT_EQ(0x77u, h);
    // An entry left behind by a failed begin would hold one of the limited slots with no handle
    // known to the caller.
    EXPECT_EQ(0u, keymaster_handler_count());
  }
}

TEST_F(KmOpList, TimestampInMilliseconds) {
  // 4000000000 s is above the signed 32-bit range, and times 1000 it no longer fits 32 bits at
  // all, so the sum 4000000000999 comes out right only with 64-bit arithmetic.
  kmfake::set_time(4000000000u, 999);
  EXPECT_EQ(4000000000999ull, kmstr_get_timestamp());
  kmfake::set_time_fail(true);
  // A clock failure is reported as the value 0, as there is no separate error result.
  EXPECT_EQ(0u, kmstr_get_timestamp());
}

}  // namespace

namespace {
// Success is the number of bytes delivered, not 0, and a null buffer gives -1. Two successive
// draws must differ, which shows that the generator moves on between calls.
TEST(KmRandom, PaddingRandomComesFromTheDefaultGenerator) {
  kmfake::reset();
  unsigned char a[48] = {}, b[48] = {};
  EXPECT_EQ(48, keymaster_random(nullptr, a, sizeof(a)));
  EXPECT_EQ(48, keymaster_random(nullptr, b, sizeof(b)));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  EXPECT_EQ(-1, keymaster_random(nullptr, nullptr, 4));
}
}  // namespace

namespace {

// Accepts what it is given, so a padding that does not fit passes begin here and is refused only
// at finish.
int rsa_setup(keymaster_handler *, const keymaster_key_param_set_t *, uint8_t *, uint32_t *) { return 0; }

// RSA steps of the flow on a 2048-bit key record (modulus 0xC0...); the RSA
// engine itself is not part of these tests.
class KmRsaFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    keymaster_register_begin_setup(KM_ALGORITHM_RSA, rsa_setup);
    keymaster_handler_list_init();
    while (keymaster_handler_count() > 0) kmstr_handle_pdelete(keymaster_handler_head.next);
  }
  // The top byte 0xC0 makes the modulus a full 2048 bits long. The no_auth flag changes only the
  // list length, 1 or 0, so with false the entry in p is not part of the request.
  std::vector<uint8_t> blob(bool no_auth) {
    std::vector<uint8_t> n(256, 0x11), e = {1, 0, 1}, d(256, 0x22);
    n[0] = 0xC0;
    rsa_key key{n.data(), 256, e.data(), 3, d.data(), 256};
    keymaster_key_param_t p{};
    p.tag = KM_TAG_NO_AUTH_REQUIRED;
    p.integer = 1;
    keymaster_key_param_set_t req{&p, no_auth ? 1u : 0u};
    std::vector<uint8_t> out(KM_BLOB_RSA_MAX);
    // Goes in as the room available and comes back as the record's real length, to which the
    // vector is then cut.
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(0, keymaster_write_rsakey(out.data(), &len, KM_BLOB_LOCATION_FILE, &key, &req, nullptr, nullptr));
    out.resize(len);
    return out;
  }
  uint64_t begin(const std::vector<uint8_t> &b, uint32_t purpose, uint32_t padding) {
    keymaster_key_param_t p[2] = {};
    p[0].tag = KM_TAG_ALGORITHM;
    p[0].integer = KM_ALGORITHM_RSA;
    p[1].tag = KM_TAG_PADDING;
    p[1].integer = padding;
    keymaster_key_param_set_t params{p, 2};
    keymaster_blob_t kb{b.data(), static_cast<uint32_t>(b.size())};
    uint64_t h = 0;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void; after a
    // failure the caller gets whatever h holds.
    EXPECT_EQ(0, kmstr_begin(purpose, &kb, &params, &h, nullptr, nullptr));
    return h;
  }
};

TEST_F(KmRsaFlow, EncryptionInputRules) {
  auto b = blob(true);
  uint64_t h = begin(b, KM_PURPOSE_ENCRYPT, KM_PAD_NONE);
  std::vector<uint8_t> out(512, 0);
  uint32_t out_len = 512, used = 0;
  // The modulus is 0xC0 followed by 255 bytes of 0x11. Without padding the input is taken as a
  // number that must be below it, so equality is refused too, while 255 bytes of 0xFF pass because
  // a shorter number is smaller.
  struct Case {
    const char *name;
    std::vector<uint8_t> input;
    int expect;
  } cases[] = {
      {"one byte too long", std::vector<uint8_t>(257, 1), KM_ERROR_INVALID_INPUT_LENGTH},
      {"not below the modulus", std::vector<uint8_t>(256, 0xFF), KM_ERROR_INVALID_ARGUMENT},
      {"equal to the modulus top", [] {
         std::vector<uint8_t> v(256, 0x11);
         v[0] = 0xC0;
         return v;
       }(), KM_ERROR_INVALID_ARGUMENT},
      {"shorter input reaches the engine", std::vector<uint8_t>(255, 0xFF), 0},
  };
  // out_len is not set back between cases, so each call starts with the length that the one before
  // left.
  for (const auto &c : cases) {
    EXPECT_EQ(c.expect, kmstr_update(h, nullptr, c.input.data(), static_cast<uint32_t>(c.input.size()), &used,
                                     out.data(), &out_len))
        << c.name;
  }
  // An all-zero full-length value equals the zeroed output: n zero bytes.
  std::vector<uint8_t> zeros(256, 0);
  EXPECT_EQ(0, kmstr_update(h, nullptr, zeros.data(), 256, &used, out.data(), &out_len));
  EXPECT_EQ(256u, out_len);
  EXPECT_EQ(256u, used);
  EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, kmstr_update(h + 1, nullptr, zeros.data(), 1, &used, out.data(), &out_len));
}

TEST_F(KmRsaFlow, DecryptionOfAShortInputRunsOnAFullBlock) {
  // Auth tokens are checked by the command layer; here only the data path.
  auto b = blob(false);
  uint64_t h = begin(b, KM_PURPOSE_DECRYPT, KM_PAD_NONE);
  std::vector<uint8_t> in(255, 1), out(512);
  uint32_t out_len = 512, used = 0;
  EXPECT_EQ(0, kmstr_update(h, nullptr, in.data(), 255, &used, out.data(), &out_len));
  EXPECT_EQ(256u, out_len);
  // used counts the caller's 255 bytes, not the 256-byte block that the operation runs on.
  EXPECT_EQ(255u, used);
}

TEST_F(KmRsaFlow, FinishWithoutUpdates) {
  auto b = blob(true);
  uint64_t h = begin(b, KM_PURPOSE_ENCRYPT, KM_PAD_NONE);
  // Filled with 0xEE so that the zeros expected below must have been written by finish. The 7 in
  // statement does the same for the flag, which must come back as 0.
  std::vector<uint8_t> out(512, 0xEE);
  uint32_t out_len = 512, statement = 7;
  ASSERT_EQ(0, kmstr_finish(h, nullptr, nullptr, 0, out.data(), &out_len, &statement));
  EXPECT_EQ(256u, out_len);
  EXPECT_EQ(std::vector<uint8_t>(256, 0), std::vector<uint8_t>(out.begin(), out.begin() + 256));
  EXPECT_EQ(0u, statement);
  EXPECT_EQ(nullptr, keymaster_handler_find(h));

  uint64_t h2 = begin(b, KM_PURPOSE_ENCRYPT, KM_PAD_RSA_OAEP);
  // The finish before left the output length here, so the full room is given again.
  out_len = 512;
  // The statement pointer may be null when the caller has no use for the flag.
  ASSERT_EQ(0, kmstr_finish(h2, nullptr, nullptr, 0, out.data(), &out_len, nullptr));
  EXPECT_EQ(0u, out_len);
  // Signing with nothing collected asks the engine for a real signature,
  // which PSS without a digest cannot give.
  uint64_t h3 = begin(b, KM_PURPOSE_SIGN, KM_PAD_RSA_PSS);
  out_len = 512;
  EXPECT_EQ(KM_ERROR_INCOMPATIBLE_PADDING_MODE, kmstr_finish(h3, nullptr, nullptr, 0, out.data(), &out_len, nullptr));
  // The failed signature finish has ended its operation as well; no abort is needed after this
  // error.
  EXPECT_EQ(0u, keymaster_handler_count());
}

}  // namespace
