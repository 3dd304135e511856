// RPMB authenticated block transfer: JEDEC data frames built and checked
// here, carried by the normal world's "/dev/emmcrpmb0" through TZ_vfs.
#pragma once

#include <stdint.h>

inline constexpr uint32_t RPMB_FRAME_SIZE = 512;
inline constexpr uint32_t RPMB_BLOCK_SIZE = 256;
inline constexpr uint32_t RPMB_MAX_FRAMES = 32;
inline constexpr uint32_t RPMB_KEY_LEN = 32;
inline constexpr uint32_t RPMB_NONCE_LEN = 16;
inline constexpr uint32_t RPMB_OFF_MAC = 196;
inline constexpr uint32_t RPMB_OFF_DATA = 228;
inline constexpr uint32_t RPMB_OFF_NONCE = 484;
inline constexpr uint32_t RPMB_OFF_COUNTER = 500;
inline constexpr uint32_t RPMB_OFF_ADDRESS = 504;
inline constexpr uint32_t RPMB_OFF_COUNT = 506;
inline constexpr uint32_t RPMB_OFF_RESULT = 508;
inline constexpr uint32_t RPMB_OFF_TYPE = 510;
inline constexpr uint32_t RPMB_MAC_INPUT = RPMB_FRAME_SIZE - RPMB_OFF_DATA; /* 284 bytes per frame */
inline constexpr uint32_t RPMB_TYPE_WRITE = 3;
inline constexpr uint32_t RPMB_TYPE_READ = 4;
inline constexpr uint32_t RPMB_IOCTL_SIVREL_WRITE_DATA = 5;
inline constexpr uint32_t RPMB_IOCTL_SIVREL_READ_DATA = 6;
inline constexpr uint32_t RPMB_IOCTL_SIVREL_GET_CNT = 7;
inline constexpr uint32_t RPMB_IOCTL_SIVREL_GET_MAX_WR_SIZE = 8;
/* Result codes of the transfers. */
inline constexpr int RPMB_RESULT_OK = 0;
inline constexpr int RPMB_RESULT_MAC = 1;
inline constexpr int RPMB_RESULT_COUNTER = 3;
inline constexpr int RPMB_RESULT_ALLOC = 5;
inline constexpr int RPMB_RESULT_IOCTL = -1;
/* The counter could not be re-read after a failed write: no reply. */
inline constexpr int RPMB_RESULT_COUNTER_LOST = -1000;

#define RPMB_DEVICE_PATH "/dev/emmcrpmb0"

struct sst_rpmb_state {
  int fd = -1;
  uint32_t counter = 0;
  uint32_t max_write_size = 0;
  uint8_t key[RPMB_KEY_LEN] = {};
  bool ready = false;
};

extern sst_rpmb_state g_rpmb;

// The one-time set-up: open the device, read counter and maximum write
// size, fetch key 1. 0, or -1 (logged; the next call tries again).
int rpmb_setup(void);

int rpmb_req_write_multi_block(uint16_t address, uint32_t bytes, const uint8_t *source);
int rpmb_req_read_multi_block(uint16_t address, uint32_t bytes, uint8_t *destination);
bool get_random_bytes(uint8_t nonce[RPMB_NONCE_LEN]);
