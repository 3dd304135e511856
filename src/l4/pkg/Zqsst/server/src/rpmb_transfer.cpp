/*
 * Moves byte ranges to and from the RPMB in requests of at most 32 blocks of 256 bytes. rpmb_setup
 * fills g_rpmb with the descriptor, write counter and key that both transfer directions then use.
 * Each request is built in a heap buffer, passed to the driver by ioctl and answered in that same
 * buffer, which is checked before the next request starts. Writes are tied to the counter and
 * reads to a random nonce. No lock guards g_rpmb, so transfers must run one at a time.
 */
#include "rpmb_transfer.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "crypto_primitives/ps_digest.h"
#include "keylib/sst_key.h"
#include "secvfs/vfs.h"
#include "sst_log.h"
#include "zqcommon/crypto_client.h"

sst_rpmb_state g_rpmb;

namespace {

// Frame fields are big-endian: 0x0120 is stored as 01 20. Bits above the low 16 are dropped.
void put_be16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get_be16(const uint8_t *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
uint32_t get_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// HMAC-SHA256 of the MAC input compared with the frame's MAC field.
bool mac_matches(const uint8_t *input, uint32_t len, const uint8_t *mac) {
  uint8_t computed[32];
  // A return other than 32 counts as a mismatch, so an unfilled digest is never compared.
  if (psHmacSha2(g_rpmb.key, RPMB_KEY_LEN, input, len, computed, sizeof computed) != 32)
    return false;
  return CRYPTO_memcmp(computed, mac, sizeof computed) == 0;
}

// The driver hands the number back in the record's length field, with no data buffer. On failure
// *value is untouched, so a counter passed in keeps its old value.
int ioctl_value(int command, uint32_t *value) {
  vfs_ioctl_data rec{0, nullptr};
  if (VESK_VFS_ioctl(g_rpmb.fd, command, &rec) < 0)
    return -1;
  *value = rec.length;
  return 0;
}

// Step 8 of a failed write: the card's counter is the truth.
int reread_counter() {
  if (ioctl_value(RPMB_IOCTL_SIVREL_GET_CNT, &g_rpmb.counter) != 0) {
    SSTS_LOGE_FN("rpmb_req_write_multi_block", "[%s:%d/%s]Call cmd RPMB_IOCTL_SIVREL_GET_CNT fail\n");
    return RPMB_RESULT_COUNTER_LOST;
  }
  return 0;
}

} // namespace

int rpmb_setup(void) {
  if (g_rpmb.ready)
    return 0;
  // The descriptor survives a set-up that fails further down, so a retry reuses it instead of
  // opening the device again.
  if (g_rpmb.fd < 0) {
    g_rpmb.fd = VESK_VFS_open(RPMB_DEVICE_PATH, 2, 0);
    if (g_rpmb.fd < 0) {
      SSTS_LOGE_FN("dispatch", "[%s:%d/%s]Open Dev emmcrpmb0 Error!\n");
      return -1;
    }
  }
  if (ioctl_value(RPMB_IOCTL_SIVREL_GET_CNT, &g_rpmb.counter) != 0) {
    SSTS_LOGE_FN("dispatch", "[%s:%d/%s]Call cmd RPMB_IOCTL_SIVREL_GET_CNT fail\n");
    return -1;
  }
  if (ioctl_value(RPMB_IOCTL_SIVREL_GET_MAX_WR_SIZE, &g_rpmb.max_write_size) != 0) {
    SSTS_LOGE_FN("dispatch", "[%s:%d/%s]Call cmd RPMB_IOCTL_SIVREL_GET_MAX_WR_SIZE fail\n");
    return -1;
  }
  if (sst_get_key(1, g_rpmb.key, RPMB_KEY_LEN) != 0) {
    SSTS_LOGE_FN("dispatch", "[%s:%d/%s]get rpmb key error!!!\n");
    return -1;
  }
  // Set last, because block_transfer refuses every transfer until counter, size and key are all in
  // place.
  g_rpmb.ready = true;
  return 0;
}

// A fresh nonce for a read request. Without one a replayed response to an
// earlier read (whose nonce is known) would pass as fresh: false then.
bool get_random_bytes(uint8_t nonce[RPMB_NONCE_LEN]) {
  if (tvm_tls_open("random_client") != 0) {
    SSTS_LOGE("[%s:%d/%s]did not open tvm tls device\n\n");
    return false;
  }
  // Generated into a local first, so the caller's nonce changes only on success.
  uint8_t fresh[RPMB_NONCE_LEN];
  const bool ok = TVM_RAND_Generate(fresh, RPMB_NONCE_LEN) == 0;
  if (ok)
    std::memcpy(nonce, fresh, RPMB_NONCE_LEN);
  else
    SSTS_LOGE("[%s:%d/%s]did not open tvm tls device\n\n");
  tvm_tls_close();
  return ok;
}

int rpmb_req_write_multi_block(uint16_t address, uint32_t bytes, const uint8_t *source) {
  uint32_t remaining = bytes;
  // Rounds up: 300 bytes need 2 blocks. Zero bytes give 0 blocks, and the call succeeds without
  // touching the device.
  uint32_t blocks = (bytes + RPMB_BLOCK_SIZE - 1) / RPMB_BLOCK_SIZE;
  uint32_t a = address;
  int result = RPMB_RESULT_OK;
  bool failed = false;
  while (blocks > 0) {
    const uint32_t n = blocks < RPMB_MAX_FRAMES ? blocks : RPMB_MAX_FRAMES;
    // Each frame gets 1024 bytes: 512 for the frame and 284 for its part of the MAC input, which
    // starts after the last frame. The zero fill also pads a short final block.
    auto *buf = static_cast<uint8_t *>(std::calloc(n, 1024));
    if (buf == nullptr) {
      SSTS_LOGE("[%s:%d/%s]RPMB_ALLOC_ERROR\n");
      const int r = reread_counter();
      return r != 0 ? r : RPMB_RESULT_ALLOC;
    }
    uint8_t *mac_input = buf + n * RPMB_FRAME_SIZE;
    const uint8_t *chunk_src = source;
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t *f = buf + k * RPMB_FRAME_SIZE;
      // All frames of a request carry the same counter, first block address and total count; a
      // frame's own position is not recorded.
      put_be32(f + RPMB_OFF_COUNTER, g_rpmb.counter);
      put_be16(f + RPMB_OFF_ADDRESS, a);
      put_be16(f + RPMB_OFF_COUNT, n);
      put_be16(f + RPMB_OFF_TYPE, RPMB_TYPE_WRITE);
      // For 300 bytes the first frame takes 256 and the second 44, leaving 212 zero bytes that are
      // written to the card too.
      const uint32_t c = remaining < RPMB_BLOCK_SIZE ? remaining : RPMB_BLOCK_SIZE;
      std::memcpy(f + RPMB_OFF_DATA, chunk_src + k * RPMB_BLOCK_SIZE, c);
      remaining -= c;
      // Copies bytes 228 to 511 of the frame, so it must come after the data and all header fields
      // are set.
      std::memcpy(mac_input + k * RPMB_MAC_INPUT, f + RPMB_OFF_DATA, RPMB_MAC_INPUT);
    }
    // One MAC covers the whole request and sits in the last frame only.
    psHmacSha2(g_rpmb.key, RPMB_KEY_LEN, mac_input, n * RPMB_MAC_INPUT,
               buf + (n - 1) * RPMB_FRAME_SIZE + RPMB_OFF_MAC, 32);
    vfs_ioctl_data rec{n * 1024, buf};
    if (VESK_VFS_ioctl(g_rpmb.fd, RPMB_IOCTL_SIVREL_WRITE_DATA, &rec) < 0) {
      SSTS_LOGE("[%s:%d/%s]Call cmd RPMB_IOCTL_SIVREL_WRITE_DATA fail\n");
      std::free(buf);
      // After a failed ioctl it is unknown whether the card accepted the write, so the cached
      // counter can't be relied on.
      const int r = reread_counter();
      return r != 0 ? r : RPMB_RESULT_IOCTL;
    }
    // The answer is a single frame that replaces the start of the request buffer.
    const uint8_t *resp = buf;
    const uint32_t card_result = get_be16(resp + RPMB_OFF_RESULT);
    // One request raises the counter by one however many blocks it holds: a 32-block write sent
    // with counter 7 must come back with 8.
    const uint32_t new_counter = get_be32(resp + RPMB_OFF_COUNTER);
    if (card_result != 0) {
      SSTS_LOGE("[%s:%d/%s]result error!!! (%x)\n", card_result);
      result = static_cast<int>(card_result);
    } else if (!mac_matches(resp + RPMB_OFF_DATA, RPMB_MAC_INPUT, resp + RPMB_OFF_MAC)) {
      SSTS_LOGE("[%s:%d/%s]hmac compare error!!!\n");
      result = RPMB_RESULT_MAC;
    } else if (new_counter != g_rpmb.counter + 1) {
      SSTS_LOGE("[%s:%d/%s]write counter error!!! (%x)\n", new_counter);
      result = RPMB_RESULT_COUNTER;
    }
    std::free(buf);
    if (result != RPMB_RESULT_OK) {
      failed = true;
      break;
    }
    // Advanced only after result, MAC and counter have passed; the next request is signed with
    // this value.
    g_rpmb.counter = new_counter;
    blocks -= n;
    a += n;
    // A full 8192-byte step is right even though n may be smaller, since only the final request is
    // short and the loop then ends.
    source += RPMB_MAX_FRAMES * RPMB_BLOCK_SIZE;
  }
  // Requests completed before the failing one stay on the card; nothing is rolled back.
  if (failed) {
    SSTS_LOGE("[%s:%d/%s]RPMB_TRANSFER_NOT_COMPLETE!!!!!!\n");
    if (const int r = reread_counter(); r != 0)
      return r;
    return result;
  }
  return RPMB_RESULT_OK;
}

int rpmb_req_read_multi_block(uint16_t address, uint32_t bytes, uint8_t *destination) {
  uint8_t nonce[RPMB_NONCE_LEN] = {};
  uint32_t remaining = bytes;
  uint32_t blocks = (bytes + RPMB_BLOCK_SIZE - 1) / RPMB_BLOCK_SIZE;
  uint32_t a = address;
  int result = RPMB_RESULT_OK;
  while (blocks > 0) {
    const uint32_t n = blocks < RPMB_MAX_FRAMES ? blocks : RPMB_MAX_FRAMES;
    auto *buf = static_cast<uint8_t *>(std::calloc(n, 1024));
    if (buf == nullptr) {
      SSTS_LOGE("[%s:%d/%s]RPMB_ALLOC_ERROR\n");
      return RPMB_RESULT_ALLOC;
    }
    // Drawn anew for each request, so an answer to one chunk can't satisfy the next.
    if (!get_random_bytes(nonce)) {
      SSTS_LOGE("[%s:%d/%s]no fresh nonce, RPMB read refused\n");
      std::free(buf);
      return RPMB_RESULT_IOCTL;
    }
    // Only the first frame is filled in. The number of blocks wanted shows only in the record
    // length, n * 1024.
    std::memcpy(buf + RPMB_OFF_NONCE, nonce, RPMB_NONCE_LEN);
    put_be16(buf + RPMB_OFF_ADDRESS, a);
    put_be16(buf + RPMB_OFF_TYPE, RPMB_TYPE_READ);
    vfs_ioctl_data rec{n * 1024, buf};
    if (VESK_VFS_ioctl(g_rpmb.fd, RPMB_IOCTL_SIVREL_READ_DATA, &rec) < 0) {
      SSTS_LOGE("[%s:%d/%s]Call cmd RPMB_IOCTL_SIVREL_READ_DATA fail\n");
      std::free(buf);
      return RPMB_RESULT_IOCTL;
    }
    uint8_t *mac_input = buf + n * RPMB_FRAME_SIZE;
    for (uint32_t k = 0; k < n; ++k)
      std::memcpy(mac_input + k * RPMB_MAC_INPUT, buf + k * RPMB_FRAME_SIZE + RPMB_OFF_DATA, RPMB_MAC_INPUT);
    // Result, nonce and MAC are taken from the last frame, whose MAC covers the gathered 284-byte
    // parts of all n frames.
    const uint8_t *last = buf + (n - 1) * RPMB_FRAME_SIZE;
    const uint32_t card_result = get_be16(last + RPMB_OFF_RESULT);
    if (card_result != 0) {
      SSTS_LOGE("[%s:%d/%s]result error!!! (%x)\n", card_result);
      result = static_cast<int>(card_result);
    } else if (!mac_matches(mac_input, n * RPMB_MAC_INPUT, last + RPMB_OFF_MAC)) {
      SSTS_LOGE("[%s:%d/%s]hmac compare error!!!\n");
      result = RPMB_RESULT_MAC;
    } else if (CRYPTO_memcmp(last + RPMB_OFF_NONCE, nonce, RPMB_NONCE_LEN) != 0) {
      // The nonce lies inside the MAC input, so by now it is known to be authentic; a different
      // one means the answer belongs to another request.
      result = RPMB_RESULT_MAC;
    }
    if (result == RPMB_RESULT_OK) {
      // Only checked data reach the caller.
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t c = remaining < RPMB_BLOCK_SIZE ? remaining : RPMB_BLOCK_SIZE;
        std::memcpy(destination + k * RPMB_BLOCK_SIZE, buf + k * RPMB_FRAME_SIZE + RPMB_OFF_DATA, c);
        remaining -= c;
      }
    }
    std::free(buf);
    if (result != RPMB_RESULT_OK) {
      SSTS_LOGE("[%s:%d/%s]RPMB_TRANSFER_NOT_COMPLETE!!!!!!\n");
      // Chunks checked earlier are already in destination, so on error the caller may hold a valid
      // beginning but not the whole range.
      return result;
    }
    blocks -= n;
    a += n;
    destination += RPMB_MAX_FRAMES * RPMB_BLOCK_SIZE;
  }
  return RPMB_RESULT_OK;
}
