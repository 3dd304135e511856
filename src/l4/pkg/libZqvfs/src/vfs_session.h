// One TZ_vfs session per call: open the device, map its shared buffer,
// exchange opcode messages, unmap, close. The state is the program's own.
#pragma once

#include <stdint.h>

#include "vmbridge/dev_msg.h"

#define VFS_LOGE(fmt, ...) log_error(fmt, "main", __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

extern "C" {
int __VESK_open_device(void);
int __VESK_domap(void);
int __VESK_unmap(void);
int __VESK_close_device(void);
int VFS_Common_Work(_ds_msg *ds, _user_msg *um, d_msg *msg, uint32_t session);
}

namespace secvfs {

// The mapped shared buffer of the current session (null when none).
uint8_t *buffer();
uint32_t buffer_size();

// Sends {op, args...} and checks the echo; 0 and the reply's i32 result, or
// -1 (logged) when the exchange failed or the reply is malformed.
int call(uint8_t op, const int32_t *args, unsigned nargs, int32_t *result);

// Little-endian packing of the wire's 32-bit fields.
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace secvfs
