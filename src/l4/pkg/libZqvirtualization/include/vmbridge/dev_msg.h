/* Device messages: the records of every tvm_op_dev call and their packing. */
#ifndef VMBRIDGE_DEV_MSG_H
#define VMBRIDGE_DEV_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  D_MSG_SIZE = 200,      /* wire form of one device message */
  DS_MSG_MAX_CAPS = 16,  /* capability words of a _ds_msg */
  D_MSG_MAX_CAPS = 15,   /* the header's low nibble */
  USER_MSG_SIZE = 200,   /* payload bytes of a _user_msg */
  VCOM_ITEM_BYTES = 64,
  D_MSG_REPLY_FLAG = 0x10,
  D_MSG_FLAG_MASK = 0xF0,
  D_MSG_COUNT_MASK = 0x0F
};

/* Capability part of a device message: flags (high nibble carried), the
 * number of capability words in use and the selectors. Packed, 66 bytes. */
typedef struct __attribute__((packed)) _ds_msg {
  uint8_t flags;
  uint8_t cap_count;
  uint32_t caps[DS_MSG_MAX_CAPS];
} _ds_msg;

/* Payload part: length and up to 200 bytes; user_msg[0] is the opcode. */
typedef struct _user_msg {
  uint8_t len;
  uint8_t user_msg[USER_MSG_SIZE];
} _user_msg;

/* Wire form: header, n little-endian capability words, len, payload.
 * 4n + 2 + len never exceeds 200. */
typedef struct d_msg {
  uint8_t data[D_MSG_SIZE];
} d_msg;

/* Unpacked vcom packet (266 bytes); its wire form is a d_msg. */
typedef struct vcom_pck {
  uint8_t header;
  uint8_t len;
  uint8_t items[VCOM_ITEM_BYTES];
  uint8_t payload[USER_MSG_SIZE];
} vcom_pck;

/* Packs ds and um into out. 1 when out is null, -4 when 4n + 2 + len would
 * exceed 200 (out untouched), else 0. */
int assemble_dev_msg(_ds_msg ds, _user_msg um, d_msg *out);
/* Unpacks in. -4 for a null record or a message that breaks the 200-byte
 * bound (records untouched), else 0. */
int disassemble_dev_msg(_ds_msg *ds, _user_msg *um, d_msg in);
/* 1 when rec is null, -4 when the wire breaks the bound, else 0. */
int disassemble_vcom_pck(d_msg wire, vcom_pck *rec);
/* 1 when wire is null, -4 when the record breaks the bound, else 0. */
int assemble_vcom_pck(vcom_pck rec, d_msg *wire);

/* Accessors of the wire form. */
static inline unsigned d_msg_cap_count(const d_msg *m) { return m->data[0] & D_MSG_COUNT_MASK; }
static inline unsigned d_msg_len(const d_msg *m) { return m->data[4u * d_msg_cap_count(m) + 1u]; }
static inline uint8_t *d_msg_payload(d_msg *m) { return &m->data[4u * d_msg_cap_count(m) + 2u]; }
static inline uint32_t d_msg_get_cap(const d_msg *m, unsigned i) {
  const uint8_t *p = &m->data[1u + 4u * i];
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void d_msg_set_cap(d_msg *m, unsigned i, uint32_t v) {
  uint8_t *p = &m->data[1u + 4u * i];
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
/* Whether a header with n capability words and len payload bytes fits. */
static inline int d_msg_fits(unsigned n, unsigned len) { return 4u * n + 2u + len <= D_MSG_SIZE; }

#ifdef __cplusplus
}
#endif

#endif
