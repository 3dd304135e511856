// Parameter lists on the wire: golden bytes for every tag type, length rules,
// malformed lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "km_test_util.h"
#include "kmcore/km_params.h"

namespace {

// One entry of each type 1-10, tag values written out as the published
// keymaster 1.0 numbers (types 4 and 8 have no published tag; numbers 0x101
// and 0x102 stand in).
const std::vector<uint8_t> kGolden = {
    0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,  // ALGORITHM = AES
    0x01, 0x00, 0x00, 0x20, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // PURPOSE = SIGN
    0x03, 0x00, 0x00, 0x30, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // KEY_SIZE = 256
    0x01, 0x01, 0x00, 0x40, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // uint rep = 7
    0xc8, 0x00, 0x00, 0x50, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // RSA e
    0x90, 0x01, 0x00, 0x60, 0x08, 0x00, 0x00, 0x00, 0x00, 0x10, 0x32, 0x54, 0x76, 0x01, 0x00, 0x00,  // ACTIVE
    0xf7, 0x01, 0x00, 0x70, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                          // NO_AUTH
    0x02, 0x01, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0xab, 0xcd,                                      // bignum
    0x59, 0x02, 0x00, 0x90, 0x03, 0x00, 0x00, 0x00, 'a', 'p', 'p',                                   // APP_ID
    0xf6, 0x01, 0x00, 0xa0, 0x08, 0x00, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // USER_SECURE_ID
};

// Frees the list on scope exit, also when an ASSERT leaves the test early. The set starts zeroed,
// so the guard also covers a read that failed and left it empty.
struct SetGuard {
  keymaster_key_param_set_t set{};
  ~SetGuard() { keymaster_free_param_set(&set); }
};

// Sizes the buffer by the library's own estimate and returns only the n bytes written, so
// comparisons see the exact wire form.
std::vector<uint8_t> write(const keymaster_key_param_set_t &set) {
  std::vector<uint8_t> out(keymaster_param_set_wire_size(&set));
  uint32_t n = 0;
  EXPECT_EQ(0, keymaster_param_set_write(&set, out.data(), static_cast<uint32_t>(out.size()), &n));
  out.resize(n);
  return out;
}

TEST(KmParams, GoldenListRoundTripsWithPublishedTags) {
  SetGuard g;
  uint32_t used = 0;
  // The wire form carries no entry count, so the caller passes it beside the bytes.
  ASSERT_EQ(0, keymaster_param_set_read(kGolden.data(), static_cast<uint32_t>(kGolden.size()), 10, &g.set, &used));
  EXPECT_EQ(kGolden.size(), used);
  ASSERT_EQ(10u, g.set.length);
  EXPECT_EQ(KM_ALGORITHM_AES, keymaster_param_find_last(&g.set, KM_TAG_ALGORITHM)->integer);
  EXPECT_EQ(KM_PURPOSE_SIGN, keymaster_param_find_last(&g.set, KM_TAG_PURPOSE)->integer);
  EXPECT_EQ(256u, keymaster_param_find_last(&g.set, KM_TAG_KEY_SIZE)->integer);
  // Values are little-endian: 01 00 01 00 00 00 00 00 reads as 0x10001, which is 65537.
  EXPECT_EQ(65537u, keymaster_param_find_last(&g.set, KM_TAG_RSA_PUBLIC_EXPONENT)->long_integer);
  // The date needs more than 32 bits, so a reader that kept only the low word would return
  // 0x54321000.
  EXPECT_EQ(0x0000017654321000ull, keymaster_param_find_last(&g.set, KM_TAG_ACTIVE_DATETIME)->long_integer);
  EXPECT_NE(nullptr, keymaster_param_find_first(&g.set, KM_TAG_NO_AUTH_REQUIRED));
  const auto *app = keymaster_param_find_last(&g.set, KM_TAG_APPLICATION_ID);
  ASSERT_EQ(3u, app->blob.data_length);
  EXPECT_EQ(0, memcmp(app->blob.data, "app", 3));
  EXPECT_EQ(0x1122334455667788ull, keymaster_param_find_last(&g.set, KM_TAG_USER_SECURE_ID)->long_integer);
  // Writing back byte for byte also covers the type 4 and type 8 entries, which are not looked up
  // above.
  EXPECT_EQ(kGolden, write(g.set));
}

TEST(KmParams, LengthsAreNormalisedAndInvalidTypesKeepTheirTag) {
  // A u32 sent with length 8, an empty bytes entry, a type-0 entry with 3
  // value bytes and a type-11 entry with none.
  const std::vector<uint8_t> wire = {
      0x03, 0x00, 0x00, 0x30, 0x08, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xee, 0xee, 0xee, 0xee,
      0xe9, 0x03, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00,
      0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03,
      0x06, 0x00, 0x00, 0xb0, 0x00, 0x00, 0x00, 0x00,
  };
  SetGuard g;
  uint32_t used = 0;
  ASSERT_EQ(0, keymaster_param_set_read(wire.data(), static_cast<uint32_t>(wire.size()), 4, &g.set, &used));
  // 16 + 8 + 11 + 8 = 43 bytes are consumed. Value bytes that are dropped still count, or the next
  // entry's head would be read from the wrong place.
  EXPECT_EQ(wire.size(), used);
  const auto *nonce = keymaster_param_find_last(&g.set, KM_TAG_NONCE);
  ASSERT_NE(nullptr, nonce);
  EXPECT_EQ(0u, nonce->blob.data_length);
  // An empty entry still has a non-null data pointer, so the pointer alone does not tell it from
  // an entry with bytes.
  EXPECT_NE(nullptr, nonce->blob.data);
  const std::vector<uint8_t> expect = {
      0x03, 0x00, 0x00, 0x30, 0x04, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
      0xe9, 0x03, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00,
      0x05, 0x00, 0x00, 0x00,
      0x06, 0x00, 0x00, 0xb0,
  };
  // The u32 is written with length 4 and loses its four surplus bytes. The entries of type 0 and
  // 11 shrink to the bare tag without a length word, which gives 12 + 8 + 4 + 4 = 28 bytes.
  EXPECT_EQ(expect, write(g.set));
}

TEST(KmParams, MalformedListsAreRefused) {
  // In "length wraps", the 8-byte head plus 0xFFFFFFFF is 7 in 32 bits and would pass a check on
  // the sum. "Fixed value over 8 bytes" has all nine bytes present, so only the limit of 8 can
  // refuse it. "Truncated head" has a good first entry and then a tag without its length.
  struct Case {
    const char *name;
    std::vector<uint8_t> wire;
    uint32_t count;
  } cases[] = {
      {"count beyond the bytes", {0x02, 0x00, 0x00, 0x10, 0x04, 0, 0, 0, 1, 0, 0, 0}, 2},
      {"huge count", {0x02, 0x00, 0x00, 0x10, 0x04, 0, 0, 0, 1, 0, 0, 0}, 0xFFFFFFFFu},
      {"value past the end", {0x59, 0x02, 0x00, 0x90, 0x10, 0, 0, 0, 'a'}, 1},
      {"length wraps", {0x59, 0x02, 0x00, 0x90, 0xff, 0xff, 0xff, 0xff, 'a', 'b', 'c', 'd'}, 1},
      {"fixed value over 8 bytes", {0x03, 0, 0, 0x30, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1},
      {"truncated head", {0x03, 0, 0, 0x30, 4, 0, 0, 0, 1, 0, 0, 0, 0x03, 0, 0, 0x30}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetGuard g;
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT,
              keymaster_param_set_read(c.wire.data(), static_cast<uint32_t>(c.wire.size()), c.count, &g.set, nullptr));
    // A failed read hands back an empty set even where the first entry was good, so a caller never
    // sees half a list.
    EXPECT_EQ(nullptr, g.set.params);
    EXPECT_EQ(0u, g.set.length);
  }
}

TEST(KmParams, WriterRefusesTooSmallBufferAndLookupsFollowOrder) {
  SetGuard g;
  ASSERT_EQ(0, keymaster_param_set_read(kGolden.data(), static_cast<uint32_t>(kGolden.size()), 10, &g.set, nullptr));
  keymaster_key_param_t extra{};
  extra.tag = KM_TAG_PURPOSE;
  extra.integer = KM_PURPOSE_VERIFY;
  // The golden list already holds a PURPOSE entry, so this makes a duplicate: find_first gives the
  // older SIGN, find_last the appended VERIFY.
  ASSERT_EQ(0, keymaster_param_set_append(&g.set, &extra));
  EXPECT_EQ(2u, keymaster_param_count(&g.set, KM_TAG_PURPOSE));
  EXPECT_EQ(KM_PURPOSE_SIGN, keymaster_param_find_first(&g.set, KM_TAG_PURPOSE)->integer);
  EXPECT_EQ(KM_PURPOSE_VERIFY, keymaster_param_find_last(&g.set, KM_TAG_PURPOSE)->integer);
  // Room for the golden 129 bytes only; the appended entry needs 4 + 4 + 4 more, 141 in all.
  std::vector<uint8_t> small(kGolden.size());
  uint32_t n = 0;
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH,
            keymaster_param_set_write(&g.set, small.data(), static_cast<uint32_t>(small.size()), &n));
  SetGuard copy;
  ASSERT_EQ(0, keymaster_param_set_copy(&g.set, &copy.set));
  EXPECT_EQ(write(g.set), write(copy.set));
  // The copy must own its bytes, since the two guards free their sets independently of each other.
  EXPECT_NE(keymaster_param_find_last(&g.set, KM_TAG_APPLICATION_ID)->blob.data,
            keymaster_param_find_last(&copy.set, KM_TAG_APPLICATION_ID)->blob.data);
}

}  // namespace
