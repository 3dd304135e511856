// RPMB block client over the secure-storage client's level-1 operations.
#include "rpmb_client.h"

#include "kmcore/km_platform.h"

namespace {

// The exported rpmb_ functions at the end are thin wrappers around the l1_ helpers, which share
// one connection record, g_l1. rpmb_open has to succeed first, because it fills in the handle that
// the other calls pass on. Runs of blocks go through l1_blocks, which cuts them into transfers and
// gives each one to a read or write piece function. Open, close and geometry calls turn a failure
// into -1, while transfers return the client's own code, or -22 for a null buffer.
struct l1_client {
  uint32_t device;
  int32_t handle;
  sst_space_info_t space;
};
l1_client g_l1;

int l1_get_info(sst_space_info_t *info) {
  int rc = Sst_Get_Current_Cap_Space_Info(g_l1.handle, info);
  if (rc != 0) {
    KM_LOG("Cannot get infomation about l1 from sst-server. result=%d\n", rc);
    return -1;
  }
  return 0;
}

int l1_open() {
  int rc = Sst_Open("sst_l1_client", &g_l1.device, &g_l1.handle);
  if (rc != 0) {
    KM_LOG("Cannot open sst-server. result=%d\n", rc);
    return -1;
  }
  // Cleared so that values left by an earlier open are not passed in as arguments; l1_close later
  // hands the same record back.
  g_l1.space = sst_space_info_t{};
  g_l1.space.block_count = 1; // attach the space's dataspace
  rc = Sst_Open_Current_Cap_Space(g_l1.handle, &g_l1.space);
  if (rc != 0) {
    KM_LOG("Cannot open cap of sst-server. result=%d\n", rc);
    return -1;
  }
  return 0;
}

// Undoes l1_open in reverse order: the space goes first because closing it still needs the live
// handle.
int l1_close() {
  int rc = Sst_Close_Current_Cap_Space(g_l1.handle, &g_l1.space);
  if (rc != 0) {
    KM_LOG("Cannot close cap of sst-server. result=%d\n", rc);
    return -1;
  }
  rc = Sst_Close(g_l1.device, g_l1.handle);
  if (rc != 0) {
    KM_LOG("Cannot disconnect to sst-server. result = %d\n", rc);
    return -1;
  }
  return 0;
}

int l1_get_block_space_limit() {
  sst_space_info_t info{};
  if (l1_get_info(&info) != 0) {
    KM_LOG("Cannot get information from sst-server. result=%d\n", -1);
    return -1;
  }
  const uint32_t count = info.block_count;
  // Rejected before the division below, which would otherwise divide by zero. A space of 32768
  // bytes in 128 blocks gives 256 bytes per block.
  if (count == 0) {
    KM_LOG("Cannot get information from sst-server. result=%d\n", -1);
    return -1;
  }
  return static_cast<int>(info.size / count);
}

int l1_get_block_count() {
  sst_space_info_t info{};
  if (l1_get_info(&info) != 0) {
    KM_LOG("Cannot get information from sst-server. result=%d\n", -1);
    return -1;
  }
  return static_cast<int>(info.block_count);
}

int l1_read_piece(uint32_t block, unsigned char *buffer, uint32_t length) {
  int rc = sst_l1_read(g_l1.handle, block, buffer, length);
  if (rc != 0) KM_LOG("Failed to read l1 data(no %d) from sst-server. result is %d\n", static_cast<int>(block), rc);
  return rc;
}

int l1_write_piece(uint32_t block, const unsigned char *buffer, uint32_t length) {
  int rc = sst_l1_write(g_l1.handle, block, buffer, length);
  if (rc != 0) KM_LOG("Failed to write l1 data(no %d) to sst-server. return is %d\n", static_cast<int>(block), rc);
  return rc;
}

int l1_read_block(uint32_t block, unsigned char *buffer) {
  if (buffer == nullptr) {
    KM_LOG("Read buffer is NULL!\n");
    return -22;
  }
  return l1_read_piece(block, buffer, L1_BLOCK_SIZE);
}

int l1_write_block(uint32_t block, const unsigned char *buffer) {
  if (buffer == nullptr) {
    KM_LOG("Write buffer is NULL!\n");
    return -22;
  }
  return l1_write_piece(block, buffer, L1_BLOCK_SIZE);
}

// Splits a run by the client's transfer limit; the last piece may be shorter
// than a block.
template <typename Buffer, typename Piece>
int l1_blocks(uint32_t block, Buffer buffer, uint32_t length, Piece piece) {
  // A length of zero makes no transfer and returns 0. With a limit of 512, 600 bytes from block 5
  // go as 512 bytes at block 5 and then 88 bytes at block 7.
  while (length > 0) {
    uint32_t limit = RPMB_MAX_PAGE_SIZE;
    // At least one whole block per piece: with a smaller limit, n / L1_BLOCK_SIZE would be 0 and
    // every piece would hit the same block.
    if (limit < L1_BLOCK_SIZE) limit = L1_BLOCK_SIZE;
    uint32_t n = limit < length ? limit : length;
    int rc = piece(block, buffer, n);
    // The first failure ends the run, but earlier pieces have already been transferred, so a
    // failed write can leave the run partly written.
    if (rc != 0) return rc;
    block += n / L1_BLOCK_SIZE;
    buffer += n;
    length -= n;
  }
  return 0;
}

int l1_read_blocks(uint32_t block, unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    KM_LOG("Read buffer is NULL!\n");
    return -22;
  }
  return l1_blocks(block, buffer, length, l1_read_piece);
}

int l1_write_blocks(uint32_t block, const unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    KM_LOG("Write buffer is NULL!\n");
    return -22;
  }
  return l1_blocks(block, buffer, length, l1_write_piece);
}

}  // namespace

extern "C" int rpmb_open(void) { return l1_open(); }
extern "C" int rpmb_close(void) { return l1_close(); }
extern "C" int rpmb_get_block_space_limit(void) { return l1_get_block_space_limit(); }
extern "C" int rpmb_get_block_count(void) { return l1_get_block_count(); }
// The offset is also taken from a failed count, so failure gives -1 - 64 = -65 here; test for a
// negative result, not for -1.
extern "C" int rpmb_high_get_block_count(void) { return l1_get_block_count() - static_cast<int>(L1_HIGH_AREA_START); }
extern "C" int rpmb_read_block(uint32_t block, unsigned char *buffer) { return l1_read_block(block, buffer); }
extern "C" int rpmb_read_blocks(uint32_t block, unsigned char *buffer, uint32_t length) {
  return l1_read_blocks(block, buffer, length);
}
extern "C" int rpmb_high_read_blocks(uint32_t block, unsigned char *buffer, uint32_t length) {
  return l1_read_blocks(block + L1_HIGH_AREA_START, buffer, length);
}
extern "C" int rpmb_write_block(uint32_t block, const unsigned char *buffer) { return l1_write_block(block, buffer); }
extern "C" int rpmb_write_blocks(uint32_t block, const unsigned char *buffer, uint32_t length) {
  return l1_write_blocks(block, buffer, length);
}
extern "C" int rpmb_high_write_blocks(uint32_t block, const unsigned char *buffer, uint32_t length) {
  return l1_write_blocks(block + L1_HIGH_AREA_START, buffer, length);
}
