/* libpv_hal: the sensor maker's fingerprint HAL, as the fingerprint daemon
 * calls it. Every call takes the device handle first unless noted and
 * returns a 32-bit status, 0 = success. After pv_hal_open the HAL reports
 * results through the three hooks of the record it was given, from its own
 * threads; after pv_hal_close returns no hook runs. */
#ifndef PV_HAL_H
#define PV_HAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message types of pv_hal_msg. */
enum {
  PV_HAL_MSG_ERROR = -1,
  PV_HAL_MSG_ACQUIRED = 1,
  PV_HAL_MSG_ENROLLING = 3,
  PV_HAL_MSG_REMOVED = 4,
  PV_HAL_MSG_AUTHENTICATED = 5,
  PV_HAL_MSG_ENUMERATING = 6,
  PV_HAL_MSG_TEST_RESULT = 7,
  PV_HAL_MSG_HEART_BEAT = 8,
  PV_HAL_MSG_FIDO_AUTHENTICATED = 9,
};

#define PV_HAL_AUTH_TOKEN_SIZE 69

/* The record given to notify and test_notify: the type at 0, the payload
 * from 8 (64-bit layout). A FIDO message's data bytes follow at 16 for
 * data_len bytes (pv_hal_msg_fido_data). */
typedef struct pv_hal_msg {
  int32_t type;
  int32_t reserved;
  union {
    struct { int32_t code; } error;
    struct { int32_t info; } acquired;
    struct { uint32_t gid, fid, samples_remaining; } enroll;
    struct { uint32_t gid, fid; } removed;
    struct { uint32_t gid, fid; uint8_t token[PV_HAL_AUTH_TOKEN_SIZE]; } authenticated;
    struct { uint32_t gid, fid, remaining; } enumerated;
    struct { uint32_t cmd_id; uint32_t reserved; const uint8_t *result; uint32_t result_len; } test;
    struct { int32_t first, second; const int32_t *values; int32_t count; } hbd;
    struct { uint32_t fid, data_len; } fido;
  } data;
} pv_hal_msg;

static inline const uint8_t *pv_hal_msg_fido_data(const pv_hal_msg *msg) {
  return (const uint8_t *)msg + 16;
}

/* The record given to dump_notify. */
typedef struct pv_hal_dump_msg {
  uint32_t cmd_id;
  uint32_t reserved;
  const uint8_t *data;
  uint32_t data_len;
} pv_hal_dump_msg;

/* The hook record handed to pv_hal_open; its address is the device handle. */
typedef struct pv_hal_callbacks {
  void (*notify)(const pv_hal_msg *msg);
  void (*test_notify)(const pv_hal_msg *msg);
  void (*dump_notify)(const pv_hal_dump_msg *msg);
} pv_hal_callbacks;

typedef pv_hal_callbacks *pv_hal_device;

int32_t pv_hal_open(pv_hal_callbacks *record);
int32_t pv_hal_close(pv_hal_device dev);
int32_t pv_hal_enroll(pv_hal_device dev, const uint8_t *token, uint32_t gid, uint32_t timeout);
uint64_t pv_hal_pre_enroll(pv_hal_device dev);
int32_t pv_hal_post_enroll(pv_hal_device dev);
int32_t pv_hal_cancel(pv_hal_device dev);
int32_t pv_hal_test_cancel(pv_hal_device dev);
int32_t pv_hal_camera_capture(pv_hal_device dev);
int32_t pv_hal_start_hbd(pv_hal_device dev);
int32_t pv_hal_authenticate(pv_hal_device dev, uint64_t operation_id, uint32_t gid);
int32_t pv_hal_remove(pv_hal_device dev, uint32_t gid, uint32_t fid);
uint64_t pv_hal_get_auth_id(pv_hal_device dev);
int32_t pv_hal_set_active_group(pv_hal_device dev, uint32_t gid, const int32_t *ids, int32_t count);
int32_t pv_hal_set_safe_class(pv_hal_device dev, uint32_t value);
int32_t pv_hal_navigate(pv_hal_device dev, uint32_t mode);
int32_t pv_hal_enable_fingerprint_module(pv_hal_device dev, uint8_t value);
int32_t pv_hal_enable_ff_feature(pv_hal_device dev, uint8_t value);
int32_t pv_hal_enable_bio_assay_feature(pv_hal_device dev, uint8_t value);
int32_t pv_hal_test_cmd(pv_hal_device dev, uint32_t cmd_id, const uint8_t *data, uint32_t length);
int32_t pv_hal_dump_cmd(pv_hal_device dev, uint32_t cmd_id, const uint8_t *data, uint32_t length);
int32_t pv_hal_screen_on(void);
int32_t pv_hal_screen_off(void);
int32_t pv_hal_enumerate_with_callback(pv_hal_device dev);
int32_t pv_hal_reset_lockout(pv_hal_device dev, const uint8_t *token);
/* count: in, the array's capacity; out, the number written. */
int32_t pv_hal_get_id_list(pv_hal_device dev, uint32_t gid, int32_t *ids, int32_t *count);
int32_t pv_hal_authenticate_fido(pv_hal_device dev, uint32_t gid, const uint8_t *aaid, uint32_t aaid_len,
                                 const uint8_t *challenge, uint32_t challenge_len);
int32_t pv_hal_is_id_valid(pv_hal_device dev, uint32_t gid, uint32_t fid);

#ifdef __cplusplus
}

static_assert(offsetof(pv_hal_msg, data) == 8, "payload at 8");
static_assert(offsetof(pv_hal_msg, data.authenticated.token) == 16, "token at 16");
static_assert(offsetof(pv_hal_msg, data.test.result) == 16 && offsetof(pv_hal_msg, data.test.result_len) == 24,
              "test result at 16, length at 24");
static_assert(offsetof(pv_hal_msg, data.hbd.values) == 16 && offsetof(pv_hal_msg, data.hbd.count) == 24,
              "heart-beat array at 16, count at 24");
static_assert(offsetof(pv_hal_dump_msg, data) == 8 && offsetof(pv_hal_dump_msg, data_len) == 16, "dump layout");
static_assert(sizeof(pv_hal_callbacks) == 24, "three hooks");
#endif

#endif
