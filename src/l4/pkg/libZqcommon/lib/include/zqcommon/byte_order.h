/* Explicit byte order at wire boundaries: 32-bit words packed into and read
 * from byte buffers little-endian (device messages, channel buffers, server
 * pipes) or big-endian (time records), independent of the host's order and of
 * the buffer's alignment. Include it from source files, not from public
 * headers, so that it never meets another module's helpers of these names. */
#ifndef ZQCOMMON_BYTE_ORDER_H
#define ZQCOMMON_BYTE_ORDER_H

#include <stdint.h>

static inline uint32_t get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static inline uint32_t get_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

#endif
