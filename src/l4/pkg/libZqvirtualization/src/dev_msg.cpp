// Packing and unpacking of device messages and vcom packets.
#include "vmbridge/dev_msg.h"

#include <cstring>

#include "zqcommon/byte_order.h"

// Converts between records and the byte layout of a device message: a header holding flags and
// capability count, the four-byte words, a length byte, then the payload. With n = 2 and a length
// of 3, the words fill bytes 1 to 8, the length is byte 9 and the payload bytes 10 to 12. Each
// direction checks the size before it copies.
extern "C" int assemble_dev_msg(_ds_msg ds, _user_msg um, d_msg *out) {
  if (out == nullptr)
    return 1;
  const unsigned n = ds.cap_count & D_MSG_COUNT_MASK;
  // The record may ask for more than the wire holds; refuse rather than
  // write past the 200 bytes of the caller's message.
  if (!d_msg_fits(n, um.len))
    return -4;
  out->data[0] = static_cast<uint8_t>((ds.flags & D_MSG_FLAG_MASK) | n);
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t cap = ds.caps[i];
    // The words start at offset 1 and are unaligned, so they are stored byte by byte in
    // little-endian order.
    put_le32(&out->data[1 + 4 * i], cap);
  }
  out->data[4 * n + 1] = um.len;
  std::memcpy(&out->data[4 * n + 2], um.user_msg, um.len);
  return 0;
}

extern "C" int disassemble_dev_msg(_ds_msg *ds, _user_msg *um, d_msg in) {
  if (ds == nullptr || um == nullptr)
    return -4;
  const unsigned n = in.data[0] & D_MSG_COUNT_MASK;
  // The length byte has no fixed place; the count decides where it is.
  const unsigned len = in.data[4 * n + 1];
  if (!d_msg_fits(n, len))
    return -4;
  ds->flags = in.data[0] & D_MSG_FLAG_MASK;
  ds->cap_count = static_cast<uint8_t>(n);
  for (unsigned i = 0; i < n; ++i)
    ds->caps[i] = get_le32(&in.data[1 + 4 * i]);
  um->len = static_cast<uint8_t>(len);
  std::memcpy(um->user_msg, &in.data[4 * n + 2], len);
  return 0;
}

extern "C" int disassemble_vcom_pck(d_msg wire, vcom_pck *rec) {
  if (rec == nullptr)
    return 1;
  const unsigned n = wire.data[0] & D_MSG_COUNT_MASK;
  const unsigned len = wire.data[4 * n + 1];
  if (!d_msg_fits(n, len))
    return -4;
  // The header is kept whole, flags and count together, so assemble_vcom_pck can write it back
  // unchanged.
  rec->header = wire.data[0];
  std::memcpy(rec->items, &wire.data[1], 4 * n);
  rec->len = static_cast<uint8_t>(len);
  std::memcpy(rec->payload, &wire.data[4 * n + 2], len);
  return 0;
}

extern "C" int assemble_vcom_pck(vcom_pck rec, d_msg *wire) {
  if (wire == nullptr)
    return 1;
  const unsigned n = rec.header & D_MSG_COUNT_MASK;
  if (!d_msg_fits(n, rec.len))
    return -4;
  wire->data[0] = rec.header;
  std::memcpy(&wire->data[1], rec.items, 4 * n);
  wire->data[4 * n + 1] = rec.len;
  std::memcpy(&wire->data[4 * n + 2], rec.payload, rec.len);
  return 0;
}
