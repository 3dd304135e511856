// Shared pieces of the secure-storage client: log prefix, slot lookup and
// the little-endian fields of its messages.
#pragma once

#include <stdint.h>

#include "vmbridge/dev_msg.h"
#include "zqcommon/log.h"
#include "zqsst/sst_client.h"

#define SST_LOGE(fmt, ...) log_error(fmt, "sst_client", __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace sstc {

// The used slot of a connection handle, or null.
sst_client_slot *slot_of(int32_t handle);

inline void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace sstc

extern "C" int Sst_Common_Work(_ds_msg *ds, _user_msg *um, d_msg *msg, int32_t handle, uint8_t opcode);
