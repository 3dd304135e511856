// The failure-record file: layout, keyed digest (checked with python3's
// hmac), slot limits and DeleteUser, over the file fake in a temp directory.
#include <gtest/gtest.h>

#include "gatekeeper/failure_record.h"
#include "gatekeeper/gk_bytes.h"
#include "gk_fakes.h"
#include "gk_test_util.h"

using namespace gatekeeper;

namespace {

class FailureRecord : public gktest::FakePlatform {
 protected:
  std::string path() const { return gkfake::file_path(GK_FAILURE_RECORD_FILE); }
  // The digest python3 computes: HMAC-SHA256(HMAC-SHA256(HUK, label), bytes 32-531).
  std::string python_digest() const {
    return gktest::run("python3 -c \"import hmac,hashlib; k=hmac.new(bytes.fromhex('" + gktest::hex(gkfake::huk()) +
                       "'), b'gatekeeper failure-record digest', hashlib.sha256).digest(); "
                       "d=open('" + path() + "','rb').read(); print(hmac.new(k, d[32:], hashlib.sha256).hexdigest())\"");
  }
};

TEST_F(FailureRecord, FirstReadCreatesTheEmptyImage) {
  failure_entry e{1, 1, 1};
  ASSERT_EQ(1, FailureRecordRead(42, &e));
  EXPECT_EQ(0u, e.failure_counter);
  EXPECT_EQ(0u, e.last_checked_timestamp);
  std::vector<uint8_t> img = gktest::read_file(path());
  ASSERT_EQ(532u, img.size());
  EXPECT_EQ(python_digest(), gktest::hex(img.data(), 32));
  EXPECT_EQ(0x43, img[32]);
  EXPECT_EQ(42u, get_u32le(&img[33]));
  for (int i = 1; i < 20; ++i) EXPECT_NE(0x43, img[32 + 5 * i]) << i;
}

TEST_F(FailureRecord, EntryLayoutAndDigest) {
  failure_entry first{0x1111, 5, 1};
  ASSERT_EQ(1, FailureRecordWrite(10, &first));
  const uint64_t t = 0x0102030405060708ull;
  failure_entry e{0xabcdef0123456789ull, t, 3};
  ASSERT_EQ(1, FailureRecordWrite(11, &e));
  std::vector<uint8_t> img = gktest::read_file(path());
  ASSERT_EQ(532u, img.size());
  EXPECT_EQ(0x43, img[32 + 5]);
  EXPECT_EQ(11u, get_u32le(&img[33 + 5]));
  const uint8_t *entry = &img[132 + 20];
  EXPECT_EQ(0xabcdef0123456789ull, get_u64le(entry));
  EXPECT_EQ(t, get_u64le(entry + 8));
  EXPECT_EQ(3u, get_u32le(entry + 16));
  EXPECT_EQ(python_digest(), gktest::hex(img.data(), 32));
  failure_entry back{};
  ASSERT_EQ(1, FailureRecordRead(11, &back));
  EXPECT_EQ(3u, back.failure_counter);
}

TEST_F(FailureRecord, TwentyUidsAtMostAndDeleteFreesASlot) {
  for (uint32_t uid = 0; uid < 20; ++uid) {
    failure_entry e{uid, 100 + uid, uid + 1};
    ASSERT_EQ(1, FailureRecordWrite(uid, &e)) << uid;
  }
  failure_entry e{};
  EXPECT_EQ(0, FailureRecordRead(20, &e));
  EXPECT_TRUE(gkfake::logged("User number > 20 ??"));
  for (uint32_t uid = 0; uid < 20; ++uid) {
    ASSERT_EQ(1, FailureRecordRead(uid, &e));
    EXPECT_EQ(uid + 1, e.failure_counter);
  }
  ASSERT_EQ(1, DeleteUser(7));
  // The deleted user's entry stays until the slot's next user takes it.
  std::vector<uint8_t> img = gktest::read_file(path());
  EXPECT_EQ(8u, get_u32le(&img[132 + 20 * 7 + 16]));
  ASSERT_EQ(1, FailureRecordRead(100, &e));
  EXPECT_EQ(0u, e.failure_counter);
  EXPECT_EQ(0u, e.last_checked_timestamp);
  img = gktest::read_file(path());
  EXPECT_EQ(100u, get_u32le(&img[32 + 5 * 7 + 1]));
  EXPECT_EQ(0, DeleteUser(555));
  EXPECT_TRUE(gkfake::logged("Cannot find uid 555, so cannot delete it"));
}

TEST_F(FailureRecord, TamperedOrShortFilesAreRebuiltAtTheThreshold) {
  failure_entry e{1, 2, 3};
  ASSERT_EQ(1, FailureRecordWrite(1, &e));
  std::vector<uint8_t> img = gktest::read_file(path());
  auto at_threshold = [](const failure_entry &x) {
    return x.failure_counter == GK_RECORD_THRESHOLD_FAILURES && x.last_checked_timestamp == UINT64_MAX;
  };
  for (size_t at : {size_t(0), size_t(40), size_t(531)}) {
    std::vector<uint8_t> bad = img;
    bad[at] ^= 0x01;
    gktest::write_file(path(), bad);
    gkfake::clear_log();
    e = {};
    EXPECT_EQ(1, FailureRecordRead(1, &e)) << at;
    EXPECT_TRUE(at_threshold(e)) << at;
    EXPECT_TRUE(gkfake::logged("hash not match, maybe failure_record file has been changed")) << at;
    EXPECT_TRUE(gkfake::logged("failure record damaged (digest): rebuilt")) << at;
    // The rebuilt image is whole again: its digest python3 computes, and uid
    // 1 keeps its slot.
    std::vector<uint8_t> now = gktest::read_file(path());
    ASSERT_EQ(532u, now.size());
    EXPECT_EQ(python_digest(), gktest::hex(now.data(), 32)) << at;
    EXPECT_EQ(1, DeleteUser(1));
  }
  // An unkeyed SHA-256 digest, as a forger without the key would write it,
  // gains the forger no reset.
  std::vector<uint8_t> forged = img;
  forged[132 + 16] = 0;
  gktest::write_file(path(), forged);
  std::string sha = gktest::run("tail -c 500 " + path() + " | sha256sum");
  for (int i = 0; i < 32; ++i) forged[i] = static_cast<uint8_t>(std::stoi(sha.substr(2 * i, 2), nullptr, 16));
  gktest::write_file(path(), forged);
  EXPECT_EQ(1, FailureRecordRead(1, &e));
  EXPECT_TRUE(at_threshold(e));
  gktest::write_file(path(), std::vector<uint8_t>(img.begin(), img.begin() + 531));
  gkfake::clear_log();
  EXPECT_EQ(1, FailureRecordRead(1, &e));
  EXPECT_TRUE(at_threshold(e));
  EXPECT_TRUE(gkfake::logged("total_len is not correct, total_len = 532, current_len = 531"));
  EXPECT_TRUE(gkfake::logged("failure record damaged (short): rebuilt"));
  // A uid never seen before takes a slot marked by the rebuild: it starts
  // at the threshold too.
  EXPECT_EQ(1, FailureRecordRead(77, &e));
  EXPECT_TRUE(at_threshold(e));
}

TEST_F(FailureRecord, FileLayerFailures) {
  gkfake::set_open_fail(true);
  failure_entry e{};
  EXPECT_EQ(0, FailureRecordRead(1, &e));
  EXPECT_TRUE(gkfake::logged("gk_sec_file_open error:-1"));
  gkfake::set_open_fail(false);
  ASSERT_EQ(1, FailureRecordRead(1, &e));
  // A short write is reported as a failure, not as success.
  gkfake::set_write_limit(100);
  failure_entry w{1, 2, 3};
  EXPECT_EQ(0, FailureRecordWrite(1, &w));
  EXPECT_TRUE(gkfake::logged("gk_sec_file_write failed"));
  gkfake::set_write_limit(-1);
  EXPECT_EQ(0, FailureRecordRead(1, nullptr));
  uint32_t slot = 9;
  uint8_t image[532] = {};
  EXPECT_EQ(0, SearchUid(1, image, nullptr));
  EXPECT_EQ(1, SearchUid(1, image, &slot));
  EXPECT_EQ(0u, slot);
  // Without the hardware unique key no digest can be made or checked.
  gkfake::set_huk_fail(true);
  gk_record_forget_key();
  EXPECT_EQ(0, FailureRecordRead(1, &e));
}

TEST(FailureRecordOpenTypes, MapToPosixFlags) {
  const std::pair<int, int> table[] = {{2, 3}, {5, 130}, {6, 66}, {7, 514}, {0, 2}, {9, 2}};
  for (auto [type, flags] : table) EXPECT_EQ(flags, gk_sec_file_open_flags(type)) << type;
}

}  // namespace
