// The RPMB block client over the secure-storage fake: single blocks, runs
// split by the transfer limit, the high area, geometry and failures.
#include <gtest/gtest.h>

#include <vector>

#include "km_fakes.h"
#include "rpmb_client.h"

namespace {

// Runs its cases against a freshly reset fake and checks both the results and the transfers the
// fake recorded. SetUp clears the calls recorded while opening, so indexes in a test start at
// zero, and TearDown requires that closing leaves no connection. The open failure case stays
// outside the fixture, because SetUp needs rpmb_open to succeed.
class RpmbClient : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    ASSERT_EQ(0, rpmb_open());
    kmfake::clear_l1_calls();
  }
  void TearDown() override {
    EXPECT_EQ(0, rpmb_close());
    EXPECT_EQ(0, kmfake::open_connections());
  }
};

TEST_F(RpmbClient, BlocksAndRunsSplitByTheLimit) {
  std::vector<unsigned char> buf(600, 0);
  EXPECT_EQ(-22, rpmb_read_block(3, nullptr));
  EXPECT_EQ(-22, rpmb_write_blocks(3, nullptr, 10));
  // Null buffers are turned away before the storage client is called.
  EXPECT_TRUE(kmfake::l1_calls().empty());

  for (size_t i = 0; i < 600; ++i) kmfake::l1_space()[5 * 256 + i] = static_cast<uint8_t>(i);
  ASSERT_EQ(0, rpmb_read_blocks(5, buf.data(), 600));
  ASSERT_EQ(2u, kmfake::l1_calls().size());
  EXPECT_EQ(5u, kmfake::l1_calls()[0].block);
  EXPECT_EQ(512u, kmfake::l1_calls()[0].length);
  // The first piece covered 512 / 256 = 2 blocks, so the second starts at 5 + 2 = 7 with the
  // remaining 600 - 512 = 88 bytes.
  EXPECT_EQ(7u, kmfake::l1_calls()[1].block);
  EXPECT_EQ(88u, kmfake::l1_calls()[1].length);
  EXPECT_EQ(std::vector<unsigned char>(kmfake::l1_space().begin() + 5 * 256, kmfake::l1_space().begin() + 5 * 256 + 600),
            buf);
  EXPECT_EQ(0, rpmb_read_blocks(5, buf.data(), 0));

  kmfake::clear_l1_calls();
  ASSERT_EQ(0, rpmb_high_read_blocks(0, buf.data(), 256));
  EXPECT_EQ(64u, kmfake::l1_calls().at(0).block);
  ASSERT_EQ(0, rpmb_high_write_blocks(1, buf.data(), 256));
  EXPECT_EQ(65u, kmfake::l1_calls().at(1).block);
  EXPECT_TRUE(kmfake::l1_calls().at(1).write);

  kmfake::fail_l1_write_at(9);
  // The client's code comes back unchanged, unlike the geometry calls, which report -1.
  EXPECT_EQ(-5, rpmb_write_block(9, buf.data()));
  EXPECT_TRUE(kmfake::logged("Failed to write l1 data(no 9) to sst-server. return is -5\n"));
}

TEST_F(RpmbClient, GeometryAndInformationFailure) {
  EXPECT_EQ(256, rpmb_get_block_space_limit());
  EXPECT_EQ(128, rpmb_get_block_count());
  EXPECT_EQ(64, rpmb_high_get_block_count());
  kmfake::set_info_fail(true);
  EXPECT_EQ(-1, rpmb_get_block_count());
  // The high area's offset of 64 is subtracted from the failure value too: -1 - 64.
  EXPECT_EQ(-65, rpmb_high_get_block_count());
  EXPECT_EQ(-1, rpmb_get_block_space_limit());
}

TEST(RpmbClientOpen, OpenFailure) {
  kmfake::reset();
  kmfake::set_sst_open_fail(true);
  EXPECT_EQ(-1, rpmb_open());
  EXPECT_TRUE(kmfake::logged("Cannot open sst-server. result=-1\n"));
}

}  // namespace
