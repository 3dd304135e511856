// The keymaster's RPMB records through the real block client over the
// secure-storage fake: block transfers, counter, index map, hash entries,
// named keys, and state kept across a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "km_test_util.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"

namespace {

// Each test starts on a reset fake and works on two levels: it calls the store functions, and it
// seeds or inspects the fake's bytes directly in 256-byte blocks. TearDown covers the error paths
// too, so a store function that returns -1 without closing its connection fails its test.
class KmRpmbStore : public ::testing::Test {
 protected:
  void SetUp() override { kmfake::reset(); }
  void TearDown() override { EXPECT_EQ(0, kmfake::open_connections()) << "every open is closed again"; }
  uint8_t *block(uint32_t b) { return kmfake::l1_space().data() + b * 256; }
  void set_counter(uint64_t v) { km_put_u64le(block(KM_RPMB_BLOCK_KEY_INFO), v); }
  // Keeps call order and repeats, so comparing with a list pins both the sequence and the number
  // of transfers. The log grows until clear_l1_calls(), which a test calls before a step it wants
  // to look at alone.
  std::vector<uint32_t> blocks_touched(bool write) {
    std::vector<uint32_t> out;
    for (const auto &c : kmfake::l1_calls())
      if (c.write == write) out.push_back(c.block);
    return out;
  }
};

TEST_F(KmRpmbStore, BlockTransfers) {
  for (int i = 0; i < 768; ++i) block(49)[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> map(768);
  ASSERT_EQ(0, rpmb_open());
  ASSERT_EQ(0, kmstr_read_data(49, map.data(), 768));
  EXPECT_EQ(std::vector<uint32_t>({49, 50, 51}), blocks_touched(false));
  EXPECT_EQ(0, memcmp(map.data(), block(49), 768));

  std::vector<uint8_t> data(300, 0xEE);
  // 300 bytes are one full block plus 44. The 0x55 fill shows what happens to the rest of block
  // 53: its last 212 bytes must turn to zero instead of keeping old content.
  memset(block(53), 0x55, 256);
  kmfake::clear_l1_calls();
  ASSERT_EQ(0, kmstr_write_data(52, data.data(), 300));
  EXPECT_EQ(std::vector<uint32_t>({52, 53}), blocks_touched(true));
  EXPECT_EQ(std::vector<uint8_t>(44, 0xEE), std::vector<uint8_t>(block(53), block(53) + 44));
  EXPECT_EQ(std::vector<uint8_t>(212, 0), std::vector<uint8_t>(block(53) + 44, block(53) + 256));
  EXPECT_EQ(0, kmstr_write_data(52, nullptr, 0));

  // Block 50 is the middle of three and 53 the second of two, so both failures strike after an
  // earlier block went through, and the whole call still returns -1.
  kmfake::fail_l1_read_at(50);
  EXPECT_EQ(-1, kmstr_read_data(49, map.data(), 768));
  EXPECT_TRUE(kmfake::logged(">> failure invoke rpmb_read_block. offset block 50\n"));
  kmfake::fail_l1_write_at(53);
  EXPECT_EQ(-1, kmstr_write_data(52, data.data(), 300));
  EXPECT_TRUE(kmfake::logged("KVB_LoopWrite >> failure invoke rpmb_write_block. offset block 53\n"));
  ASSERT_EQ(0, rpmb_close());
}

TEST_F(KmRpmbStore, CounterAdvancesAndPersistsAcrossRestart) {
  set_counter(5);
  uint64_t v = 0;
  for (uint64_t expect : {5u, 6u, 7u}) {
    ASSERT_EQ(0, keymaster_get_rpmb_counter(&v));
    EXPECT_EQ(expect, v);
  }
  // The stored number is the next one to hand out: a get returns it and stores it plus one, so
  // after 5, 6 and 7 the block holds 8.
  EXPECT_EQ(8u, km_get_u64le(block(KM_RPMB_BLOCK_KEY_INFO)));

  // The largest 32-bit value: its successor 0x100000000 needs a fifth byte, which must survive
  // both the increment and the saved image.
  set_counter(0xFFFFFFFFull);
  ASSERT_EQ(0, keymaster_get_rpmb_counter(&v));
  EXPECT_EQ(0xFFFFFFFFull, v);

  std::string dir = kmtest::temp_dir();
  ASSERT_TRUE(kmfake::save_l1(dir + "/rpmb.img"));
  kmfake::reset();  // the whole phone restarts
  ASSERT_TRUE(kmfake::load_l1(dir + "/rpmb.img"));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(0, keymaster_get_rpmb_counter(&v));
  EXPECT_EQ(0x100000000ull, v);

  // A failed write hands nothing out and leaves the caller's value alone.
  kmfake::fail_l1_write_at(KM_RPMB_BLOCK_KEY_INFO);
  v = 42;
  EXPECT_EQ(-1, keymaster_get_rpmb_counter(&v));
  EXPECT_EQ(42u, v);
  EXPECT_EQ(0x100000001ull, km_get_u64le(block(KM_RPMB_BLOCK_KEY_INFO)));
}

TEST_F(KmRpmbStore, IndexMapAndHashEntries) {
  uint32_t idx = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(0, keymaster_rpmb_get_index(&idx));
    EXPECT_EQ(i, idx);
  }
  // Indices come out lowest first, so the freed 3 is reused ahead of 10.
  ASSERT_EQ(0, keymaster_rpmb_delete_index(3));
  ASSERT_EQ(0, keymaster_rpmb_get_index(&idx));
  EXPECT_EQ(3u, idx);
  EXPECT_EQ(-1, keymaster_rpmb_delete_index(768));
  memset(block(49), 1, 768);
  EXPECT_EQ(KM_RPMB_INDEX_FULL, keymaster_rpmb_get_index(&idx));
  EXPECT_TRUE(kmfake::logged("rpmb is full\n"));
  ASSERT_EQ(0, keymaster_rpmb_clear_index());
  EXPECT_EQ(std::vector<uint8_t>(768, 0), std::vector<uint8_t>(block(49), block(49) + 768));

  uint8_t entry[16], back[16];
  for (int i = 0; i < 16; ++i) entry[i] = static_cast<uint8_t>(0xF0 + i);
  // Entries are 16 bytes, 16 to a block, starting at block 52 behind the map: 767 * 16 = 12272 =
  // 47 * 256 + 240, hence block 99, offset 240.
  ASSERT_EQ(0, keymaster_rpmb_put_hash(767, entry));
  EXPECT_EQ(0, memcmp(block(99) + 240, entry, 16));
  ASSERT_EQ(0, keymaster_rpmb_get_hash(767, back));
  EXPECT_EQ(0, memcmp(back, entry, 16));
  EXPECT_EQ(-1, keymaster_rpmb_put_hash(768, entry));
  EXPECT_EQ(-1, keymaster_rpmb_get_hash(0, nullptr));
  EXPECT_TRUE(kmfake::logged("keymaster rpmb input params error\n"));

  kmfake::set_sst_open_fail(true);
  EXPECT_EQ(-1, keymaster_rpmb_get_index(&idx));
}

// The query a key blob's opening asks: one byte of the map, read from the
// block that holds it.
TEST_F(KmRpmbStore, IndexInUseReadsTheIndexByteOfItsBlock) {
  block(49)[0] = 1;
  block(49)[255] = 1;
  block(50)[0] = 0x7F;  // any non-zero byte counts as taken, as for get_index
  block(51)[255] = 1;
  // Index i lives in block 49 + i / 256 at byte i % 256, so the cases sit on both sides of the
  // block edges. Index 256 finds 0x7F yet must answer 1, as the result is a flag and not the raw
  // byte.
  struct Case {
    uint32_t index;
    int in_use;
    uint32_t block;
  } cases[] = {{0, 1, 49}, {1, 0, 49}, {255, 1, 49}, {256, 1, 50}, {257, 0, 50}, {766, 0, 51}, {767, 1, 51}};
  for (const Case &c : cases) {
    kmfake::clear_l1_calls();
    EXPECT_EQ(c.in_use, keymaster_rpmb_index_in_use(c.index)) << c.index;
    EXPECT_EQ(std::vector<uint32_t>({c.block}), blocks_touched(false)) << c.index;
    EXPECT_TRUE(blocks_touched(true).empty()) << c.index;
  }
  kmfake::clear_l1_calls();
  EXPECT_EQ(-1, keymaster_rpmb_index_in_use(768));
  EXPECT_TRUE(kmfake::l1_calls().empty()) << "an index out of range reads nothing";
  kmfake::fail_l1_read_at(50);
  EXPECT_EQ(-1, keymaster_rpmb_index_in_use(256));
  // Disarms the read failure, so that the next -1 comes from the failed open. An error has to
  // differ from 0, which would report the index as free.
  kmfake::fail_l1_read_at(-1);
  kmfake::set_sst_open_fail(true);
  EXPECT_EQ(-1, keymaster_rpmb_index_in_use(0));
}

TEST_F(KmRpmbStore, NamedKeys) {
  std::vector<uint8_t> key(2048, 0x6B), back(2048);
  char name[4];
  // A first boot run earlier in this process leaves the reset flag set: one
  // store consumes it, then the space starts empty again.
  if (keymaster_get_named_key_reset()) {
    ASSERT_EQ(0, keymaster_write_rpmb_key(key.data(), 16, name));
    kmfake::reset();
  }
  // A wrong marker: the table is cleared first, then slot 1 is taken.
  ASSERT_EQ(0, keymaster_write_rpmb_key(key.data(), 2048, name));
  // The digit in a name is the slot number plus one: slot 1 is k2ey, slot 0 is k1ey. The four
  // characters fill the array without a terminator, hence memcmp.
  EXPECT_EQ(0, memcmp(name, "k2ey", 4));
  EXPECT_TRUE(kmfake::logged("keymaster memset 0 to rpmb\n"));
  rpmb_key_info_t info{};
  ASSERT_EQ(0, keymaster_read_rpmb_key_info(&info));
  EXPECT_EQ(KM_RPMB_NAMED_FORMAT_MARKER, info.marker);
  EXPECT_EQ(1u, info.count);
  EXPECT_EQ(1, info.slots[1]);
  ASSERT_EQ(0, keymaster_read_rpmb_key(back.data(), "k2ey"));
  EXPECT_EQ(key, back);
  // k9ey would be slot 8, one past the last.
  EXPECT_EQ(-1, keymaster_read_rpmb_key(back.data(), "k9ey"));
  EXPECT_EQ(-1, keymaster_write_rpmb_key(key.data(), 2049, name));

  // After first boot the next store wipes the table and takes slot 0.
  keymaster_set_named_key_reset();
  ASSERT_EQ(0, keymaster_write_rpmb_key(key.data(), 16, name));
  EXPECT_EQ(0, memcmp(name, "k1ey", 4));
  EXPECT_EQ(0, keymaster_get_named_key_reset());
  ASSERT_EQ(0, keymaster_delete_rpmb_key("k1ey"));
  ASSERT_EQ(0, keymaster_read_rpmb_key_info(&info));
  EXPECT_EQ(0u, info.count);

  // Slots 1-7 all marked with a low count: refused, nothing written.
  memset(info.slots + 1, 1, 7);
  info.count = 3;
  ASSERT_EQ(0, keymaster_write_rpmb_key_info(&info));
  // Slot 0 was freed above, yet the store fails: outside the first-boot case the search starts at
  // slot 1, and the low count does not help.
  EXPECT_EQ(-1, keymaster_write_rpmb_key(key.data(), 16, name));
}

TEST_F(KmRpmbStore, NamedKeyRecordRoundTrips) {
  std::vector<uint8_t> n(256, 0xA5), e = {1, 0, 1}, d(256, 0x5A);
  rsa_key key{n.data(), 256, e.data(), 3, d.data(), 256};
  keymaster_key_param_t p{};
  p.tag = KM_TAG_NO_AUTH_REQUIRED;
  p.integer = 1;
  keymaster_key_param_set_t req{&p, 1};
  std::vector<uint8_t> record(KM_RPMB_NAMED_SIZE);
  uint32_t len = 0;
  ASSERT_EQ(0, keymaster_write_rpmb_key_params(record.data(), &len, &key, &req, nullptr, nullptr));
  // 515 is the key's 256 + 3 + 256 bytes and 12 the one parameter; the other 84 are there for the
  // 2000-byte modulus below as well.
  EXPECT_EQ(84u + 515u + 12u, len);
  char name[4];
  ASSERT_EQ(0, keymaster_write_rpmb_key(record.data(), len, name));
  rsa_key back{};
  keymaster_key_param_set_t r{}, enf{}, dates{};
  ASSERT_EQ(0, keymaster_read_rpmb_key_params(name, &back, &r, &enf, &dates));
  EXPECT_EQ(d, std::vector<uint8_t>(back.private_exponent, back.private_exponent + back.private_exponent_length));
  EXPECT_EQ(e, std::vector<uint8_t>(back.public_exponent, back.public_exponent + back.public_exponent_length));
  EXPECT_NE(nullptr, keymaster_param_find_first(&r, KM_TAG_NO_AUTH_REQUIRED));
  EXPECT_EQ(0u, enf.length);
  keymaster_rsa_key_release(&back);
  keymaster_free_param_set(&r);
  // A damaged slot is refused, never read past.
  km_put_u32le(block(KM_RPMB_BLOCK_NAMED + 8 * (name[1] - '1')) + 4, 0xFFFFFF00u);
  // A slot takes 8 blocks and name[1] - '1' is its number, so the huge value went to offset 4 of
  // this very record.
  EXPECT_EQ(-1, keymaster_read_rpmb_key_params(name, &back, &r, nullptr, nullptr));
  std::vector<uint8_t> huge(2000, 1);
  rsa_key big{huge.data(), 2000, nullptr, 0, nullptr, 0};
  EXPECT_EQ(-1, keymaster_write_rpmb_key_params(record.data(), &len, &big, nullptr, nullptr, nullptr));
  // The needed length is reported even on refusal: 84 + 2000, over the 2048 a slot holds.
  EXPECT_EQ(2084u, len);
}

TEST_F(KmRpmbStore, ZeroRecordAndOffsets) {
  ZeroKMSTR z{};
  EXPECT_EQ(0, kmstr_get_zero_data(&z));
  EXPECT_TRUE(kmfake::logged(">> key master is not ready !!!.\n"));
  // The first word decides the answer of the get: 0 means not ready, 1 comes back as 1.
  km_put_u32le(z.bytes, 1);
  ASSERT_EQ(0, kmstr_set_zero_data(&z));
  ZeroKMSTR back{};
  EXPECT_EQ(1, kmstr_get_zero_data(&back));
  kmfake::set_sst_open_fail(true);
  EXPECT_EQ(-1, kmstr_get_zero_data(&back));
  kmfake::set_sst_open_fail(false);

  uint8_t bytes[4] = {1, 2, 3, 4};
  // 252 + 4 ends exactly at the block's 256 bytes; starting at 253 would run into the next block
  // and is refused.
  EXPECT_EQ(0, keymaster_write_rpmb_offset(10, 252, bytes, 4));
  EXPECT_EQ(0, memcmp(block(10) + 252, bytes, 4));
  EXPECT_EQ(-1, keymaster_write_rpmb_offset(10, 253, bytes, 4));
  uint8_t s[5] = {1, 2, 3, 4, 5};
  swap_bytes(s, 5);
  EXPECT_EQ(5, s[0]);
  EXPECT_EQ(1, s[4]);
}

}  // namespace
