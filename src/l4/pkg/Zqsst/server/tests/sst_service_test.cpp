// The storage service in-process through the secure-storage client: start-up,
// the request protocol's checks, and RPMB transfers against the RPMB model,
// with MACs checked by python3's hmac and faults injected in the device.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "rpmb_transfer.h"
#include "secvfs/vfs.h"
#include "sst_fixture.h"
#include "vmbridge/dev_msg.h"
#include "zqsst/sst_client.h"

namespace {

using namespace ssttest;

struct Conn {
  uint32_t dev = 0;
  int32_t handle = 0;
};

// Sends a raw request payload on a connection: the device call's result;
// the reply's payload in *reply.
int raw(int32_t handle, std::vector<uint8_t> payload, _user_msg *reply, uint8_t caps = 0) {
  _ds_msg ds{};
  ds.cap_count = caps;
  _user_msg um{};
  um.len = static_cast<uint8_t>(payload.size());
  if (!payload.empty())
    std::memcpy(um.user_msg, payload.data(), payload.size());
  d_msg msg{};
  if (int r = assemble_dev_msg(ds, um, &msg); r != 0)
    return r;
  if (int r = tvm_op_dev(static_cast<uint32_t>(handle), &msg, 0); r != 0)
    return r;
  return disassemble_dev_msg(&ds, reply, msg);
}

int32_t result_of(const _user_msg &um) {
  int32_t r;
  std::memcpy(&r, &um.user_msg[1], 4); // little-endian host
  return r;
}

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// An op 6/7 request {op, 0x80, block, length}.
std::vector<uint8_t> transfer(uint8_t op, uint32_t block, uint32_t length) {
  std::vector<uint8_t> p{op, 0x80};
  for (uint8_t b : le32(block))
    p.push_back(b);
  for (uint8_t b : le32(length))
    p.push_back(b);
  return p;
}

uint8_t *shared_of(int32_t handle) {
  for (auto &s : rpmb_req)
    if (s.used != 0 && s.handle == static_cast<uint32_t>(handle))
      return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(s.ds_addr));
  return nullptr;
}

// Rewrites the MAC of n frames as the card would (for forged responses).
void remac(uint8_t *frames, size_t n) {
  const auto key = key_of(1, 32);
  std::vector<uint8_t> in;
  for (size_t k = 0; k < n; ++k)
    in.insert(in.end(), frames + k * 512 + 228, frames + k * 512 + 512);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), 32, in.data(), in.size(), frames + (n - 1) * 512 + 196, &len);
}

class SstService : public SstFixture {
protected:
  // Opens a space by name and attaches its dataspace.
  Conn open(const char *name, bool attach = true) {
    Conn c;
    EXPECT_EQ(0, Sst_Open(name, &c.dev, &c.handle)) << name;
    sst_space_info_t want{};
    want.block_count = attach ? 1 : 0;
    EXPECT_EQ(0, Sst_Open_Current_Cap_Space(c.handle, &want)) << name;
    return c;
  }
};

TEST_F(SstService, StartsWithSixteenSpacesAndSendsItsNotice) {
  EXPECT_EQ(0, init_result_.load());
  const auto n = msg_.notices();
  ASSERT_EQ(1u, n.size());
  EXPECT_EQ(65u, n[0].code);
  unsigned spaces = 0;
  for (sst_cap_space *r = sst_space_list(); r != nullptr; r = r->next)
    ++spaces;
  EXPECT_EQ(16u, spaces);
}

TEST_F(SstService, LevelTwoSpacesGiveRootPathAndOnlyTheirOwnKey) {
  client_.run([&] {
    Conn c = open("tee_01", false);
    char path[64];
    ASSERT_EQ(0, sst_l2_vfs_get_root_path(c.handle, path, sizeof path));
    EXPECT_STREQ("/data/kvb/tee_01", path);
    EXPECT_EQ(-22, sst_l2_vfs_get_root_path(c.handle, path, 16)); // no room for the zero
    uint8_t key[32];
    ASSERT_EQ(0, sst_get_huk(c.handle, key, 32));
    EXPECT_EQ(key_of(3, 32), std::vector<uint8_t>(key, key + 32)); // tee_01 is key 3
    EXPECT_EQ(-2, sst_master_get_huk(c.handle, key, 1, 32));       // only tee_00 may
    uint8_t id[8];
    ASSERT_EQ(0, sst_get_hwid(c.handle, id, 8));
    EXPECT_EQ(key_of(11, 8), std::vector<uint8_t>(id, id + 8));
    // A second connection on an open space is refused until the first closes.
    Conn again;
    EXPECT_EQ(-1, Sst_Open("tee_01", &again.dev, &again.handle));
    EXPECT_EQ(0, Sst_Close(c.dev, c.handle));
    EXPECT_EQ(0, Sst_Open("tee_01", &again.dev, &again.handle));
    EXPECT_EQ(0, Sst_Close(again.dev, again.handle));

    Conn t0 = open("tee_00", false);
    ASSERT_EQ(0, sst_master_get_huk(t0.handle, key, 1, 32)); // k = 1: key 2
    EXPECT_EQ(key_of(2, 32), std::vector<uint8_t>(key, key + 32));
    _user_msg r{};
    ASSERT_EQ(0, raw(t0.handle, {35, 0x40, 32, 0}, &r)); // k = 0: key 1
    EXPECT_EQ(39, r.len);
    EXPECT_EQ(key_of(1, 32), std::vector<uint8_t>(r.user_msg + 7, r.user_msg + 39));
    // Operation 2 without a receive slot: no capability comes back.
    ASSERT_EQ(0, raw(t0.handle, {2, 0x80}, &r));
    EXPECT_EQ(0, result_of(r));
    EXPECT_EQ(0, Sst_Close(t0.dev, t0.handle));
    // No level-1 space was opened: the RPMB device was never touched.
    EXPECT_EQ(0u, vfs_->messages(VFS_OP_OPEN));
  });
}

TEST_F(SstService, BadRequestsAreRefusedWithTheProtocolsCodes) {
  client_.run([&] {
    Conn km = open("l1_tee_km");
    _user_msg r{};
    EXPECT_EQ(TVM_ERR_IPC, raw(km.handle, {}, &r));        // 2 bytes: no reply
    EXPECT_EQ(TVM_ERR_IPC, raw(km.handle, {3, 0x80}, &r)); // unknown opcode: no reply
    struct Case {
      std::vector<uint8_t> req;
      int32_t result;
    } cases[] = {
        {{1, 0x20}, -2},                       // wrong priority
        {{6, 0x40, 0, 0, 0, 0, 1, 0, 0, 0}, -2}, // level 2 on a block op
        {transfer(6, 128, 256), -2},           // block = block count
        {transfer(6, 127, 512), -2},           // would run past the space
        {transfer(7, 0, 0x9001), -2},          // larger than the shared buffer
        {{33, 0x40, 32}, -2},                  // a level-1 space has no key
        {{34, 0x40, 8}, -2},                   // nor a hardware id
        {{33, 0x40, 129}, -2},                 // key too long
    };
    const uint32_t counter = vfs_->rpmb().write_counter();
    for (const auto &c : cases) {
      ASSERT_EQ(0, raw(km.handle, c.req, &r));
      EXPECT_EQ(c.req[0], r.user_msg[0]);
      EXPECT_EQ(c.result, result_of(r)) << "opcode " << int(c.req[0]);
      EXPECT_EQ(5, r.len);
    }
    EXPECT_EQ(counter, vfs_->rpmb().write_counter()); // nothing was written
    // Space information of l1_tee_km.
    sst_space_info_t info{};
    ASSERT_EQ(0, Sst_Get_Current_Cap_Space_Info(km.handle, &info));
    EXPECT_EQ(32768u, info.size);
    EXPECT_EQ(128u, info.block_count);
    EXPECT_EQ(5u, info.access_flags);
    EXPECT_EQ(16u, info.blocks_per_request); // the device's 8192 capped
    EXPECT_EQ(8192u, RPMB_MAX_PAGE_SIZE);
    // Blocks per request as the client turns them into its transfer limit.
    for (auto [reported, page, kept] : {std::tuple{4u, 2048u, 4u}, {0u, 512u, 0u}, {20u, 8192u, 16u}}) {
      g_rpmb.max_write_size = reported;
      ASSERT_EQ(0, Sst_Get_Current_Cap_Space_Info(km.handle, &info));
      EXPECT_EQ(page, RPMB_MAX_PAGE_SIZE);
      EXPECT_EQ(kept, info.blocks_per_request);
    }
    g_rpmb.max_write_size = 4;
    Sst_Get_Current_Cap_Space_Info(km.handle, &info);
    std::vector<uint8_t> big(2049, 1);
    EXPECT_EQ(-40, sst_l1_write(km.handle, 0, big.data(), 2049));
    EXPECT_EQ(counter, vfs_->rpmb().write_counter());
    EXPECT_EQ(0, Sst_Close(km.dev, km.handle));
  });
}

TEST_F(SstService, SeventeenthConnectionIsRefused) {
  client_.run([&] {
    std::vector<Conn> open_conns;
    for (const auto &row : sst_space_table) {
      Conn c;
      ASSERT_EQ(0, Sst_Open(row.name, &c.dev, &c.handle));
      open_conns.push_back(c);
    }
    EXPECT_EQ(16, server_cnt);
    // A 17th device that takes the open: the client has no slot left.
    Conn extra;
    EXPECT_EQ(-28, Sst_Open("TZ_vfs", &extra.dev, &extra.handle));
    EXPECT_EQ(16, server_cnt);
    for (const Conn &c : open_conns)
      EXPECT_EQ(0, Sst_Close(c.dev, c.handle));
    EXPECT_EQ(0, server_cnt);
  });
}

TEST_F(SstService, RpmbWriteAndReadWithIndependentlyCheckedMacs) {
  const auto key = key_of(1, 32);
  std::vector<std::vector<uint8_t>> requests, responses;
  vfs_->set_ioctl_hook([&](uint32_t cmd, bool before, std::span<uint8_t> d, int32_t &) {
    if (cmd != 5 && cmd != 6)
      return;
    uint32_t len;
    std::memcpy(&len, d.data(), 4);
    const size_t frames = cmd == 5 ? (before ? len / 1024 : 1) : (before ? 1 : len / 1024);
    (before ? requests : responses).emplace_back(d.data() + 4, d.data() + 4 + frames * 512);
  });
  std::vector<uint8_t> data(8193);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t before = vfs_->rpmb().write_counter();
  client_.run([&] {
    Conn km = open("l1_tee_km");
    uint8_t *shared = shared_of(km.handle);
    ASSERT_NE(nullptr, shared);
    std::memcpy(shared, data.data(), data.size());
    _user_msg r{};
    ASSERT_EQ(0, raw(km.handle, transfer(6, 3, 8193), &r));
    EXPECT_EQ(0, result_of(r));
    EXPECT_EQ(0, shared[0]); // cleared after a successful write
    // Read back 33 blocks: the data, then the padding of the last block.
    ASSERT_EQ(0, raw(km.handle, transfer(7, 3, 33 * 256), &r));
    EXPECT_EQ(0, result_of(r));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), shared));
    EXPECT_EQ(std::vector<uint8_t>(255, 0), std::vector<uint8_t>(shared + 8193, shared + 33 * 256));
    // Through the client's own calls: 300 bytes are two blocks.
    std::vector<uint8_t> one(300, 0xAB), back(512, 0x77);
    EXPECT_EQ(0, sst_l1_write(km.handle, 126, one.data(), 300));
    EXPECT_EQ(-2, sst_l1_write(km.handle, 127, one.data(), 300)); // would cross the space's end
    EXPECT_EQ(0, sst_l1_read(km.handle, 126, back.data(), 512));
    EXPECT_EQ(one, std::vector<uint8_t>(back.begin(), back.begin() + 300));
    EXPECT_EQ(std::vector<uint8_t>(212, 0), std::vector<uint8_t>(back.begin() + 300, back.end()));
    EXPECT_EQ(0, Sst_Close(km.dev, km.handle));
  });
  EXPECT_EQ(before + 3, vfs_->rpmb().write_counter()); // 8193 bytes: +2; 300 bytes: +1
  // Writes of 32 and 1 frames, reads of 32 and 1, a write of 2, a read of 2.
  ASSERT_EQ(6u, requests.size());
  EXPECT_EQ(32u * 512, requests[0].size());
  EXPECT_EQ(512u, requests[1].size());
  // Frame fields: address (0x78000 / 256 + 3 = 1923), count, type, counter.
  const uint8_t *f = requests[0].data();
  EXPECT_EQ(1923, f[504] << 8 | f[505]);
  EXPECT_EQ(32, f[506] << 8 | f[507]);
  EXPECT_EQ(3, f[510] << 8 | f[511]);
  EXPECT_EQ(1955, requests[1][504] << 8 | requests[1][505]);
  EXPECT_EQ(data[8192], requests[1][228]);
  EXPECT_EQ(std::vector<uint8_t>(255, 0), std::vector<uint8_t>(requests[1].begin() + 229, requests[1].begin() + 484));
  for (size_t i : {0, 1, 4})
    EXPECT_TRUE(python_mac_ok(key, requests[i].data(), requests[i].size() / 512, dir_)) << i;
  ASSERT_EQ(6u, responses.size());
  for (const auto &p : responses)
    EXPECT_TRUE(python_mac_ok(key, p.data(), p.size() / 512, dir_));
}

TEST_F(SstService, DeviceFaultsAreDetectedAndTheCounterFollowsTheCard) {
  enum Fault { kNone, kBadMac, kCounterPlus2, kOtherNonce, kPowerCut } fault = kNone;
  vfs_->set_ioctl_hook([&](uint32_t cmd, bool before, std::span<uint8_t> d, int32_t &result) {
    if (before || fault == kNone)
      return;
    uint8_t *f0 = d.data() + 4;
    if (cmd == 5 && fault == kBadMac)
      f0[200] ^= 1;
    if (cmd == 5 && fault == kCounterPlus2) {
      f0[503] += 1; // the card's counter + 1 becomes + 2
      remac(f0, 1);
    }
    if (cmd == 6 && fault == kOtherNonce) {
      f0[484] ^= 0x5A; // a correctly signed response to another request
      remac(f0, 1);
    }
    if (cmd == 5 && fault == kPowerCut)
      result = -EIO; // committed, but the result frame never came back
    fault = kNone;
  });
  client_.run([&] {
    Conn km = open("l1_tee_km");
    uint8_t *shared = shared_of(km.handle);
    ASSERT_NE(nullptr, shared);
    auto write_block = [&](uint32_t block, uint8_t fill, Fault f) {
      fault = f;
      std::memset(shared, fill, 256);
      _user_msg r{};
      EXPECT_EQ(0, raw(km.handle, transfer(6, block, 256), &r));
      return result_of(r);
    };
    auto read_block = [&](uint32_t block, Fault f) {
      fault = f;
      _user_msg r{};
      EXPECT_EQ(0, raw(km.handle, transfer(7, block, 256), &r));
      return result_of(r);
    };
    EXPECT_EQ(0, write_block(0, 0x11, kNone));
    EXPECT_EQ(1, write_block(1, 0x22, kBadMac));
    EXPECT_EQ(g_rpmb.counter, vfs_->rpmb().write_counter()); // re-read from the card
    EXPECT_EQ(3, write_block(2, 0x33, kCounterPlus2));
    EXPECT_EQ(g_rpmb.counter, vfs_->rpmb().write_counter());
    EXPECT_EQ(0, write_block(3, 0x44, kNone)); // the next write uses the re-read counter
    // A power cut between request and result loses nothing committed.
    EXPECT_EQ(-1, write_block(4, 0x55, kPowerCut));
    EXPECT_EQ(g_rpmb.counter, vfs_->rpmb().write_counter());
    EXPECT_EQ(0, read_block(4, kNone));
    EXPECT_EQ(std::vector<uint8_t>(256, 0x55), std::vector<uint8_t>(shared, shared + 256));
    EXPECT_EQ(0, write_block(5, 0x66, kNone));
    // A replayed read response (other nonce) is refused and not handed out.
    std::memset(shared, 0xEE, 256);
    EXPECT_EQ(1, read_block(0, kOtherNonce));
    EXPECT_EQ(0xEE, shared[0]);
    EXPECT_EQ(0, read_block(0, kNone));
    EXPECT_EQ(0x11, shared[0]);
    EXPECT_EQ(0, Sst_Close(km.dev, km.handle));
  });
}

// Without a random source there is no fresh nonce: a read is refused with
// nothing handed out, rather than sent with a nonce a replay could match.
class SstServiceNoRandom : public SstService {
protected:
  bool with_random() const override { return false; }
};

TEST_F(SstServiceNoRandom, RpmbReadsAreRefusedWithoutAFreshNonce) {
  client_.run([&] {
    Conn km = open("l1_tee_km");
    uint8_t *shared = shared_of(km.handle);
    ASSERT_NE(nullptr, shared);
    std::memset(shared, 0xEE, 256);
    _user_msg r{};
    EXPECT_EQ(0, raw(km.handle, transfer(7, 0, 256), &r));
    EXPECT_NE(0, result_of(r));
    EXPECT_EQ(std::vector<uint8_t>(256, 0xEE), std::vector<uint8_t>(shared, shared + 256));
    EXPECT_EQ(0, Sst_Close(km.dev, km.handle));
  });
}

} // namespace
