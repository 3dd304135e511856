// Packing of device messages and vcom packets.
#include <gtest/gtest.h>

#include <cstring>

#include "vmbridge/dev_msg.h"

namespace {

// Checks how device messages and vcom packets are packed into the flat d_msg buffer and read back.
// The tests build a record, pack it, and compare exact bytes or return codes; no IPC takes part.
// The offsets follow one layout: byte 0 holds flags and capability count, and with n capabilities
// the length byte sits at 4*n + 1 and the payload starts at 4*n + 2.
_user_msg payload(uint8_t len, uint8_t fill) {
  _user_msg um{};
  um.len = len;
  std::memset(um.user_msg, fill, len);
  return um;
}

TEST(DevMsg, AssembleLaysOutHeaderCapsLengthPayload) {
  _ds_msg ds{};
  ds.flags = 0xA7; // only the high nibble is carried
  ds.cap_count = 2;
  ds.caps[0] = 0x11223344;
  ds.caps[1] = 0x55667788;
  _user_msg um = payload(3, 0xEE);
  d_msg out{};
  ASSERT_EQ(0, assemble_dev_msg(ds, um, &out));
  // 0xA2 joins the high nibble of flags 0xA7 with the count 2. Capabilities go out lowest byte
  // first, which puts the length 3 at index 4*2 + 1 = 9.
  const uint8_t expect[] = {0xA2, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 3, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(out.data, expect, sizeof expect));
  EXPECT_EQ(sizeof(_ds_msg), 66u);
  EXPECT_EQ(sizeof(_user_msg), 201u);
  EXPECT_EQ(sizeof(vcom_pck), 266u);
}

TEST(DevMsg, BoundOfTwoHundredBytes) {
  // Pairs on either side of the limit 4*n + 2 + len <= 200. With 15 capabilities, 60 + 2 + 138 =
  // 200 passes, while 139 makes 201 and gives -4.
  struct Case {
    uint8_t n;
    uint8_t len;
    int assemble;
  } cases[] = {{0, 198, 0}, {0, 199, -4}, {15, 138, 0}, {15, 139, -4}, {1, 194, 0}, {1, 195, -4}};
  for (const Case &c : cases) {
    _ds_msg ds{};
    ds.cap_count = c.n;
    d_msg out{};
    std::memset(out.data, 0x5A, sizeof out.data);
    EXPECT_EQ(c.assemble, assemble_dev_msg(ds, payload(c.len, 1), &out)) << int(c.n) << "/" << int(c.len);
    if (c.assemble != 0) {
      EXPECT_EQ(0x5A, out.data[0]) << "refused message must leave out untouched";
    }
  }
  _ds_msg ds{};
  EXPECT_EQ(1, assemble_dev_msg(ds, payload(1, 1), nullptr));
}

TEST(DevMsg, DisassembleRefusesOversizedWireAndRoundTrips) {
  d_msg in{};
  in.data[0] = 0x0F; // 15 caps: len byte at 61
  // The wire would need 60 + 2 + 200 = 262 bytes, so its length byte must not be believed.
  in.data[61] = 200;
  _ds_msg ds{};
  _user_msg um{};
  EXPECT_EQ(-4, disassemble_dev_msg(&ds, &um, in));
  EXPECT_EQ(-4, disassemble_dev_msg(nullptr, &um, in));

  _ds_msg src{};
  src.flags = 0x10;
  src.cap_count = 1;
  src.caps[0] = 0xABCD1000;
  d_msg wire{};
  // 194 is the longest payload next to one capability: 4 + 2 + 194 = 200.
  ASSERT_EQ(0, assemble_dev_msg(src, payload(194, 0x42), &wire));
  ASSERT_EQ(0, disassemble_dev_msg(&ds, &um, wire));
  EXPECT_EQ(0x10, ds.flags);
  EXPECT_EQ(1, ds.cap_count);
  EXPECT_EQ(0xABCD1000u, ds.caps[0]);
  EXPECT_EQ(194, um.len);
  EXPECT_EQ(0x42, um.user_msg[193]);
}

TEST(DevMsg, VcomIsTheExactInverse) {
  vcom_pck rec{};
  rec.header = 0x32;
  rec.len = 5;
  for (int i = 0; i < 8; ++i)
    rec.items[i] = static_cast<uint8_t>(i + 1);
  std::memcpy(rec.payload, "hello", 5);
  d_msg wire{};
  ASSERT_EQ(0, assemble_vcom_pck(rec, &wire));
  EXPECT_EQ(0x32, wire.data[0]);
  EXPECT_EQ(5, wire.data[9]);
  vcom_pck back{};
  ASSERT_EQ(0, disassemble_vcom_pck(wire, &back));
  // Both records start zeroed, so the comparison also covers the payload bytes past len.
  EXPECT_EQ(0, std::memcmp(&rec, &back, sizeof rec));
  EXPECT_EQ(1, assemble_vcom_pck(rec, nullptr));
  EXPECT_EQ(1, disassemble_vcom_pck(wire, nullptr));
  rec.len = 200; // 8 + 2 + 200 > 200
  EXPECT_EQ(-4, assemble_vcom_pck(rec, &wire));
}

} // namespace
