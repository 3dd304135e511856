/* Little- and big-endian packing helpers for the keymaster's wire and stored formats. */
#ifndef KMCORE_KM_BYTES_H
#define KMCORE_KM_BYTES_H

#include <stdint.h>

/* Converts 32- and 64-bit integers to and from bytes one at a time, so pointers need no alignment
   and host byte order doesn't matter; callers must guarantee 4 or 8 accessible bytes. */
static inline uint32_t km_get_u32le(const uint8_t *p) {
  /* Widened before shifting: as a promoted int, a top byte of 0x80 or more would overflow at <<
     24. */
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void km_put_u32le(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
static inline uint64_t km_get_u64le(const uint8_t *p) {
  /* The high half is widened first, since shifting a 32-bit value by 32 is undefined. */
  return (uint64_t)km_get_u32le(p) | ((uint64_t)km_get_u32le(p + 4) << 32);
}
static inline void km_put_u64le(uint8_t *p, uint64_t v) {
  km_put_u32le(p, (uint32_t)v);
  km_put_u32le(p + 4, (uint32_t)(v >> 32));
}
static inline uint32_t km_get_u32be(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline void km_put_u32be(uint8_t *p, uint32_t v) {
  /* 0x01020304 is stored as 01 02 03 04, where km_put_u32le gives 04 03 02 01. */
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
static inline uint64_t km_get_u64be(const uint8_t *p) {
  return ((uint64_t)km_get_u32be(p) << 32) | (uint64_t)km_get_u32be(p + 4);
}
static inline void km_put_u64be(uint8_t *p, uint64_t v) {
  km_put_u32be(p, (uint32_t)(v >> 32));
  km_put_u32be(p + 4, (uint32_t)v);
}

#endif
