/* Stand-in for the platform key library behind sst_get_key: deterministic
 * per-device keys derived from one device secret (a setting). */
#ifndef KEYLIB_SST_KEY_H
#define KEYLIB_SST_KEY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SST_KEY_RPMB = 1,      /* the RPMB authentication key, 32 bytes */
  SST_KEY_SPACE_FIRST = 2, /* 2..8: keys of "tee_00".."tee_06", at most 128 bytes */
  SST_KEY_SPACE_LAST = 8,
  SST_KEY_HWID = 11,     /* hardware id, at most 8 bytes */
  SST_KEY_STATUS_BAD_ARG = 1,
  SST_KEY_STATUS_UNKNOWN = 2
};

/* The device secret comes from the environment variable below; without it,
 * from the file SST_KEY_SECRET_FILE_ENV names (its whole content: a phone
 * keeps one in its data directory); without either a fixed development
 * secret is used. */
#define SST_KEY_SECRET_ENV "TEE_DEVICE_SECRET"
#define SST_KEY_SECRET_FILE_ENV "TEE_DEVICE_SECRET_FILE"
#define SST_KEY_DEFAULT_SECRET "tee-sim-development-device"

/* 0 when the first length bytes of buffer hold key `number`; else a status
 * (SST_KEY_STATUS_UNKNOWN too when the secret file cannot be read). */
int sst_get_key(uint32_t number, unsigned char *buffer, uint32_t length);
/* The verify mode for which == 255: 0 (strict). Other values: -1. */
int sst_get_verify_mode_value(uint32_t which);

#ifdef __cplusplus
}
#endif

#endif
