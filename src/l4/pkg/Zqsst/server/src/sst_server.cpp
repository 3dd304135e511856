// sst_server::dispatch: the request protocol of one connection.
#include "sst_server.h"

#include <cstdio>
#include <cstring>

#include "keylib/sst_key.h"
#include "rpmb_transfer.h"
#include "sst_log.h"

sst_server g_sst_servers[SST_SPACE_COUNT];

namespace {

constexpr uint8_t kLevel1 = SST_LEVEL_1;
constexpr uint8_t kLevel2 = SST_LEVEL_2;

// One received message. header() and opcode() index without a length check and rely on dispatch
// dropping messages under 3 bytes; the other accessors tolerate short ones.
struct Request {
  uint8_t bytes[SST_REQ_MAX] = {};
  unsigned got = 0;
  uint8_t header() const { return bytes[0]; }
  uint8_t opcode() const { return bytes[2]; }
  // The priority byte; a missing one never matches a level.
  int priority() const { return got > 3 ? bytes[3] : -1; }
  // A missing argument byte reads as 0.
  uint8_t byte(unsigned i) const { return i < got ? bytes[i] : 0; }
  // Little-endian: bytes 2C 01 00 00 give 300. A number cut off by the message end is completed
  // with zero bytes.
  uint32_t le32(unsigned i) const {
    return static_cast<uint32_t>(byte(i)) | (static_cast<uint32_t>(byte(i + 1)) << 8) |
           (static_cast<uint32_t>(byte(i + 2)) << 16) | (static_cast<uint32_t>(byte(i + 3)) << 24);
  }
};

// Client messages are little-endian, the opposite of the card frames in rpmb_transfer.cpp.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// header, length, opcode, result, then data (never past 252 bytes).
int reply(L4::Ipc::Iostream &ios, uint8_t header, uint8_t op, int32_t result, const uint8_t *data = nullptr,
          unsigned n = 0) {
  uint8_t out[SST_REQ_MAX] = {};
  if (n > SST_REQ_MAX - 7)
    n = SST_REQ_MAX - 7;
  out[0] = header;
  // The length counts opcode, four result bytes and data, but not the header or itself. The 14
  // data bytes of opcode 1 give 19 here and 21 bytes sent.
  out[1] = static_cast<uint8_t>(5 + n);
  out[2] = op;
  put_le32(&out[3], static_cast<uint32_t>(result));
  if (n != 0)
    std::memcpy(&out[7], data, n);
  ios.put_bytes(out, 7 + n);
  return 0;
}

// The error travels in the reply's result field while the function itself returns 0, as after a
// success. Opcode 2 failures carry header 1, the others 0.
int fail(L4::Ipc::Iostream &ios, uint8_t op, int32_t result) {
  return reply(ios, op == 2 ? 1 : 0, op, result);
}

// {64, L, L bytes}: the form of the path and key replies.
int reply_bytes(L4::Ipc::Iostream &ios, uint8_t op, const uint8_t *bytes, unsigned n) {
  uint8_t data[2 + SST_KEY_MAX] = {kLevel2, static_cast<uint8_t>(n)};
  // An n of 0 sends just the two leading bytes. The SST_KEY_MAX bound keeps the copy inside data.
  if (n >= 1 && n <= 199 && n <= SST_KEY_MAX)
    std::memcpy(&data[2], bytes, n);
  else
    n = 0;
  reply(ios, 0, op, 0, data, 2 + n);
  return 0;
}

// Serves opcodes 6 (write) and 7 (read) between the space's shared buffer and the card. The
// message carries only block and length; the payload stays in the shared buffer.
int block_transfer(L4::Ipc::Iostream &ios, const Request &rq, sst_cap_space *space) {
  const uint8_t op = rq.opcode();
  const bool write = op == 6;
  if (rq.priority() != kLevel1) {
    SSTS_LOGE("[%s:%d/%s] SST_PRIORITY_LEVEL_1 != piorioty_level! \n");
    return fail(ios, op, SST_ERR_REFUSED);
  }
  if (space == nullptr)
    return fail(ios, op, SST_ERR_REFUSED);
  // Read and write permission are separate bits, so a space may allow just one direction.
  if ((space->block_rw & (write ? SST_BLOCK_RW_WRITE : SST_BLOCK_RW_READ)) == 0) {
    SSTS_LOGE("[%s:%d/%s]curr_cap_name->block_rw flag wrong!\n");
    return fail(ios, op, SST_ERR_FLAGS);
  }
  const uint32_t block = rq.le32(4);
  const uint32_t length = rq.le32(8);
  // Must precede the extent check below, whose block_count - block would wrap for a larger block.
  if (block >= space->block_count) {
    if (write)
      SSTS_LOGE("[%s:%d/%s]write size beyond sector limited!!!! %d>=%d\n", static_cast<int>(block),
                static_cast<int>(space->block_count));
    else
      SSTS_LOGE("[%s:%d/%s]read size beyond sector limited!!!! %d>=%d\n", static_cast<int>(block),
                static_cast<int>(space->block_count));
    return fail(ios, op, SST_ERR_REFUSED);
  }
  // The whole transfer stays inside the space and the shared buffer.
  const uint32_t blocks = length / SST_RPMB_BLOCK_SIZE + (length % SST_RPMB_BLOCK_SIZE != 0 ? 1 : 0);
  // Subtracting avoids the overflow that block + blocks could have. In a space of 10 blocks, a
  // transfer at block 8 has room for 2, so one of 3 blocks is refused.
  if (length > SST_SHARED_BUFFER_SIZE || blocks > space->block_count - block || space->shared_buffer == nullptr ||
      !g_rpmb.ready)
    return fail(ios, op, SST_ERR_REFUSED);
  // Turns a block number relative to the space into one on the card: a space starting at card
  // block 1024 maps its block 8 to 1032.
  const auto address = static_cast<uint16_t>(space->rpmb_offset / SST_RPMB_BLOCK_SIZE + block);
  int r;
  if (write) {
    r = rpmb_req_write_multi_block(address, length, space->shared_buffer);
    // With the counter unknown no reply is composed; -1 goes back through dispatch instead.
    if (r == RPMB_RESULT_COUNTER_LOST)
      return -1;
    // The whole buffer is cleared, not just length bytes. After a failed write the data stay, so
    // the client can send the request again.
    if (r == RPMB_RESULT_OK)
      std::memset(space->shared_buffer, 0, SST_SHARED_BUFFER_SIZE);
  } else {
    r = rpmb_req_read_multi_block(address, length, space->shared_buffer);
  }
  return reply(ios, 0, op, r);
}

// Serves opcodes 32 to 35: 32 returns a path built from the space name, the others return key
// bytes of the length asked for in byte 4.
int key_request(L4::Ipc::Iostream &ios, const Request &rq, sst_cap_space *space) {
  const uint8_t op = rq.opcode();
  if (rq.priority() != kLevel2) {
    SSTS_LOGE("[%s:%d/%s] SST_PRIORITY_LEVEL_2 != piorioty_level \n");
    return fail(ios, op, SST_ERR_REFUSED);
  }
  if (space == nullptr)
    return fail(ios, op, SST_ERR_REFUSED);
  const int id = sst_space_id(*space);
  // Handled before any length or id check, as it needs nothing but the space name.
  if (op == 32) {
    char path[64];
    const int n = std::snprintf(path, sizeof path, "/data/kvb/%s", space->name);
    return reply_bytes(ios, op, reinterpret_cast<const uint8_t *>(path), static_cast<unsigned>(n));
  }
  const unsigned len = rq.byte(4);
  uint32_t key_number = 0;
  if (op == 33 || op == 35) {
    if (len > SST_KEY_MAX) {
      SSTS_LOGE("[%s:%d/%s] key too long !\n");
      return fail(ios, op, SST_ERR_REFUSED);
    }
    const unsigned k = rq.byte(5);
    // Opcode 33 derives the key from the caller's space, so id 3 gets key 4. Opcode 35 is open to
    // space 1 alone, which picks by index: k of 3 also gives key 4.
    if (op == 33 ? (id < 1 || id > 7) : (id != 1 || k >= 8)) {
      SSTS_LOGE("[%s:%d/%s]tee id %d incorrect!!!\n", id);
      return fail(ios, op, SST_ERR_REFUSED);
    }
    key_number = op == 33 ? static_cast<uint32_t>(id) + 1 : k + 1;
  } else {
    if (len > SST_HWID_MAX) {
      SSTS_LOGE("[%s:%d/%s] key too long !\n");
      return fail(ios, op, SST_ERR_REFUSED);
    }
    if (id < 0 || id >= SST_FIRST_LEVEL1_ID) {
      SSTS_LOGE("[%s:%d/%s]current tee id exceed limited!!!\n");
      return fail(ios, op, SST_ERR_REFUSED);
    }
    // The same key number for every permitted space; id only decides whether the request is
    // allowed.
    key_number = SST_KEY_HWID;
  }
  uint8_t key[SST_KEY_MAX] = {};
  const int status = sst_get_key(key_number, key, len);
  if (status != 0) {
    if (op == 34)
      SSTS_LOGE("[%s:%d/%s]sst_get_hwid err %d\n", status);
    else
      SSTS_LOGE("[%s:%d/%s]sst_get_hukey err %d\n", status);
    return fail(ios, op, status);
  }
  reply_bytes(ios, op, key, len);
  std::memset(key, 0, sizeof key);
  return 0;
}

} // namespace

// Messages that are too short or have an unknown opcode get SST_ERR_NO_REPLY and no answer;
// recognised ones are answered with a result code, except when a write loses the counter.
int sst_server::dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) {
  Request rq;
  rq.got = ios.received_bytes();
  if (rq.got > SST_REQ_MAX)
    rq.got = SST_REQ_MAX;
  ios.get_bytes(rq.bytes, rq.got);
  if (rq.got < 3)
    return SST_ERR_NO_REPLY;
  const uint8_t op = rq.opcode();
  const bool known = op == 1 || op == 2 || op == 6 || op == 7 || (op >= 32 && op <= 35);
  if (!known)
    return SST_ERR_NO_REPLY;
  // The space comes from the connection's label, not from the message, so a client can't name
  // another one. It may be null, which each branch checks before use.
  sst_cap_space *space = sst_space_by_bound(label);
  switch (op) {
  case 1: {
    // Opcodes 1 and 2 accept either level, whereas block transfers need level 1 and key requests
    // level 2.
    if (rq.priority() != kLevel1 && rq.priority() != kLevel2) {
      SSTS_LOGE("[%s:%d/%s] piorioty_level error ! \n");
      return fail(ios, op, SST_ERR_REFUSED);
    }
    if (space == nullptr)
      return fail(ios, op, SST_ERR_NO_SPACE);
    uint8_t data[14];
    data[0] = static_cast<uint8_t>(rq.priority());
    put_le32(&data[1], space->size);
    data[5] = space->block_rw;
    put_le32(&data[6], space->block_count);
    // Stays 0 until rpmb_setup has read it from the driver.
    put_le32(&data[10], g_rpmb.max_write_size);
    return reply(ios, rq.header(), op, 0, data, sizeof data);
  }
  case 2: {
    if (rq.priority() != kLevel1 && rq.priority() != kLevel2) {
      SSTS_LOGE("[%s:%d/%s]OPEN CAP piorioty_level error! \n");
      return fail(ios, op, SST_ERR_REFUSED);
    }
    if (space == nullptr)
      return fail(ios, op, SST_ERR_NO_SPACE);
    reply(ios, rq.header(), op, 0);
    // Only header 1 asks for the shared buffer's capability, which is appended after the reply
    // bytes. Other headers get the plain result.
    if (rq.header() == 1) {
      const int id = sst_space_id(*space);
      const uint32_t ds = id >= 0 ? sst_space_ds[id] : L4_INVALID_CAP;
      // Read, write and send: a client has no business destroying the
      // service's buffer.
      ios << L4::Ipc::Snd_fpage::obj(ds, L4_CAP_FPAGE_RWS);
    }
    return 0;
  }
  case 6:
  case 7:
    return block_transfer(ios, rq, space);
  default:
    // Only opcodes 32 to 35 get here, because the known test has dropped the rest.
    return key_request(ios, rq, space);
  }
}
