// The tool's utilities and parsers: MD5 against RFC 1321's suite, Base64
// against RFC 4648 and coreutils, the hex dump against its golden text, and
// the tokenizer's rules.
#include "kvb_parser.h"
#include "kvb_utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Hashes text in two halves and returns the digest as lowercase hex. The split sits at size / 2,
// so "a" becomes a call of 0 bytes and one of 1, and the empty text two calls of 0. The 80-digit
// case becomes 40 + 40, so its second piece crosses MD5's 64-byte block boundary with bytes still
// waiting from the first.
std::string md5_hex(const std::string &text) {
  kvb_md5_ctx ctx;
  uint8_t digest[16];
  kvb_md5_start(&ctx);
  // In two pieces, so that update is more than one call.
  kvb_md5_update(&ctx, text.data(), text.size() / 2);
  kvb_md5_update(&ctx, text.data() + text.size() / 2, text.size() - text.size() / 2);
  kvb_md5_finish(&ctx, digest);
  // 32 digits and a NUL. Zeroing the array ends the string whether or not the encoder writes a
  // terminator.
  char hex[33] = {0};
  kvb_hex_encode(digest, 16, hex);
  return hex;
}

TEST(KvbMd5, Rfc1321Suite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &[text, digest] : suite)
    EXPECT_EQ(md5_hex(text), digest) << text;
}

// Encodes in as one string. The 256-byte buffer limits in to 189 bytes, which take 4 * 63
// characters and the NUL. The status uses EXPECT because gtest's ASSERT macros return without a
// value and so do not compile here.
std::string b64(const std::string &in) {
  char out[256];
  size_t len = 0;
  EXPECT_EQ(kvb_base64_encode(out, sizeof out, &len, reinterpret_cast<const uint8_t *>(in.data()), in.size()), 0);
  return std::string(out, len);
}

TEST(KvbBase64, Rfc4648Vectors) {
  const std::pair<const char *, const char *> vectors[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[in, out] : vectors)
    EXPECT_EQ(b64(in), out) << in;
}

// Pins down what len means for each outcome, since callers size their buffers by it.
TEST(KvbBase64, RoomRules) {
  char out[8];
  std::memset(out, '#', sizeof out);
  // Neither 99 nor the '#' fill can come from encoding nothing, so the checks show that len is set
  // to 0 and out is left alone.
  size_t len = 99;
  const uint8_t one = 'f';
  // Zero bytes: nothing written, length 0.
  EXPECT_EQ(kvb_base64_encode(out, sizeof out, &len, &one, 0), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(out[0], '#');
  // One byte needs 4 characters and the NUL.
  EXPECT_EQ(kvb_base64_encode(out, 4, &len, &one, 1), -1);
  // A refusal reports the room needed with the NUL, 5; the success below reports the characters
  // without it, 4.
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(kvb_base64_encode(out, 5, &len, &one, 1), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_STREQ(out, "Zg==");
}

TEST(KvbBase64, AgreesWithCoreutilsOnRandomData) {
  // The fixed seed gives the same bytes on each run, so a mismatch can be repeated.
  std::mt19937 rng(1234);
  const fs::path file = fs::temp_directory_path() / ("kvb-b64-" + std::to_string(getpid()));
  // 1, 2 and 3 cover both padding lengths and none. The larger sizes all leave one byte over, for
  // example 55 = 18 * 3 + 1, and so end in "==".
  for (size_t n : {1u, 2u, 3u, 55u, 256u, 1000u}) {
    std::string data(n, '\0');
    for (char &c : data)
      c = static_cast<char>(rng());
    // The stream is a temporary that closes at the end of this statement, so the data is on file
    // before base64 opens it.
    std::ofstream(file, std::ios::binary) << data;
    // -w0 turns off coreutils' line wrapping; the encoder puts out one unbroken line.
    FILE *p = popen(("base64 -w0 " + file.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string expected;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
      expected.append(buf, got);
    pclose(p);
    // Exactly the room required: each started group of 3 bytes takes 4 characters, plus the NUL.
    // For n = 55 that is 4 * 19 + 1 = 77.
    std::vector<char> out(4 * ((n + 2) / 3) + 1);
    size_t len = 0;
    ASSERT_EQ(kvb_base64_encode(out.data(), out.size(), &len, reinterpret_cast<const uint8_t *>(data.data()), n), 0);
    EXPECT_EQ(std::string(out.data(), len), expected) << n;
  }
  fs::remove(file);
}

TEST(KvbHexDump, SeventeenBytesPrintTwoRows) {
  // 15 printable bytes, then 0x01 to show the dot for an unprintable byte, then Z as the 17th
  // byte, which opens the row at offset 0x10. The hex escape ends at Z because Z is no hex digit.
  const std::string data = "0123456789abcde\x01Z";
  testing::internal::CaptureStdout();
  kvb_hex_dump(data.data(), data.size());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "datalen: 17 \n"
            "data:\n"
            "0000000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 01 0123456789abcde.\n"
            "0000010: 5a                                              Z               \n");
}

TEST(KvbLog, WritesTheLogFileAndCutsAt1023) {
  const fs::path file = fs::temp_directory_path() / ("kvb-log-" + std::to_string(getpid()));
  // A leftover file of the same name could bring old text and its old mode into the checks below.
  fs::remove(file);
  kvb_set_log_file(file.c_str());
  testing::internal::CaptureStdout();
  kvb_log("line %d\n", 1);
  kvb_log("%s", std::string(2000, 'x').c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  // kvb_log takes no file argument, so the path set above lasts between calls. It is reset here so
  // that later tests do not inherit it.
  kvb_set_log_file(nullptr);
  std::ifstream in(file);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cut applies to each call by itself: the 7 characters of the first line do not count
  // against the 1023 of the second.
  EXPECT_EQ(out, "line 1\n" + std::string(1023, 'x'));
  EXPECT_EQ(logged, out);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  fs::remove(file);
}

// Gives each test fresh property and action lists and a scratch file named after the process, so
// that test processes running side by side do not share it.
class KvbParser : public ::testing::Test {
protected:
  void SetUp() override {
    kvb_register_parsers();
    kvb_list_init(&_props);
    kvb_list_init(&_actions);
    _file = fs::temp_directory_path() / ("kvb-parse-" + std::to_string(getpid()));
  }
  void TearDown() override {
    kvb_free_properties(&_props);
    kvb_free_action_records(&_actions);
    fs::remove(_file);
  }
  // Replaces the scratch file with text and parses it. Key 3 fills _props and any other key fills
  // _actions, so only keys that produce action records belong here besides 3; TearDown frees
  // _actions as such.
  int parse(const std::string &text, int key = 3) {
    std::ofstream(_file, std::ios::binary | std::ios::trunc) << text;
    return kvb_parse_file(_file.c_str(), key, key == 3 ? &_props : &_actions);
  }
  // Copies the properties out in list order. The list is circular: the walk ends on coming back to
  // the head, and an empty head points to itself. The cast relies on the link being at the start
  // of kvb_property.
  std::vector<std::pair<std::string, std::string>> records() {
    std::vector<std::pair<std::string, std::string>> out;
    for (kvb_list *n = _props.next; n != &_props; n = n->next) {
      auto *p = reinterpret_cast<kvb_property *>(n);
      out.emplace_back(p->name, p->value);
    }
    return out;
  }
  kvb_list _props, _actions;
  fs::path _file;
};

using Records = std::vector<std::pair<std::string, std::string>>;

TEST_F(KvbParser, EdgeCases) {
  // A property takes the first two tokens of its line, so "a=b=c" gives a and b, and the c is
  // dropped. A last line without a newline is dropped too, yet the result stays 0, while an open
  // quote gives -1 and keeps the records before it. The NUL case passes its length, 9, because a
  // std::string built from the bare literal would stop at the NUL.
  const struct {
    const char *what;
    std::string text;
    int result;
    Records records;
  } cases[] = {
      {"two = signs", "a=b=c\n", 0, {{"a", "b"}}},
      {"runs of =", "a==b\n", 0, {{"a", "b"}}},
      {"two tokens on a line", "a=1 b=2\n", 0, {{"a", "1"}}},
      {"last line without newline", "a=1\nb=2", 0, {{"a", "1"}}},
      {"quotes keep blanks", "name=\"a b\tc\"\n", 0, {{"name", "a b\tc"}}},
      {"backslash-newline joins", "key=ab\\\n    cd\n", 0, {{"key", "abcd"}}},
      {"escapes", "k=\\t\\x\\\\\n", 0, {{"k", "\tx\\"}}},
      {"comments and blank lines", "# a comment\n\n  a=1 # b=2\n", 0, {{"a", "1"}}},
      {"carriage returns", "a=1\r\nb=2\r\n", 0, {{"a", "1"}, {"b", "2"}}},
      {"unterminated quote ends the file", "a=1\nb=\"open\nc=3\n", -1, {{"a", "1"}}},
      {"name only", "flag\n", 0, {{"flag", ""}}},
      {"a long value is cut to 255", "k=" + std::string(300, 'v') + "\n", 0, {{"k", std::string(255, 'v')}}},
      {"empty file", "", -1, {}},
      {"stops at a NUL", std::string("a=1\n\0b=2\n", 9), 0, {{"a", "1"}}},
  };
  for (const auto &c : cases) {
    // Parsing adds to the list it is given, so the records of the previous case must go first.
    kvb_free_properties(&_props);
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(c.text), c.result) << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(records(), c.records) << c.what;
  }
}

// A line of separators alone holds no name, so it is reported and adds no record.
TEST_F(KvbParser, OnlyEqualSignsIsAFormatError) {
  testing::internal::CaptureStdout();
  parse("===\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: format property fail! \n");
  EXPECT_TRUE(records().empty());
}

// Of t0 to t69 the record keeps t0 to t63. The other six are dropped and do not spill into a
// record of their own, as the second record is already "next".
TEST_F(KvbParser, OnlySixtyFourTokensOfALineAreHandedOn) {
  std::string line;
  for (int i = 0; i < 70; ++i)
    line += "t" + std::to_string(i) + " ";
  ASSERT_EQ(parse(line + "\nnext\n", 1), 0);
  // An empty list would point back to its head, and the cast below would then read the head as a
  // record.
  ASSERT_NE(_actions.next, &_actions);
  auto *first = reinterpret_cast<kvb_action_record *>(_actions.next);
  EXPECT_EQ(first->count, 64);
  EXPECT_STREQ(first->tokens[63], "t63");
  auto *second = reinterpret_cast<kvb_action_record *>(first->link.next);
  EXPECT_EQ(second->count, 1);
  EXPECT_STREQ(second->tokens[0], "next");
}

TEST_F(KvbParser, DigitsAndValues) {
  ASSERT_EQ(parse("tee.init.flag=10\ntee.cert.flag=0111\nlevel=32\n"), 0);
  int32_t digits[8];
  // Digits are stored from the right: "10" gives digits[0] = 0 and digits[1] = 1. The result is
  // the number of digits stored.
  ASSERT_EQ(kvb_get_digits(&_props, "tee.init.flag", digits, 8), 2);
  EXPECT_EQ(digits[0], 0); // instance 1
  EXPECT_EQ(digits[1], 1); // instance 2
  EXPECT_EQ(kvb_get_digits(&_props, "tee.cert.flag", digits, 2), 2); // at most the room given
  EXPECT_EQ(kvb_get_digits(&_props, "absent", digits, 8), -1);
  // Just enough for "32" and its NUL; the result counts the 2 characters alone.
  char value[3];
  EXPECT_EQ(kvb_get_value(&_props, "level", value, sizeof value), 2);
  EXPECT_STREQ(value, "32");
  // Names are matched with regard to case.
  EXPECT_EQ(kvb_get_value(&_props, "Level", value, sizeof value), -1);
}

TEST_F(KvbParser, OtaRecords) {
  // Key 2 builds OTA records, which have their own free function. The fixture's parse would put
  // them in _actions, so this test keeps and frees its own list.
  kvb_list ota;
  kvb_list_init(&ota);
  // "cmd=0;3:4:5" reads as name, value, then items 3, 4 and 5. The x in the second line is no
  // item, which leaves a count of 0 without an error; only "bad" is reported.
  std::ofstream(_file, std::ios::trunc) << "cmd=0;3:4:5\nother=7;x\nbad\n";
  testing::internal::CaptureStdout();
  kvb_parse_file(_file.c_str(), 2, &ota);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "format ota.info fail! \n");
  auto *first = reinterpret_cast<kvb_ota_record *>(ota.next);
  EXPECT_STREQ(first->name, "cmd");
  EXPECT_EQ(first->count, 3);
  EXPECT_EQ(first->items[2], 5);
  auto *second = reinterpret_cast<kvb_ota_record *>(first->link.next);
  EXPECT_STREQ(second->name, "other");
  EXPECT_EQ(second->value, 7);
  EXPECT_EQ(second->count, 0);
  kvb_free_ota_records(&ota);
}

TEST(KvbSplit, RowsAndAllocated) {
  char rows[2][4];
  // Leading separators make no empty fields. The result is 3 though only two rows exist, so it may
  // exceed the rows filled, and "cdefg" is cut to 3 characters and a NUL to fit its row.
  EXPECT_EQ(kvb_split_rows("::ab:cdefg:h", ":", &rows[0][0], 2, 4), 3);
  EXPECT_STREQ(rows[0], "ab");
  EXPECT_STREQ(rows[1], "cde");
  EXPECT_EQ(kvb_split_rows(":::", ":", &rows[0][0], 2, 4), -1);
  int n = 0;
  // Each character of "; " separates by itself. Taken as one string it would split this text into
  // just "a" and "b;;c".
  char **parts = kvb_split("a; b;;c", "; ", &n);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(parts[2], "c");
  kvb_split_free(parts, n);
  // Zero still prints as one digit.
  EXPECT_EQ(kvb_digit_count(0), 1);
  EXPECT_EQ(kvb_digit_count(1000), 4);
  char dir[256];
  ASSERT_EQ(kvb_dir_of("/data/kvb/x.cfg", dir, sizeof dir), 0);
  EXPECT_STREQ(dir, "/data/kvb");
}

} // namespace
