// Text routines: hexadecimal forms and JSON string escaping.
#include <cstdio>
#include <cstring>

#include "kmcore/km_platform.h"
#include "kmcore/km_secfile.h"

namespace {
// Converts bytes to hex text and back, and escapes text for use inside a JSON string. The routines
// share two digit tables, and they differ in letter case, in whether they write a closing zero and
// in whether they check the buffer size, so they are not interchangeable.
const char kUpper[] = "0123456789ABCDEF";
const char kLower[] = "0123456789abcdef";

// Lower-case letters give -1, so StringToHex does not accept the output of kvb_hexify.
int upper_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

extern "C" void keymaster_hex2string(const unsigned char *data, uint32_t length, char *text, uint32_t capacity) {
  if (text == nullptr || capacity == 0) return;
  // Clearing the whole buffer ends the text wherever the loop stops. With capacity 5, two bytes
  // fit as four digits; a third is logged and dropped, and the first four digits stay.
  memset(text, 0, capacity);
  if (data == nullptr) return;
  for (uint32_t i = 0; i < length; ++i) {
    // Two more digits must leave the last byte of the buffer for the zero.
    if (2ull * i + 2 > capacity - 1ull) {
      KM_LOG("When convert object id to hexadecimal string, the length of id is bigger than buffer size. %d > %d\n",
             static_cast<int>(length), static_cast<int>(capacity));
      return;
    }
    text[2 * i] = kUpper[data[i] >> 4];
    text[2 * i + 1] = kUpper[data[i] & 15];
  }
}

extern "C" char hexToASCII(unsigned value) { return kUpper[value & 15]; }

// The caller must provide 2 * length + 1 characters.
extern "C" void hexToString(char *text, const unsigned char *data, uint32_t length) {
  if (text == nullptr || (data == nullptr && length != 0)) return;
  for (uint32_t i = 0; i < length; ++i) {
    text[2 * i] = kUpper[data[i] >> 4];
    text[2 * i + 1] = kUpper[data[i] & 15];
  }
  text[2 * length] = '\0';
}

extern "C" int StringToHex(unsigned char *output, const char *text, uint32_t length) {
  if (length == 0) return 0;
  if (output == nullptr || text == nullptr || (length & 1u) != 0) return -1;
  for (uint32_t i = 0; i < length; i += 2) {
    int hi = upper_digit(text[i]);
    int lo = upper_digit(text[i + 1]);
    // Bytes converted before a bad digit stay in the output: "0A1g" stores 0x0A and then returns
    // -1.
    if (hi < 0 || lo < 0) return -1;
    output[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return 0;
}

// Returns the position after the last digit and writes no closing zero, so calls can be chained.
extern "C" char *kvb_hexify(char *output, const unsigned char *data, uint32_t length) {
  if (output == nullptr) return output;
  for (uint32_t i = 0; i < length; ++i) {
    *output++ = kLower[data[i] >> 4];
    *output++ = kLower[data[i] & 15];
  }
  return output;
}

// The output needs up to 6 * length bytes and gets no closing zero.
extern "C" int keymaster_json_parse(const char *text, uint32_t length, char *output, uint32_t *output_length) {
  if (text == nullptr || output == nullptr || output_length == nullptr) return -1;
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // Without the unsigned type, bytes from 0x80 could compare as negative and be escaped as
    // control characters; here they pass unchanged.
    unsigned char c = static_cast<unsigned char>(text[i]);
    char esc = 0;
    switch (c) {
      case '\b': esc = 'b'; break;
      case '\t': esc = 't'; break;
      case '\n': esc = 'n'; break;
      case '\f': esc = 'f'; break;
      case '\r': esc = 'r'; break;
      case '"': case '/': case '\\': esc = static_cast<char>(c); break;
      default: break;
    }
    if (esc != 0) {
      output[n++] = '\\';
      output[n++] = esc;
    } else if (c < 0x20) {
      output[n++] = '\\';
      output[n++] = 'u';
      output[n++] = '0';
      output[n++] = '0';
      output[n++] = kLower[c >> 4];
      output[n++] = kLower[c & 15];
    } else {
      output[n++] = static_cast<char>(c);
    }
  }
  *output_length = n;
  return 0;
}
