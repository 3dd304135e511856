// Text routines (hexadecimal forms, JSON escaping checked with cJSON) and the
// secure-file layer over the file fake.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "km_test_util.h"
#include "kmcore/km_secfile.h"

namespace {

// Pins down how the hex writers differ in letter case, termination and handling of a short buffer.
TEST(KmText, HexForms) {
  const unsigned char two[] = {0x0A, 0xFF};
  // Room for 8 bytes as 16 digits plus the terminator.
  char text[17];
  keymaster_hex2string(two, 2, text, sizeof(text));
  EXPECT_EQ(std::string("0AFF"), std::string(text));
  // The rest of the buffer must be zero, not only the terminator at index 4.
  for (size_t i = 4; i < sizeof(text); ++i) EXPECT_EQ(0, text[i]);

  kmfake::reset();
  const unsigned char nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Nine bytes would need 19 characters, so the output stops after eight bytes and the excess is
  // logged.
  keymaster_hex2string(nine, 9, text, sizeof(text));
  EXPECT_EQ(std::string("0102030405060708"), std::string(text));
  EXPECT_TRUE(kmfake::logged("the length of id is bigger than buffer size. 9 > 17"));

  const unsigned char four[] = {0xDE, 0xAD, 0xBE, 0xEF};
  char out[12];
  // The x filler shows what gets written: hexToString ends its text with a zero, while kvb_hexify
  // leaves the x in place and returns the position after the last digit.
  memset(out, 'x', sizeof(out));
  hexToString(out, four, 4);
  EXPECT_EQ(std::string("DEADBEEF"), std::string(out));
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(out + 8, kvb_hexify(out, four, 4));
  EXPECT_EQ(std::string("deadbeefxxxx"), std::string(out, 12));
  // Only the low four bits count: 0x1C gives C.
  EXPECT_EQ('C', hexToASCII(0x1C));
}

TEST(KmText, StringToHexAcceptsUpperCaseOnly) {
  unsigned char out[4] = {};
  EXPECT_EQ(0, StringToHex(out, "0A1B", 4));
  EXPECT_EQ(0x0A, out[0]);
  EXPECT_EQ(0x1B, out[1]);
  memset(out, 0, sizeof(out));
  EXPECT_EQ(-1, StringToHex(out, "0A1b", 4));
  // The byte converted before the bad digit stays in the output, so a failure does not mean an
  // untouched buffer.
  EXPECT_EQ(0x0A, out[0]);
  EXPECT_EQ(-1, StringToHex(out, "0A1", 3));
  EXPECT_EQ(-1, StringToHex(out, "0G", 2));
  EXPECT_EQ(0, StringToHex(out, "", 0));
}

TEST(KmText, JsonEscapingParsesBackWithCjson) {
  char quoted[] = {'"', 0x01};
  char out[64];
  uint32_t n = 0;
  // The quote becomes 2 characters and the control byte 6, so n is 8; the text is taken by that
  // length.
  ASSERT_EQ(0, keymaster_json_parse(quoted, 2, out, &n));
  EXPECT_EQ(std::string("\\\"\\u0001"), std::string(out, n));
  EXPECT_EQ(-1, keymaster_json_parse(nullptr, 0, out, &n));

  std::string all;
  // Zero is left out because cJSON returns the value as a C string, which would end there.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string escaped(6 * all.size(), '\0');
  ASSERT_EQ(0, keymaster_json_parse(all.data(), static_cast<uint32_t>(all.size()), escaped.data(), &n));
  escaped.resize(n);
  std::string doc = "{\"s\":\"" + escaped + "\"}";
  cJSON *json = cJSON_Parse(doc.c_str());
  ASSERT_NE(nullptr, json);
  cJSON *s = cJSON_GetObjectItem(json, "s");
  ASSERT_TRUE(cJSON_IsString(s));
  EXPECT_EQ(all, std::string(s->valuestring));
  cJSON_Delete(json);
}

TEST(KmSecFile, OpenTypesNamesSizeAndHash) {
  kmfake::reset();
  struct {
    int type;
    int flags;
  } types[] = {{2, 3}, {5, 130}, {6, 66}, {7, 514}, {1, 2}, {9, 2}};
  for (auto t : types) {
    keymaster_sec_file_open("f", 0, t.type);
    EXPECT_EQ(t.flags, kmfake::last_open_flags()) << "type " << t.type;
  }
  // The name is taken by its length, so 3 out of "abcdef" creates "abc".
  EXPECT_EQ(0, keymaster_sec_write_hash("abcdef", 3, "hello", 5));
  ASSERT_EQ(1u, kmfake::files().count("abc"));
  EXPECT_EQ(5, keymaster_sec_file_getsize("abc"));
  EXPECT_EQ(0, keymaster_sec_file_exsist("abc"));
  EXPECT_EQ(-2, keymaster_sec_file_exsist("never"));
  // A missing file also reports size 0; only the existence check tells it from an empty one.
  EXPECT_EQ(0, keymaster_sec_file_getsize("never"));
  int fd = keymaster_sec_file_open("abc", 0, 2);
  char buf[8] = {};
  // On entry the room in buf, on return the number of bytes read.
  int len = 8;
  EXPECT_EQ(5, keymaster_sec_file_read(fd, buf, &len));
  EXPECT_EQ(5, len);
  EXPECT_EQ(0, keymaster_sec_file_close(fd));
  EXPECT_EQ(0, keymaster_sec_file_del("abc"));
  EXPECT_NE(0, keymaster_sec_file_del("abc"));

  unsigned char md5[16];
  uint32_t md5_len = 0;
  // Returns the digest length, 16, rather than 0 for success.
  EXPECT_EQ(16, keymaster_sec_file_hash(reinterpret_cast<const unsigned char *>("abc"), 3, md5, &md5_len));
  EXPECT_EQ(16u, md5_len);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", kmtest::hex(md5, 16));
}

}  // namespace
