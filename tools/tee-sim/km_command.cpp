/*
 * Turns the words after `tee-sim km` into keymaster requests and the answers into files, printed
 * text and an exit code. km_command_main finds a handler by the command word; the handler checks
 * its words through Options, builds tagged parameters, loads the key blob from the key directory
 * and calls NwKeymaster, writing results only after the answer was accepted. Handlers report
 * trouble by throwing, and the one try block in km_command_main maps the exception type to the
 * exit code. A whole operation is begin, any number of updates, then finish or abort, tied
 * together by the handle begin returns. `crypt` runs that chain in one call, while the step
 * commands spread it over several and so need a phone that outlives each of them.
 */
#include "km_command.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_port.h"
#include "kmcore/km_defs.h"
#include "nw_client.h"
#include "nw_keymaster.h"
#include "phone_boot.h"

namespace teesim {

namespace {

// The three exit codes are also spelled out in the text of km_help, so a change here has to be
// made there too.
constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

// Operation input goes down in pieces that leave room for the parameters.
constexpr size_t kChunk = 64 * 1024;
// Used only when an RSA key is generated without --exponent. An import without the option sends no
// exponent tag at all.
constexpr uint64_t kDefaultExponent = 65537;

// Kept apart from KmRefusal so that km_command_main can tell them apart: this one prints the
// command's help after the message and exits 2. Every other standard exception, KmRefusal
// included, prints the message alone and exits 1.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A keymaster answer other than success, already worded for the user.
class KmRefusal : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One row of a word table. lookup reads a table from word to number for the command line, and
// name_of reads it from number to word for printing, so within a table both columns should stay
// free of duplicates: the first match wins.
struct Name {
  const char *text;
  uint32_t value;
};

const Name kAlgorithms[] = {{"rsa", KM_ALGORITHM_RSA}, {"ec", KM_ALGORITHM_EC}, {"aes", KM_ALGORITHM_AES},
                            {"hmac", KM_ALGORITHM_HMAC}};
const Name kPurposes[] = {{"encrypt", KM_PURPOSE_ENCRYPT}, {"decrypt", KM_PURPOSE_DECRYPT},
                          {"sign", KM_PURPOSE_SIGN}, {"verify", KM_PURPOSE_VERIFY}};
// The words are matched exactly and in lower case; `SHA256` or `sha-256` is refused with the list
// of accepted words.
const Name kDigests[] = {{"none", KM_DIGEST_NONE},         {"md5", KM_DIGEST_MD5},
                         {"sha1", KM_DIGEST_SHA1},         {"sha224", KM_DIGEST_SHA_2_224},
                         {"sha256", KM_DIGEST_SHA_2_256},  {"sha384", KM_DIGEST_SHA_2_384},
                         {"sha512", KM_DIGEST_SHA_2_512}};
const Name kPaddings[] = {{"none", KM_PAD_NONE},
                          {"oaep", KM_PAD_RSA_OAEP},
                          {"pss", KM_PAD_RSA_PSS},
                          {"pkcs1-encrypt", KM_PAD_RSA_PKCS1_1_5_ENCRYPT},
                          {"pkcs1-sign", KM_PAD_RSA_PKCS1_1_5_SIGN},
                          {"pkcs7", KM_PAD_PKCS7}};
const Name kModes[] = {{"ecb", KM_MODE_ECB}, {"cbc", KM_MODE_CBC}, {"ctr", KM_MODE_CTR}, {"gcm", KM_MODE_GCM}};
// The values are key sizes in bits and not curve identifiers, because key_params sends the curve
// as KM_TAG_KEY_SIZE. `--curve p-256` and `--size 256` therefore produce the same parameter; note
// that p-521 is 521, not 512.
const Name kCurves[] = {{"p-224", 224}, {"p-256", 256}, {"p-384", 384}, {"p-521", 521}};
const Name kFormats[] = {{"pkcs8", KM_KEY_FORMAT_PKCS8}, {"raw", KM_KEY_FORMAT_RAW}};
// Only describe uses this table; no option sets the origin of a key.
const Name kOrigins[] = {{"generated", KM_ORIGIN_GENERATED}, {"imported", KM_ORIGIN_IMPORTED}};
// Authenticator types as bits of the key's accepted set; the gatekeeper's
// tokens carry the password bit.
constexpr uint32_t kAuthenticatorPassword = 1;
// The next free bit after the password's 1, so the two can be combined in a set: a key accepting
// both would show 3. The command line sets one of them at a time.
constexpr uint32_t kAuthenticatorFingerprint = 2;
const Name kAuthTypes[] = {{"password", kAuthenticatorPassword}, {"fingerprint", kAuthenticatorFingerprint}};
// auth_token_of holds a token file to exactly this length. The help of `update` names the same
// number in its text.
constexpr size_t kAuthTokenBytes = 69;

// The table's length is deduced from the array, so a new row is picked up without a count to
// maintain. `what` only words the error. The result is a plain number; which tag it belongs to is
// the caller's choice.
template <size_t N> uint32_t lookup(const Name (&table)[N], const std::string &what, const std::string &text) {
  for (const Name &n : table)
    if (text == n.text)
      return n.value;
  // Reached only when no row matched. The accepted words are joined in table order, for example
  // `rsa, ec, aes, hmac`, so the error stays right when a table grows.
  std::string known;
  for (const Name &n : table)
    known += std::string(known.empty() ? "" : ", ") + n.text;
  throw UsageError("unknown " + what + " '" + text + "' (one of " + known + ")");
}

template <size_t N> std::string name_of(const Name (&table)[N], uint64_t value) {
  for (const Name &n : table)
    if (n.value == value)
      return n.text;
  // A value outside the table is shown in decimal and not treated as an error, so printing a key's
  // lists does not fail on a number this client has no word for.
  return std::to_string(value);
}

// Returns at least one item, since an empty item is an error and even an empty string counts as
// one empty item. Spaces are kept, so `sign, verify` yields ` verify`, which lookup then refuses.
// Duplicates are passed on as given.
std::vector<std::string> split_list(const std::string &s) {
  std::vector<std::string> out;
  size_t at = 0;
  // The comparison is <= so that a trailing comma is noticed. For `a,` the second round starts at
  // 2, which equals the size, and finds an empty item; with < the loop would end and accept the
  // list.
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item.empty())
      throw UsageError("empty item in list '" + s + "'");
    out.push_back(item);
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  return out;
}

// Accepts the whole text or nothing. Both malformed text and a value beyond 64 bits end in a
// UsageError that names the option.
uint64_t parse_number(const std::string &option, const std::string &text) {
  size_t used = 0;
  uint64_t v = 0;
  try {
    // Base 0 lets the prefix choose the base: `0x10` is 16, `16` is 16 and `010` is octal 8. The
    // hexadecimal form matters for operation handles, which are printed with 0x.
    v = std::stoull(text, &used, 0);
  } catch (const std::exception &) {
    // stoull throws for text without digits and for overflow. Setting `used` to 0 sends both into
    // the one error below.
    used = 0;
  }
  // `used` short of the length means trailing characters, as in `12k`. The minus sign needs its
  // own test because stoull accepts `-1` and wraps it to the largest value. Testing `used` first
  // keeps text[0] from being looked at for empty text.
  if (used == 0 || used != text.size() || text[0] == '-')
    throw UsageError(option + " needs a number, not '" + text + "'");
  return v;
}

// Narrows only after the range test: 4294967295 passes and 4294967296 is refused, where a bare
// cast would have turned it into 0.
uint32_t parse_u32(const std::string &option, const std::string &text) {
  const uint64_t v = parse_number(option, text);
  if (v > UINT32_MAX)
    throw UsageError(option + " " + text + " is too large");
  return static_cast<uint32_t>(v);
}

// Takes digits of either case with no prefix or separators: `0aFF` gives the bytes 0x0a and 0xff,
// while `0x0a` fails on the x. Empty text gives an empty result without an error.
Bytes parse_hex(const std::string &option, const std::string &text) {
  auto nibble = [&](char c) -> uint8_t {
    if (c >= '0' && c <= '9')
      return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
      return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
      return static_cast<uint8_t>(c - 'A' + 10);
    throw UsageError(option + " needs hexadecimal digits, not '" + text + "'");
  };
  // Checked before the loop, which reads text[i + 1] for every i and depends on the length being
  // even.
  if (text.size() % 2 != 0)
    throw UsageError(option + " needs an even number of hexadecimal digits");
  Bytes out;
  // The first digit of a pair is the high half: `a5` is 10 << 4 | 5, which is 165.
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

// Writes two digits per byte, leading zeros included, so the printed nonce can be handed back to
// --nonce and parse_hex restores the same bytes.
std::string hex(const Bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// The command's options: "--name value" pairs and a few bare flags, each
// checked against what the command accepts.
class Options {
public:
  // `valued` and `flags` together are the whole vocabulary of the command; a word outside them is
  // an error, and so is a stray positional word. The sets are needed only while parsing. Required
  // options are not checked here but when a handler calls need.
  Options(const std::vector<std::string> &words, const std::set<std::string> &valued,
          const std::set<std::string> &flags) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string &w = words[i];
      // A repeated flag is harmless because the set keeps one copy, whereas a repeated option with
      // a value is refused below instead of letting one value silently win.
      if (flags.count(w)) {
        _flags.insert(w);
      } else if (valued.count(w)) {
        if (i + 1 >= words.size())
          throw UsageError(w + " needs a value");
        if (_values.count(w))
          throw UsageError(w + " given twice");
        // The increment consumes the value, so the loop does not read it as an option. The value
        // is taken as it stands even when it begins with two dashes.
        _values[w] = words[++i];
      } else {
        throw UsageError("unknown option '" + w + "'");
      }
    }
  }
  // An option given with an empty value is present and holds an empty string, which is different
  // from nullopt. Handlers rely on this to tell an absent option from an empty one.
  std::optional<std::string> get(const std::string &name) const {
    auto it = _values.find(name);
    return it == _values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::string need(const std::string &name) const {
    auto v = get(name);
    if (!v)
      throw UsageError("missing " + name);
    return *v;
  }
  bool flag(const std::string &name) const { return _flags.count(name) != 0; }

private:
  std::map<std::string, std::string> _values;
  std::set<std::string> _flags;
};

// Zero is the one success value. Because it throws, whatever must happen on a refusal too has to
// stand before the call or in a catch block around it.
void check(int32_t result, const std::string &what) {
  if (result != 0)
    throw KmRefusal(what + ": the keymaster answered " + km_error_text(result));
}

// The characters of the option become the bytes, without a terminator. An absent option and an
// empty one both yield empty Bytes.
Bytes option_bytes(const Options &o, const std::string &name) {
  auto v = o.get(name);
  return v ? Bytes(v->begin(), v->end()) : Bytes{};
}

// The authorisations of a new key, from the command line.
KmParams key_params(const Options &o, bool generating) {
  // Repeated tags are how a list is expressed: `--purpose sign,verify` adds KM_TAG_PURPOSE twice.
  // Most checks here concern the command line only; whether the combination makes a usable key is
  // left to the keymaster's answer.
  KmParams p;
  const uint32_t algorithm = lookup(kAlgorithms, "algorithm", o.need("--algorithm"));
  p.num(KM_TAG_ALGORITHM, algorithm);
  if (auto curve = o.get("--curve")) {
    // `algorithm` was looked up first because the curve test and the default exponent both depend
    // on it.
    if (algorithm != KM_ALGORITHM_EC)
      throw UsageError("--curve is for EC keys");
    if (o.get("--size"))
      throw UsageError("give --curve or --size, not both");
    // With neither --curve nor --size no size tag is added, and the request goes out without one.
    p.num(KM_TAG_KEY_SIZE, lookup(kCurves, "curve", *curve));
  } else if (auto size = o.get("--size")) {
    p.num(KM_TAG_KEY_SIZE, parse_u32("--size", *size));
  }
  // The purpose is required, through need; digest, padding and block mode are optional and leave
  // no tag when absent.
  for (const auto &s : split_list(o.need("--purpose")))
    p.num(KM_TAG_PURPOSE, lookup(kPurposes, "purpose", s));
  if (auto v = o.get("--digest"))
    for (const auto &s : split_list(*v))
      p.num(KM_TAG_DIGEST, lookup(kDigests, "digest", s));
  if (auto v = o.get("--padding"))
    for (const auto &s : split_list(*v))
      p.num(KM_TAG_PADDING, lookup(kPaddings, "padding", s));
  if (auto v = o.get("--block-mode"))
    for (const auto &s : split_list(*v))
      p.num(KM_TAG_BLOCK_MODE, lookup(kModes, "block mode", s));
  if (auto v = o.get("--exponent"))
    p.num64(KM_TAG_RSA_PUBLIC_EXPONENT, parse_number("--exponent", *v));
  else if (generating && algorithm == KM_ALGORITHM_RSA)
    p.num64(KM_TAG_RSA_PUBLIC_EXPONENT, kDefaultExponent); // the keymaster wants it named

  if (auto v = o.get("--min-mac-length"))
    p.num(KM_TAG_MIN_MAC_LENGTH, parse_u32("--min-mac-length", *v));
  if (o.flag("--caller-nonce"))
    p.num(KM_TAG_CALLER_NONCE, 1);
  // The payment scheme: a payment key, signed exports by the attestation
  // key, exports with a counter, payment statements at signing, the user.
  if (o.flag("--wechat"))
    p.num(KM_TAG_WECHAT_KEY, 1);
  if (o.flag("--wechat-attk"))
    p.num(KM_TAG_WECHAT_ATTK_SIGN, 1);
  if (o.flag("--wechat-counter"))
    p.num(KM_TAG_WECHAT_EXPORT_COUNTER, 1);
  if (o.flag("--wechat-pay"))
    p.num(KM_TAG_WECHAT_PAY_STATEMENT, 1);
  if (auto v = o.get("--uid"))
    p.num(KM_TAG_WECHAT_UID, parse_u32("--uid", *v));
  // The text itself is the binding, byte for byte. The same string must be given again when the
  // key is used, which is why op_params and option_bytes convert it in the same way.
  if (auto v = o.get("--app-id"))
    p.data(KM_TAG_APPLICATION_ID, Bytes(v->begin(), v->end()));
  if (auto v = o.get("--app-data"))
    p.data(KM_TAG_APPLICATION_DATA, Bytes(v->begin(), v->end()));
  // A key bound to a user needs that user's auth token for every
  // operation; any other key is usable without one.
  const auto sid = o.get("--user-secure-id");
  const auto auth_type = o.get("--auth-type");
  // Compares presence and not content: one of the two without the other is refused, both or
  // neither is fine. Otherwise a key could be asked for with a user but no authenticator, or the
  // reverse.
  if (sid.has_value() != auth_type.has_value())
    throw UsageError("--user-secure-id and --auth-type go together");
  if (sid) {
    // Each id of the list becomes its own tag, but the authenticator type is looked up as one
    // word, so `password,fingerprint` is refused.
    for (const auto &s : split_list(*sid))
      p.num64(KM_TAG_USER_SECURE_ID, parse_number("--user-secure-id", s));
    p.num(KM_TAG_USER_AUTH_TYPE, lookup(kAuthTypes, "auth type", *auth_type));
  } else {
    // Added exactly when no user is named, so a request carries either the user tags or this one
    // and never both.
    p.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  }
  return p;
}

// The parameters of begin.
KmParams op_params(const Options &o) {
  // A single operation takes one value per option, so nothing is split here: `--digest
  // sha1,sha256`, valid for a new key, is refused as an unknown digest. The purpose is missing on
  // purpose, because it travels as an argument of its own to begin.
  KmParams p;
  if (auto v = o.get("--digest"))
    p.num(KM_TAG_DIGEST, lookup(kDigests, "digest", *v));
  if (auto v = o.get("--padding"))
    p.num(KM_TAG_PADDING, lookup(kPaddings, "padding", *v));
  if (auto v = o.get("--block-mode"))
    p.num(KM_TAG_BLOCK_MODE, lookup(kModes, "block mode", *v));
  if (auto v = o.get("--nonce"))
    p.data(KM_TAG_NONCE, parse_hex("--nonce", *v));
  if (auto v = o.get("--mac-length"))
    p.num(KM_TAG_MAC_LENGTH, parse_u32("--mac-length", *v));
  if (auto v = o.get("--app-id"))
    p.data(KM_TAG_APPLICATION_ID, Bytes(v->begin(), v->end()));
  if (auto v = o.get("--app-data"))
    p.data(KM_TAG_APPLICATION_DATA, Bytes(v->begin(), v->end()));
  return p;
}

// Gives one line of text per parameter. Tags that are mere switches print their name alone, and
// numbers with a word table print the word.
std::string describe(const KmParam &p) {
  switch (p.tag) {
  case KM_TAG_ALGORITHM: return "algorithm = " + name_of(kAlgorithms, p.number());
  case KM_TAG_PURPOSE: return "purpose = " + name_of(kPurposes, p.number());
  case KM_TAG_DIGEST: return "digest = " + name_of(kDigests, p.number());
  case KM_TAG_PADDING: return "padding = " + name_of(kPaddings, p.number());
  case KM_TAG_BLOCK_MODE: return "block-mode = " + name_of(kModes, p.number());
  case KM_TAG_KEY_SIZE: return "key-size = " + std::to_string(p.number());
  case KM_TAG_RSA_PUBLIC_EXPONENT: return "exponent = " + std::to_string(p.number());
  case KM_TAG_MIN_MAC_LENGTH: return "min-mac-length = " + std::to_string(p.number());
  case KM_TAG_CALLER_NONCE: return "caller-nonce";
  case KM_TAG_NO_AUTH_REQUIRED: return "no-auth-required";
  case KM_TAG_ORIGIN: return "origin = " + name_of(kOrigins, p.number());
  case KM_TAG_ROLLBACK_RESISTANT: return "rollback-resistant";
  case KM_TAG_ACTIVE_DATETIME: return "active = " + std::to_string(p.number());
  case KM_TAG_ORIGINATION_EXPIRE_DATETIME: return "origination-expire = " + std::to_string(p.number());
  case KM_TAG_USAGE_EXPIRE_DATETIME: return "usage-expire = " + std::to_string(p.number());
  case KM_TAG_USER_AUTH_TYPE: return "user-auth-type = " + std::to_string(p.number());
  case KM_TAG_USER_SECURE_ID: return "user-secure-id = " + std::to_string(p.number());
  case KM_TAG_BLOB_USAGE_REQUIREMENTS: return "blob-usage = " + std::to_string(p.number());
  default: break;
  }
  char tag[16];
  std::snprintf(tag, sizeof tag, "0x%08x", p.tag);
  // The top four bits of a tag hold its value type, so a tag without a case above can still be
  // printed. 0x70002af8, for instance, has type 7 and is printed as a number. For byte strings and
  // big numbers only the length is shown, since number() does not fit them.
  const uint32_t type = p.tag >> 28;
  if (type == (KM_BYTES >> 28) || type == (KM_BIGNUM >> 28))
    return std::string("tag ") + tag + " = " + std::to_string(p.value.size()) + " bytes";
  return std::string("tag ") + tag + " = " + std::to_string(p.number());
}

// Both headings are printed even when a list is empty, so the output has the same shape for every
// key.
void print_lists(const KmKeyReply &r) {
  std::printf("enforced:\n");
  for (const KmParam &p : r.enforced)
    std::printf("  %s\n", describe(p).c_str());
  std::printf("dates:\n");
  for (const KmParam &p : r.dates)
    std::printf("  %s\n", describe(p).c_str());
}

// ---- the commands -------------------------------------------------------------

// What a command works with: the keymaster, the driver port under it (for the
// gatekeeper), and whether the phone was booted for this command alone.
struct Context {
  // References only: the keymaster client and the port belong to km_command_main or its caller and
  // must outlive the handler.
  NwKeymaster &km;
  DriverPort &port;
  bool standalone;
};

// The option groups are building blocks that handlers combine with join. An option added to a
// group becomes accepted by each command using the group, so its handler must also read it, or the
// user's value would be ignored without a word.
const std::set<std::string> kKeyOptions = {"--keys", "--key"};
const std::set<std::string> kBinding = {"--app-id", "--app-data"};
// Here --uid is the user id put into payment statements. `crypt` accepts an option of the same
// name with another meaning, the gatekeeper's user, and so lists it itself.
const std::set<std::string> kAuthOptions = {"--algorithm", "--size",     "--curve",          "--purpose",
                                            "--digest",    "--padding",  "--block-mode",     "--exponent",
                                            "--min-mac-length", "--user-secure-id", "--auth-type",
                                            "--uid",       "--wechat-common-key"};
// Flags of a new key: the payment scheme's tags among them.
const std::set<std::string> kKeyFlags = {"--caller-nonce", "--wechat", "--wechat-attk", "--wechat-counter",
                                         "--wechat-pay"};
const std::set<std::string> kOpOptions = {"--purpose", "--digest", "--padding", "--block-mode", "--nonce",
                                          "--mac-length"};

// A name present in several groups is kept once, so overlapping groups can be joined freely.
std::set<std::string> join(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> out;
  for (const auto &s : sets)
    out.insert(s.begin(), s.end());
  return out;
}

KeyDirectory keys_of(const Options &o) { return KeyDirectory(o.need("--keys")); }

// The gatekeeper's auth token from --auth-token, or nothing.
Bytes auth_token_of(const Options &o) {
  // Without the option the result is empty, which update_all and finish_params read as "send no
  // token". A file of the wrong length is an error and not an absent token, so a mistaken path is
  // reported before the keymaster is asked.
  const auto file = o.get("--auth-token");
  if (!file)
    return {};
  Bytes token = read_file_bytes(*file);
  if (token.size() != kAuthTokenBytes)
    throw std::runtime_error(*file + ": an auth token is " + std::to_string(kAuthTokenBytes) + " bytes, not " +
                             std::to_string(token.size()));
  return token;
}

// The parameters of finish: the token, if any, rides along.
KmParams finish_params(const Bytes &token) {
  // An empty token adds no tag, so operations on keys without a user finish with an empty
  // parameter list.
  KmParams p;
  if (!token.empty())
    p.data(KM_TAG_AUTH_TOKEN, token);
  return p;
}

// --wechat-common-key NAME: exports are signed by the named key, whose blob
// the new key carries.
void add_common_key(KmParams &p, const Options &o, const KeyDirectory &keys) {
  // The named key is loaded from the same directory as the new one. This happens before generate
  // or import is sent, so a name that cannot be loaded ends the command with no new key made.
  if (auto name = o.get("--wechat-common-key")) {
    p.num(KM_TAG_WECHAT_COMMON_SIGN, 1);
    p.data(KM_TAG_WECHAT_COMMON_KEY_BLOB, keys.load(*name));
  }
}

// A payment key's reply: u32 statement length, the statement, the
// signature; the statement goes to `statement`, the signature to `out`.
void write_statement(const Bytes &reply, const std::string &statement, const std::string &out) {
  // The length is little-endian: the bytes 10 00 00 00 (hexadecimal) give 16. A reply of 84 bytes
  // then splits into 4 of length, 16 of statement and 64 of signature. Replies shorter than the
  // length field skip the reads and use 0.
  const uint32_t n = reply.size() >= 4 ? static_cast<uint32_t>(reply[0]) | reply[1] << 8 | reply[2] << 16 |
                                             static_cast<uint32_t>(reply[3]) << 24
                                       : 0;
  // The size test comes first because size() - 4 is unsigned and would wrap for a shorter reply.
  // Comparing n with what is left, and not 4 + n with the size, also avoids an overflow when n is
  // near the 32-bit limit. An n equal to the rest passes and leaves an empty signature.
  if (reply.size() < 4 || n > reply.size() - 4)
    throw KmRefusal("the reply carries no statement (not a payment key?)");
  write_file_atomic(statement, Bytes(reply.begin() + 4, reply.begin() + 4 + n));
  write_file_atomic(out, Bytes(reply.begin() + 4 + n, reply.end()));
  std::printf("statement written to %s (%u bytes), signature to %s (%zu bytes)\n", statement.c_str(), n, out.c_str(),
              reply.size() - 4 - n);
}

int cmd_generate(Context &ctx, const std::vector<std::string> &words) {
  NwKeymaster &km = ctx.km;
  const Options o(words, join({kKeyOptions, kBinding, kAuthOptions}), kKeyFlags);
  const KeyDirectory keys = keys_of(o);
  const std::string name = o.need("--key");
  keys.path(name); // a bad name is refused before the keymaster is asked
  KmParams params = key_params(o, true);
  add_common_key(params, o, keys);
  // A refusal throws in check, so no blob file is saved for a key that was not made.
  const KmKeyReply r = km.generate(params);
  check(r.result, "generate");
  keys.save(name, r.blob);
  std::printf("key %s generated: %s\n", name.c_str(), keys.path(name).c_str());
  return kOk;
}

int cmd_import(Context &ctx, const std::vector<std::string> &words) {
  NwKeymaster &km = ctx.km;
  const Options o(words, join({kKeyOptions, kBinding, kAuthOptions, {"--format", "--in"}}), kKeyFlags);
  const KeyDirectory keys = keys_of(o);
  const std::string name = o.need("--key");
  // Called for its check of the name alone, before the key material is read or sent.
  keys.path(name);
  const uint32_t format = lookup(kFormats, "key format", o.need("--format"));
  // False turns off the default exponent, so an imported RSA key carries an exponent tag only if
  // --exponent was given.
  KmParams params = key_params(o, false);
  add_common_key(params, o, keys);
  Bytes material = read_file_bytes(o.need("--in"));
  const KmKeyReply r = km.import(params, format, material);
  // Stands before check, which throws on a refusal and would skip this step.
  std::fill(material.begin(), material.end(), 0);
  check(r.result, "import");
  keys.save(name, r.blob);
  std::printf("key %s imported: %s\n", name.c_str(), keys.path(name).c_str());
  return kOk;
}

int cmd_export(Context &ctx, const std::vector<std::string> &words) {
  NwKeymaster &km = ctx.km;
  const Options o(words, join({kKeyOptions, kBinding, {"--out", "--statement"}}), {});
  const std::string out = o.need("--out");
  const KmExportReply r = km.export_key(keys_of(o).load(o.need("--key")), option_bytes(o, "--app-id"),
                                        option_bytes(o, "--app-data"));
  check(r.result, "export");
  // With --statement the reply is split, and --out receives the signature and not the public key.
  // Without it the reply is written whole, as DER.
  if (auto statement = o.get("--statement")) {
    write_statement(r.der, *statement, out);
    return kOk;
  }
  write_file_atomic(out, r.der);
  std::printf("public key written to %s (%zu bytes, DER)\n", out.c_str(), r.der.size());
  return kOk;
}

int cmd_characteristics(Context &ctx, const std::vector<std::string> &words) {
  NwKeymaster &km = ctx.km;
  const Options o(words, join({kKeyOptions, kBinding}), {});
  const KmKeyReply r = km.characteristics(keys_of(o).load(o.need("--key")), option_bytes(o, "--app-id"),
                                          option_bytes(o, "--app-data"));
  check(r.result, "characteristics");
  print_lists(r);
  return kOk;
}

int cmd_delete(Context &ctx, const std::vector<std::string> &words) {
  NwKeymaster &km = ctx.km;
  const Options o(words, kKeyOptions, {});
  const KeyDirectory keys = keys_of(o);
  const std::string name = o.need("--key");
  // The keymaster goes first. If it refuses, check throws and the blob file stays, so the command
  // can be repeated; with the file removed first there would be no blob left to name the key by.
  check(km.remove(keys.load(name)), "delete");
  keys.remove(name);
  std::printf("key %s deleted\n", name.c_str());
  return kOk;
}

uint32_t purpose_of(const Options &o) { return lookup(kPurposes, "purpose", o.need("--purpose")); }

// Reports a nonce the keymaster chose: the caller needs it to decrypt.
void report_nonce(const Options &o, const Bytes &nonce) {
  // Nothing is reported when begin returned no nonce or when the caller supplied one and so
  // already has it. Otherwise the nonce goes to the file or to standard output, never to both.
  if (nonce.empty() || o.get("--nonce"))
    return;
  if (auto path = o.get("--nonce-out"))
    write_file_atomic(*path, nonce);
  else
    std::printf("nonce %s\n", hex(nonce).c_str());
}

// Feeds `input` through update in pieces; associated data and the auth token
// ride on the first (the keymaster checks the token once, at the first
// update or finish).
Bytes update_all(NwKeymaster &km, uint64_t handle, const Bytes &input, const Bytes &aad, const Bytes &token) {
  // Returns the output of all updates joined in order; the caller appends what finish returns. An
  // input of 150000 bytes goes down as 65536, 65536 and 18928.
  Bytes out;
  size_t at = 0;
  bool first = true;
  // `first` forces one round even for empty input, so that associated data or a token still
  // reaches the keymaster when there is no message.
  while (first || at < input.size()) {
    const size_t n = std::min(kChunk, input.size() - at);
    KmParams p;
    if (first && !aad.empty())
      p.data(KM_TAG_ASSOCIATED_DATA, aad);
    if (first && !token.empty())
      p.data(KM_TAG_AUTH_TOKEN, token);
    // Can hold only in the first round: later rounds run only while input is left, so n is then
    // above 0.
    if (n == 0 && p.count() == 0)
      break; // nothing to say: finish alone does it
    const KmOpReply r = km.update(handle, p, Bytes(input.begin() + static_cast<std::ptrdiff_t>(at),
                                                    input.begin() + static_cast<std::ptrdiff_t>(at + n)));
    if (r.result != 0) {
      // `km update` and `km finish` call this without with_operation around it, so the operation
      // is ended here before check throws.
      km.abort(handle);
      check(r.result, "update");
    }
    out.insert(out.end(), r.output.begin(), r.output.end());
    at += n;
    // From here on the parameters stay empty: the associated data and the token are sent once, not
    // with each piece.
    first = false;
  }
  return out;
}

// The gatekeeper inputs of a key bound to a user: with them, crypt asks the
// gatekeeper for an auth token whose challenge is the operation it began.
struct GatekeeperProof {
  uint32_t uid = 0;
  std::string password;
  std::vector<uint8_t> handle;
};

// All three options or none. Nothing at all means the key needs no token, while a partial set is a
// mistake in the command line and is refused before any operation has begun.
std::optional<GatekeeperProof> proof_of(const Options &o) {
  const auto uid = o.get("--uid"), password = o.get("--password"), handle = o.get("--handle");
  if (!uid && !password && !handle)
    return std::nullopt;
  if (!uid || !password || !handle)
    throw UsageError("--uid, --password and --handle go together");
  GatekeeperProof p;
  p.uid = parse_u32("--uid", *uid);
  p.password = *password;
  // In `crypt`, --handle is a file with the gatekeeper's password handle. In the step commands the
  // same option is the number of an operation.
  p.handle = read_file_bytes(*handle);
  return p;
}

// The auth token for operation `handle`, from the gatekeeper.
Bytes token_for(DriverPort &port, const GatekeeperProof &p, uint64_t handle) {
  NwClient gk(port);
  // The operation's handle is passed as the challenge, which ties the token to this one operation;
  // a token fetched for an earlier handle carries another challenge.
  const GkVerifyResult r = gk.gk_verify(p.uid, handle, p.handle, p.password);
  // The tests go from the outside in: not sent, sent but not returned, throttled, then any other
  // error. r.error is consulted only once a delivered answer is known to exist. Each failure
  // throws inside with_operation, so the waiting operation is aborted.
  if (!r.refused.empty())
    throw KmRefusal("gatekeeper verify not sent: " + r.refused);
  if (!r.delivered)
    throw KmRefusal("gatekeeper verify: the request did not come back");
  if (r.error == kGkRetry)
    throw KmRefusal("gatekeeper verify: throttled, retry in " + std::to_string(r.retry_timeout_ms) + " ms");
  if (r.error != kGkOk)
    throw KmRefusal("gatekeeper verify: the password does not match (error " + std::to_string(r.error) + ")");
  return r.token;
}

// Runs `body` for an operation that this command began; on any failure the
// operation is aborted before the failure is reported, so no slot is left
// taken.
template <typename Body> void with_operation(NwKeymaster &km, uint64_t handle, Body body) {
  try {
    body();
  } catch (...) {
    // The abort's result is ignored so that the rethrown first failure is the one the user sees.
    // After a failed update the abort has already been made once by update_all.
    km.abort(handle);
    throw;
  }
}

int cmd_crypt(Context &ctx, const std::vector<std::string> &words) {
  const Options o(words,
                  join({kKeyOptions, kBinding, kOpOptions,
                        {"--in", "--out", "--signature", "--aad", "--nonce-out", "--uid", "--password", "--handle",
                         "--statement"}}),
                  {});
  NwKeymaster &km = ctx.km;
  // Options and input files are read from here down to begin, so a missing option or an unreadable
  // file ends the command while no operation exists yet.
  const uint32_t purpose = purpose_of(o);
  const KmParams params = op_params(o);
  const Bytes blob = keys_of(o).load(o.need("--key"));
  const Bytes input = read_file_bytes(o.need("--in"));
  const Bytes aad = o.get("--aad") ? read_file_bytes(*o.get("--aad")) : Bytes{};
  const std::optional<GatekeeperProof> proof = proof_of(o);
  Bytes signature;
  std::optional<std::string> out;
  // `out` stays empty for verify, and the code after the operation uses that to tell verification
  // from the purposes that write a result.
  if (purpose == KM_PURPOSE_VERIFY) {
    signature = read_file_bytes(o.need("--signature"));
    if (o.get("--out"))
      throw UsageError("verify writes no output; --out is not taken");
  } else {
    out = o.need("--out");
  }
  const KmOpReply b = km.begin(purpose, blob, params);
  check(b.result, "begin");
  Bytes output;
  // begin has succeeded and a handle exists, so everything up to finish runs under with_operation.
  // The token can be fetched only in here, because its challenge is the handle.
  with_operation(km, b.handle, [&] {
    report_nonce(o, b.output);
    const Bytes token = proof ? token_for(ctx.port, *proof, b.handle) : Bytes{};
    // The token is handed to both the updates and finish, so it also reaches the keymaster when
    // the input is empty.
    output = update_all(km, b.handle, input, aad, token);
    const KmOpReply f = km.finish(b.handle, finish_params(token), signature);
    // A signature that does not match gets a plain message instead of the error's name. It still
    // leaves as a refusal, so the exit code is 1 and a script can rely on 0 meaning verified.
    if (purpose == KM_PURPOSE_VERIFY && f.result == KM_ERROR_VERIFICATION_FAILED)
      throw KmRefusal("the signature does not verify");
    check(f.result, "finish");
    output.insert(output.end(), f.output.begin(), f.output.end());
  });
  // Files are written only after finish was accepted. For GCM decryption this means that plaintext
  // whose tag did not match is dropped with the exception and never reaches --out.
  if (out && o.get("--statement")) {
    write_statement(output, *o.get("--statement"), *out);
  } else if (out) {
    write_file_atomic(*out, output);
    std::printf("%zu bytes written to %s\n", output.size(), out->c_str());
  } else {
    std::printf("signature verified\n");
  }
  return kOk;
}

// Accepts the form `km begin` prints, such as 0x0000000000000010 for 16, because parse_number
// follows the prefix. The same digits without 0x would be read in another base.
uint64_t handle_of(const Options &o) { return parse_number("--handle", o.need("--handle")); }

// An operation handle lives as long as the phone that made it: the step-by-
// step commands need a phone that stays up between them.
void need_running_phone(const Context &ctx, const char *command) {
  // The step commands call this after parsing their options and before their first request, so a
  // mistyped option is still reported as a usage error when no phone is running.
  if (ctx.standalone)
    throw KmRefusal(std::string(command) +
                    " needs a running phone: an operation handle dies with the phone that made it, and no "
                    "`tee-sim run` is up on this data directory (start one, or use `km crypt`)");
}

int cmd_begin(Context &ctx, const std::vector<std::string> &words) {
  const Options o(words, join({kKeyOptions, kBinding, kOpOptions, {"--nonce-out"}}), {});
  need_running_phone(ctx, "km begin");
  const uint32_t purpose = purpose_of(o);
  const KmParams params = op_params(o);
  const Bytes blob = keys_of(o).load(o.need("--key"));
  const KmOpReply b = ctx.km.begin(purpose, blob, params);
  check(b.result, "begin");
  // Guards only the report of the nonce. If --nonce-out cannot be written, the handle below is
  // never printed and nobody could end the operation, so it is aborted. On success the operation
  // stays open for the next command.
  with_operation(ctx.km, b.handle, [&] { report_nonce(o, b.output); });
  std::printf("handle 0x%016llx\n", static_cast<unsigned long long>(b.handle));
  return kOk;
}

int cmd_update(Context &ctx, const std::vector<std::string> &words) {
  const Options o(words, {"--handle", "--in", "--out", "--aad", "--auth-token"}, {});
  need_running_phone(ctx, "km update");
  const uint64_t handle = handle_of(o);
  // Fetched before anything is sent: a missing --out found after the update would leave the
  // operation advanced and its output lost.
  const std::string out = o.need("--out");
  const Bytes input = read_file_bytes(o.need("--in"));
  const Bytes aad = o.get("--aad") ? read_file_bytes(*o.get("--aad")) : Bytes{};
  // The token file is read while the arguments are evaluated, so a token of the wrong length is
  // refused before the first piece goes down.
  const Bytes output = update_all(ctx.km, handle, input, aad, auth_token_of(o));
  write_file_atomic(out, output);
  std::printf("%zu bytes written to %s\n", output.size(), out.c_str());
  return kOk;
}

int cmd_finish(Context &ctx, const std::vector<std::string> &words) {
  const Options o(words, {"--handle", "--in", "--out", "--signature", "--auth-token", "--statement"}, {});
  need_running_phone(ctx, "km finish");
  NwKeymaster &km = ctx.km;
  const uint64_t handle = handle_of(o);
  const Bytes input = o.get("--in") ? read_file_bytes(*o.get("--in")) : Bytes{};
  const Bytes token = auth_token_of(o);
  Bytes output;
  // Without input no update is sent and the token reaches the keymaster through finish_params
  // alone. With input the token rides on the first update and again on finish.
  if (!input.empty())
    output = update_all(km, handle, input, {}, token);
  const Bytes signature = o.get("--signature") ? read_file_bytes(*o.get("--signature")) : Bytes{};
  const KmOpReply f = km.finish(handle, finish_params(token), signature);
  check(f.result, "finish");
  // The last piece of output follows what the updates returned, so the file holds the result in
  // stream order.
  output.insert(output.end(), f.output.begin(), f.output.end());
  if (o.get("--statement")) {
    write_statement(output, *o.get("--statement"), o.need("--out"));
  } else if (auto out = o.get("--out")) {
    write_file_atomic(*out, output);
    std::printf("%zu bytes written to %s\n", output.size(), out->c_str());
  } else {
    std::printf("finished\n");
  }
  return kOk;
}

int cmd_abort(Context &ctx, const std::vector<std::string> &words) {
  const Options o(words, {"--handle"}, {});
  need_running_phone(ctx, "km abort");
  const uint64_t handle = handle_of(o);
  // The answer is checked here, unlike in with_operation, because ending the operation is all the
  // user asked for.
  check(ctx.km.abort(handle), "abort");
  std::printf("operation 0x%016llx aborted\n", static_cast<unsigned long long>(handle));
  return kOk;
}

// `synopsis` is printed on its own in the list of km_help and after `usage: ` in command_help. It
// carries no final newline, since both places add one; `details` must end with its own.
struct Help {
  const char *synopsis;
  const char *details;
};

const char *const kKeyHelp =
    "  --keys DIR           the directory of key blob files (it must exist)\n"
    "  --key NAME           the key's file in DIR (letters, digits, '-', '_', '.')\n";
// Shared by generate and import. The words listed here repeat the name tables by hand, so a new
// table row needs a change in this text as well.
const char *const kAuthFlags =
    "  --algorithm A        rsa, ec, aes or hmac\n"
    "  --purpose LIST       encrypt, decrypt, sign, verify (comma-separated)\n"
    "  --size BITS          RSA 512-4096 (multiple of 8), AES 128/192/256, HMAC 64-512\n"
    "  --curve C            EC: p-224, p-256, p-384 or p-521 (instead of --size)\n"
    "  --digest LIST        none, md5, sha1, sha224, sha256, sha384, sha512\n"
    "  --padding LIST       none, oaep, pss, pkcs1-encrypt, pkcs1-sign, pkcs7\n"
    "  --block-mode LIST    ecb, cbc, ctr, gcm\n"
    "  --exponent N         RSA public exponent (odd; default 65537 when generating)\n"
    "  --min-mac-length B   GCM 96-128, HMAC 64 up to the digest's length (multiples of 8)\n"
    "  --caller-nonce       the caller may give the IV or nonce at begin\n"
    "  --app-id S           binds the key to this application id (needed at every use)\n"
    "  --app-data S         binds the key to this application data (needed at every use)\n"
    "  --user-secure-id N   with --auth-type: the key needs the user's auth token (the id is the\n"
    "                       secure user id in the gatekeeper's password handle; a list is allowed)\n"
    "  --auth-type T        the authenticator whose tokens unlock the key: password or fingerprint\n"
    "  --wechat, --wechat-attk, --wechat-counter, --wechat-pay   payment keys (tags 0x70002af8/9/c/d):\n"
    "                       exports and signatures come as signed statements\n"
    "  --uid N              payment keys: the user id the statements carry\n"
    "  --wechat-common-key NAME   payment keys: exports are signed by the named key, whose blob the\n"
    "                       new key carries\n";
const char *const kOpFlags =
    "  --purpose P          encrypt, decrypt, sign or verify\n"
    "  --digest D           RSA and EC signing, OAEP and HMAC: the digest (one of those of the key)\n"
    "  --padding P          RSA: pkcs1-sign, pss, pkcs1-encrypt, oaep or none; AES ECB/CBC: pkcs7 or none\n"
    "  --block-mode M       AES: ecb, cbc, ctr or gcm\n"
    "  --nonce HEX          AES: the IV (CBC, CTR: 16 bytes) or nonce (GCM: 12 bytes); needed to decrypt,\n"
    "                       refused when encrypting with a key made without --caller-nonce\n"
    "  --nonce-out FILE     AES: where the nonce the keymaster chose goes (else it is printed as hex)\n"
    "  --mac-length BITS    GCM tag or HMAC length (multiple of 8, not below the key's minimum)\n"
    "  --app-id S, --app-data S   the key's binding, when it has one\n";
const char *const kCrypto =
    "  RSA OAEP masks with MGF1 over SHA-1 (whatever --digest says); PSS salts are as long as the\n"
    "  digest. AES GCM: encryption writes the ciphertext followed by the tag (--mac-length bits);\n"
    "  decryption takes them in that order and fails when the tag does not match.\n";

// Holds the same command words as commands(). A word found only there would run but print an empty
// help, and one found only here would be listed but refused as unknown. Being a sorted map, it
// lists the commands alphabetically.
const std::map<std::string, Help> &helps() {
  static const std::map<std::string, Help> table = {
      {"generate",
       {"tee-sim km generate --keys DIR --key NAME --algorithm A --purpose LIST [key options]",
        "  Makes a key in the secure world and keeps its sealed blob in DIR/NAME.\n"}},
      {"import",
       {"tee-sim km import --keys DIR --key NAME --algorithm A --purpose LIST --format F --in FILE [key options]",
        "  Seals a given key: --format pkcs8 (RSA, EC: a DER PKCS#8 private key) or raw (AES, HMAC bytes);\n"
        "  --in FILE holds it.\n"}},
      {"export",
       {"tee-sim km export --keys DIR --key NAME --out FILE [--statement FILE] [--app-id S] [--app-data S]",
        "  Writes an RSA or EC key's public key as a DER SubjectPublicKeyInfo\n"
        "  (`openssl pkey -pubin -inform DER -in FILE` reads it). A payment key's export is a signed\n"
        "  statement: --statement FILE gets the statement, --out the signature.\n"}},
      {"characteristics",
       {"tee-sim km characteristics --keys DIR --key NAME [--app-id S] [--app-data S]",
        "  Prints the key's enforced authorisations and dates.\n"}},
      {"crypt",
       {"tee-sim km crypt --keys DIR --key NAME --purpose P --in FILE [--out FILE | --signature FILE]\n"
        "                  [operation options] [--aad FILE] [--uid N --password P --handle FILE]",
        "  One whole operation: begin, update in pieces, finish. Sign, encrypt and decrypt write --out;\n"
        "  verify reads --signature and exits 0 when it verifies. --aad FILE: GCM associated data.\n"
        "  A key bound to a user: give --uid, --password and --handle (the gatekeeper's password\n"
        "  handle); crypt has the gatekeeper verify the password with this operation's handle as the\n"
        "  challenge and passes the auth token on. Any failure aborts the operation.\n"
        "  A payment key's signature comes with its statement: --statement FILE gets the statement.\n"}},
      {"begin",
       {"tee-sim km begin --keys DIR --key NAME --purpose P [operation options]",
        "  Starts an operation and prints its handle; needs a running phone (`tee-sim run`), since a\n"
        "  handle dies with the phone that made it. With all 16 operation slots taken, the least\n"
        "  recently used operation is ended and its handle is refused from then on.\n"}},
      {"update",
       {"tee-sim km update --handle H --in FILE --out FILE [--aad FILE] [--auth-token FILE]",
        "  Feeds FILE to the operation; --auth-token: the 69-byte token of\n"
        "  `gk verify --challenge H --token FILE` for a key bound to a user. Needs a running phone.\n"}},
      {"finish",
       {"tee-sim km finish --handle H [--in FILE] [--signature FILE] [--out FILE] [--auth-token FILE]\n"
        "                   [--statement FILE]",
        "  Ends the operation (verify: --signature). Needs a running phone.\n"}},
      {"abort",
       {"tee-sim km abort --handle H", "  Ends the operation without a result. Needs a running phone.\n"}},
      {"delete",
       {"tee-sim km delete --keys DIR --key NAME", "  Deletes the key's stored parts and its blob file.\n"}},
  };
  return table;
}

// Puts the text together from shared parts according to the command's kind. An unknown word gives
// an empty string and no error.
std::string command_help(const std::string &cmd) {
  const auto it = helps().find(cmd);
  if (it == helps().end())
    return {};
  std::string text = std::string("usage: ") + it->second.synopsis + "\n" + it->second.details;
  // Written as an exclusion: these three work on an operation's handle and take no --keys or
  // --key. A new command gets the key options' text unless it is added here.
  const bool key_cmd = cmd != "update" && cmd != "finish" && cmd != "abort";
  if (key_cmd)
    text += kKeyHelp;
  if (cmd == "generate" || cmd == "import")
    text += kAuthFlags;
  if (cmd == "crypt" || cmd == "begin")
    text += std::string(kOpFlags) + kCrypto;
  return text;
}

void usage() {
  std::fprintf(stderr, "%s", km_help("").c_str());
}

using Handler = int (*)(Context &, const std::vector<std::string> &);

// Each handler has the same signature, so adding a command means one row here and one in helps().
// The table is built at the first call and stays for the life of the program.
const std::map<std::string, Handler> &commands() {
  static const std::map<std::string, Handler> table = {
      {"generate", cmd_generate}, {"import", cmd_import}, {"export", cmd_export},
      {"characteristics", cmd_characteristics}, {"begin", cmd_begin}, {"update", cmd_update},
      {"finish", cmd_finish}, {"abort", cmd_abort}, {"crypt", cmd_crypt}, {"delete", cmd_delete}};
  return table;
}

} // namespace

// Lets a caller ask whether a word is handled here before it calls km_command_main.
bool is_km_command(const std::string &word) { return commands().count(word) != 0; }

std::string km_help(const std::string &cmd) {
  if (!cmd.empty())
    return command_help(cmd);
  std::string text = "The keymaster from the normal world (driver 101). Key blobs are files in --keys DIR.\n"
                     "Exit codes: 0 done, 1 refused (the keymaster's error is printed by name), 2 usage.\n"
                     "`tee-sim km COMMAND --help` lists a command's options.\n\n";
  for (const auto &[name, help] : helps())
    text += std::string("  ") + help.synopsis + "\n";
  // `hmac-key` and `send` appear in this text but not in commands(): is_km_command is false for
  // them, and km_command_main would call them unknown.
  text += "  tee-sim km hmac-key | tee-sim km send --command N   (raw commands; 29-31 are refused)\n";
  return text;
}

// argv starts at the command word and not at a program name, so argv[0] is `generate` or the like
// and argc of 0 means no command was given. `standalone` tells the handlers that the phone behind
// the port ends with this command.
int km_command_main(DriverPort &port, int argc, char **argv, bool standalone) {
  if (argc < 1) {
    usage();
    return kUsage;
  }
  const std::string cmd = argv[0];
  const std::vector<std::string> words(argv + 1, argv + argc);
  const auto it = commands().find(cmd);
  if (it == commands().end()) {
    std::fprintf(stderr, "tee-sim km: unknown command '%s'\n", cmd.c_str());
    usage();
    return kUsage;
  }
  // Looked for anywhere among the words and before Options sees them, so help is printed even when
  // the rest of the line is incomplete or wrong, and without a client being opened on the port.
  if (std::find(words.begin(), words.end(), "--help") != words.end()) {
    std::printf("%s", command_help(cmd).c_str());
    return kOk;
  }
  try {
    // Built inside the try block so that a failure while opening the client is reported like any
    // other, with exit code 1.
    NwKeymaster km(port);
    Context ctx{km, port, standalone};
    return it->second(ctx, words);
  } catch (const UsageError &e) {
    // This handler has to come first: UsageError is itself a std::exception, and in the other
    // order each usage mistake would exit 1 without the help text.
    std::fprintf(stderr, "tee-sim km %s: %s\n%s", cmd.c_str(), e.what(), command_help(cmd).c_str());
    return kUsage;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee-sim km %s: %s\n", cmd.c_str(), e.what());
    return kRefused;
  }
}

// For a caller that already holds a booted phone in this process. Passing false for `standalone`
// allows begin, update, finish and abort, since a handle from one call is still known in the next.
int km_command_main(PhoneBoot &phone, int argc, char **argv) {
  // The caller keeps this phone up across commands.
  LocalDriverPort port(phone.normal_world());
  return km_command_main(port, argc, argv, false);
}

} // namespace teesim
