/*
 * Turns the words of a `tee-sim fp` command into fingerprint requests and prints the replies as
 * text. The verb table drives both parsing and help. parse_fp_command() checks the words without
 * talking to the phone and keeps them; run_fp_command() splits them again and dispatches by verb,
 * so it relies on a command that has passed the parser. A plain command builds a request, sends
 * and prints it through exchange(), and gets its exit code from outcome(). The finger commands
 * also drive the sensor port, and exceptions end in run_fp_command() as exit code 1.
 */
#include "fp_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "driver_port.h"
#include "fp_frr_far.h"
#include "hex_text.h"
#include "nw_fingerprint.h"
#include "nw_fingerprint_flows.h"
#include "nw_keymaster.h"
#include "number_text.h"
#include "phone_sensor.h"
#include "sensor_port.h"

namespace teesim {

namespace {

using fp::Cmd;
using fp::Reply;
using fp::Request;

// Values of the screen word in AUTHENTICATE. Leaving out --screen sends the unknown value, which
// is distinct from off.
constexpr uint32_t kScreenOn = 1, kScreenOff = 0, kScreenUnknown = 0xFFFFFFFF;
constexpr size_t kTokenBytes = 69;
constexpr size_t kShareCheckBytes = 1024;
// User commands carry the shared-memory check's pattern and the six bytes
// after it that must not carry it.
constexpr size_t kUserPayload = kShareCheckBytes + 6;
// Queries carry as many bytes as the longest answer (the identify record).
constexpr uint32_t kQueryLength = 134;
// A sensor wait the client asks for when none is given.
constexpr uint32_t kDefaultWaitMs = 1000;

// One row per command, printed by fp_help() in table order. `required` has to be a subset of
// `options`, because split() refuses a name that is missing from `options` before it looks at
// `required`.
struct Verb {
  const char *name;
  std::set<std::string> options; // each takes a value
  std::set<std::string> required;
  unsigned positional = 0;        // words after the verb (screen on|off)
  const char *help;
};

// A new row is enough for parsing and help, but the verb also needs a branch in run_fp_command(),
// or it ends as a usage error. A numeric option needs an entry in the limits of check_values()
// too, since options without one are accepted as free text.
const Verb kVerbs[] = {
    {"query", {"--class", "--id"}, {"--class", "--id"}, 0,
     "usage: tee-sim fp query --class C --id N\n"
     "  One of the application's queries (class 1: 132 last identified finger, 133 authenticator\n"
     "  version; class 2: 130 finger list, 150 identify record with the version text and model name).\n"},
    {"user", {"--command"}, {"--command"}, 0,
     "usage: tee-sim fp user --command 100..104\n"
     "  A user command: 101 last identified finger, 102 authenticator version, 103 finger list,\n"
     "  104 the shared-memory check (1024 bytes of 0xAA out, 0x55 back).\n"},
    {"init", {}, {}, 0,
     "usage: tee-sim fp init\n"
     "  DETECT_SENSOR, INIT and INIT_FINISHED in turn, stopping at the first failure. INIT sends the\n"
     "  OTP copy kept in DIR/nw/fp_hal_otp and keeps the one it returns there (mode 0600).\n"},
    {"pre-enroll", {}, {}, 0, "usage: tee-sim fp pre-enroll\n  Prints the enrolment challenge.\n"},
    {"enroll", {"--group", "--token", "--version"}, {"--group", "--token"}, 0,
     "usage: tee-sim fp enroll --group G --token FILE [--version V]\n"
     "  Enrols into group G under the 69-byte auth token in FILE (from tee-sim gk verify --challenge\n"
     "  <the pre-enroll challenge> --token FILE); --version is the token version expected (default 0).\n"},
    {"authenticate", {"--group", "--operation-id", "--screen"}, {"--group", "--operation-id"}, 0,
     "usage: tee-sim fp authenticate --group G --operation-id N [--screen on|off|unknown]\n"
     "  Starts an authentication of group G for operation N (default screen state unknown).\n"},
    {"save", {"--group", "--finger"}, {"--group", "--finger"}, 0,
     "usage: tee-sim fp save --group G --finger F\n  Stores the enrolled finger F of group G.\n"},
    {"remove", {"--group", "--finger"}, {"--group"}, 0,
     "usage: tee-sim fp remove --group G [--finger F]\n"
     "  Removes finger F of group G (every finger without --finger); prints what was removed.\n"},
    {"set-group", {"--group"}, {"--group"}, 0,
     "usage: tee-sim fp set-group --group G\n  Makes G the active group.\n"},
    {"enumerate", {}, {}, 0, "usage: tee-sim fp enumerate\n  Lists the active group's fingers.\n"},
    {"auth-id", {}, {}, 0, "usage: tee-sim fp auth-id\n  Prints the authenticator id.\n"},
    {"cancel", {}, {}, 0, "usage: tee-sim fp cancel\n  Cancels the current operation; prints it.\n"},
    {"post-enroll", {}, {}, 0, "usage: tee-sim fp post-enroll\n  Ends the enrolment challenge.\n"},
    {"screen", {}, {}, 1, "usage: tee-sim fp screen on|off\n  Tells the application the screen went on or off.\n"},
    {"esd-check", {}, {}, 0,
     "usage: tee-sim fp esd-check\n  Runs an ESD check; prints the reset flag and the re-initialisation requests.\n"},
    {"send", {"--category", "--command", "--class", "--id", "--payload", "--length", "--out"},
     {"--category", "--command"}, 0,
     "usage: tee-sim fp send --category C --command N [--class C --id N] [--payload FILE] [--length L]\n"
     "                      [--out FILE]\n"
     "  Any request: command id N, 12 zero bytes, then FILE's bytes as the payload; --length sets the\n"
     "  data length (header word 3), padding with zeros or cutting; --out writes the reply's data.\n"},
    {"touch", {"--finger", "--impression"}, {"--finger"}, 0,
     "usage: tee-sim fp touch --finger SEED [--impression SEED]\n"
     "  Puts finger SEED on the running phone's sensor (impression default 0); prints the\n"
     "  interrupt line a moment later. Needs a running phone (tee-sim run).\n"},
    {"lift", {}, {}, 0, "usage: tee-sim fp lift\n  Lifts the finger off the running phone's sensor.\n"},
    {"irq", {"--wait"}, {}, 0,
     "usage: tee-sim fp irq [--wait MS]\n"
     "  The interrupt loop: waits up to MS (default 1000) for the sensor's interrupt line, then answers\n"
     "  each interrupt with the IRQ command while the line is up, printing every reply. Exit 0 when the\n"
     "  line is low again, 1 when a command failed or no interrupt came. Needs a running phone.\n"},
    {"enroll-finger", {"--uid", "--password", "--handle", "--group", "--finger", "--impressions", "--wait"},
     {"--uid", "--password", "--handle", "--group", "--finger"}, 0,
     "usage: tee-sim fp enroll-finger --uid U --password P --handle FILE --group G --finger SEED\n"
     "                               [--impressions N] [--wait MS]\n"
     "  Enrols synthetic finger SEED into group G: PRE_ENROLL, the gatekeeper's token for its challenge\n"
     "  (user U's password P against the handle in FILE, from tee-sim gk enroll), ENROLL, then for each\n"
     "  impression (seeds 100*SEED + 1, + 2, ...) touch, the interrupts answered until the image is handled, lift, until\n"
     "  the finger-up is handled; until remaining is 0, then SAVE. Prints every interrupt's reply, the\n"
     "  finger id and the time of each touch. --impressions: the most touches placed (default 16);\n"
     "  --wait: how long each interrupt is awaited (default 5000 ms). A failure after ENROLL sends CANCEL.\n"
     "  Needs a running phone (tee-sim run).\n"},
    {"identify", {"--group", "--finger", "--impression", "--operation-id", "--token", "--wait"},
     {"--group", "--finger"}, 0,
     "usage: tee-sim fp identify --group G --finger SEED [--impression SEED] [--operation-id N] [--token FILE]\n"
     "                          [--wait MS]\n"
     "  AUTHENTICATE group G for operation N (default 0), touch with impression SEED (default 0) of finger\n"
     "  SEED, the interrupts answered until a match or a refusal, lift. A match prints the finger and the\n"
     "  69-byte auth token and writes it to FILE (mode 0600). Exit 0 on a match, 1 on a refusal.\n"
     "  Needs a running phone (tee-sim run).\n"},
    {"frr-far", {"--dataset", "--safe-class", "--enroll-impressions"}, {"--dataset"}, 0,
     "usage: tee-sim fp frr-far --dataset DIR [--safe-class N ...] [--enroll-impressions K]\n"
     "  The application's FRR/FAR harness over a set written by fpgen-tool dataset for the phone's chip\n"
     "  type (a phone booted with --engineering). Per safe class (each --safe-class 0-4 given; default\n"
     "  all five) and finger: TEST_FRR_FAR_INIT, the base frame until calibrated, the finger's first K\n"
     "  impressions enrolled (default 8), then its other impressions (genuine) and every other\n"
     "  finger's (impostor) authenticated. Prints FRR, FAR with its 95 % upper bound, the harness's\n"
     "  mean timings and the strictest class meeting at most 1 false accept in 50000.\n"},
};

// The result points into the static table, so it stays valid for the whole run; null means an
// unknown verb.
const Verb *find_verb(const std::string &name) {
  for (const Verb &v : kVerbs)
    if (name == v.name)
      return &v;
  return nullptr;
}

bool parse_number(const std::string &s, uint64_t max, uint64_t &out) { return parse_u64(s, max, out); }

// The options of a parsed command (checked by parse_fp_command).
struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;

  bool has(const std::string &name) const { return values.count(name) != 0; }
  // Gives the fallback when the option is absent. The parse result is not looked at because
  // check_values() has already refused text that is no number.
  uint64_t number(const std::string &name, uint64_t fallback = 0) const {
    uint64_t v = fallback;
    if (auto it = values.find(name); it != values.end())
      parse_number(it->second, UINT64_MAX, v);
    return v;
  }
  // The cast loses nothing for the options read this way, as check_values() has bounded them.
  // --finger is limited to 32 bits only where it is an id; the commands that take it as a seed
  // read it with number().
  uint32_t u32(const std::string &name, uint32_t fallback = 0) const {
    return static_cast<uint32_t>(number(name, fallback));
  }
  // Throws std::out_of_range for an absent option, so call it only for a required option or after
  // has().
  const std::string &text(const std::string &name) const { return values.at(name); }
};

// Sorts the words into option values and positional words, then compares both with the verb's row.
// On false `error` holds the reason and `out` may be partly filled.
bool split(const Verb &verb, const std::vector<std::string> &words, Options &out, std::string &error) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &w = words[i];
    if (w.rfind("--", 0) == 0) {
      if (verb.options.count(w) == 0) {
        error = "fp " + std::string(verb.name) + ": unknown option " + w;
        return false;
      }
      if (i + 1 >= words.size()) {
        error = "fp " + std::string(verb.name) + ": " + w + " needs a value";
        return false;
      }
      // The next word is the value whatever it looks like, even when it begins with dashes. A
      // repeated option keeps its last value here.
      out.values[w] = words[++i];
    } else {
      out.positional.push_back(w);
    }
  }
  // This is an equality test, so it catches both a stray word, of which the last is quoted, and a
  // missing one.
  if (out.positional.size() != verb.positional) {
    error = "fp " + std::string(verb.name) + ": unexpected word '" +
            (out.positional.empty() ? std::string() : out.positional.back()) + "'";
    // Nothing can be quoted when the word is missing, so the message is replaced. The wording fits
    // because `screen` is the only verb with a positional word.
    if (verb.positional > 0 && out.positional.empty())
      error = "fp " + std::string(verb.name) + ": on or off is missing";
    return false;
  }
  for (const std::string &r : verb.required)
    if (!out.has(r)) {
      error = "fp " + std::string(verb.name) + ": " + r + " is required";
      return false;
    }
  return true;
}

// Checks ranges and combinations after split() has accepted the shape of the command. It depends
// on that order: for `screen`, positional[0] exists only because split() has counted the words.
bool check_values(const Verb &verb, const Options &o, std::string &error) {
  static const std::map<std::string, uint64_t> limits = {
      {"--class", UINT32_MAX},    {"--id", UINT32_MAX},       {"--command", UINT32_MAX},
      {"--category", UINT32_MAX}, {"--group", UINT32_MAX},    {"--finger", UINT64_MAX},
      {"--version", 255},         {"--operation-id", UINT64_MAX}, {"--length", fp::kMaxData},
      {"--impression", UINT64_MAX}, {"--uid", UINT32_MAX},     {"--impressions", 64},
      {"--wait", PhoneSensor::kMaxWaitMs}};
  const std::string name = verb.name;
  for (const auto &[option, value] : o.values) {
    auto lim = limits.find(option);
    uint64_t v = 0;
    // A finger id is a u32 in every command but touch (where it is a seed).
    const bool seed = name == "touch" || name == "enroll-finger" || name == "identify";
    // --finger has a 64-bit entry that is narrowed for commands taking an id: 4294967296 passes
    // for touch but fails for save. Text options such as --token have no entry; they get 0 here
    // and skip the parse below.
    const uint64_t max = option == "--finger" && !seed ? UINT32_MAX : lim == limits.end() ? 0 : lim->second;
    if (lim != limits.end() && !parse_number(value, max, v)) {
      error = "fp " + name + ": " + option + " '" + value + "' is not a number up to " + std::to_string(max);
      return false;
    }
  }
  // The limits table holds upper bounds only, so zero has to be refused separately. Without the
  // option the default applies and nothing is checked.
  if (name == "enroll-finger" && o.has("--impressions") && o.number("--impressions") == 0) {
    error = "fp enroll-finger: --impressions must be 1..64";
    return false;
  }
  if (name == "user") {
    const uint64_t c = o.number("--command");
    if (c < 100 || c > 104) {
      error = "fp user: --command must be 100..104";
      return false;
    }
  }
  if (name == "authenticate" && o.has("--screen")) {
    const std::string &s = o.text("--screen");
    if (s != "on" && s != "off" && s != "unknown") {
      error = "fp authenticate: --screen must be on, off or unknown";
      return false;
    }
  }
  if (name == "screen" && o.positional[0] != "on" && o.positional[0] != "off") {
    error = "fp screen: on or off, not '" + o.positional[0] + "'";
    return false;
  }
  // The values differ when exactly one of the two was given. Giving neither is accepted, and
  // run_send() then puts 0 in both header words.
  if (name == "send" && o.has("--class") != o.has("--id")) {
    error = "fp send: --class and --id go together";
    return false;
  }
  return true;
}

// ---- output -----------------------------------------------------------------

void say(const std::string &line) { std::printf("%s\n", line.c_str()); }

// A NUL-ended text at data byte `offset`, at most n bytes.
std::string text_at(const Reply &r, size_t offset, size_t n) {
  const auto b = r.data_bytes(offset, n);
  std::string s;
  for (uint8_t c : b) {
    if (c == 0)
      break;
    // Bytes outside printable ASCII become question marks, which keeps control characters in a
    // reply off the terminal.
    s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return s;
}

std::string u64_text(uint64_t v) {
  char s[40];
  std::snprintf(s, sizeof s, "%llu (0x%016llx)", static_cast<unsigned long long>(v), static_cast<unsigned long long>(v));
  return s;
}

// Sends a request; nullopt (the reason printed) when no reply came back.
std::optional<Reply> exchange(DriverPort &port, const Request &request, fp::Category category) {
  // The reply may grow a query's data: room for the longest answer.
  const size_t room = fp::kHeaderBytes + std::max<size_t>(request.data.size(), kUserPayload);
  std::string why;
  // Null means that no reply came back. A reply with a failing result is still returned, and
  // judging it is left to outcome().
  auto reply = fp::send(port, request, why, room);
  if (!reply) {
    std::fprintf(stderr, "tee-sim fp: %s\n", why.c_str());
    return std::nullopt;
  }
  // The common lines are printed for failed commands as well, ahead of the fields the caller adds.
  for (const std::string &line : fp::describe(*reply, category))
    say(line);
  return reply;
}

// The exit code of a main command: 0 for result 0.
int outcome(const std::optional<Reply> &r) {
  if (!r)
    return 1;
  // The result sits in the payload head, so a reply too short to hold one counts as a failure
  // instead of being read.
  if (r->data.size() < fp::kMinCommandData) {
    std::fprintf(stderr, "tee-sim fp: the reply carries no payload head\n");
    return 1;
  }
  return r->head().result == 0 ? 0 : 1;
}

bool ok(const std::optional<Reply> &r) { return outcome(r) == 0; }

// ---- commands ---------------------------------------------------------------

int run_query(DriverPort &port, const Options &o) {
  // No result word is examined for a query: a reply that came back gives exit code 0, and one too
  // short for its fields just prints fewer lines.
  const uint32_t cls = o.u32("--class"), id = o.u32("--id");
  auto r = exchange(port, fp::query(cls, id, kQueryLength), fp::Category::Query);
  if (!r)
    return 1;
  // This answer arrives in the header's category word rather than in the data, so there is no data
  // size to test.
  if (cls == 1 && id == 133)
    say("version: " + std::to_string(r->header.category));
  else if (cls == 1 && id == 132 && r->data.size() >= 4)
    say("finger: " + std::to_string(r->data_u32(0)));
  else if (cls == 2 && id == 130) {
    // Records are 8 bytes with the finger id in the second word, and an incomplete record at the
    // end is dropped. With 20 bytes of data the ids come from offsets 4 and 12, and the last 4
    // bytes are ignored.
    for (size_t at = 0; at + 8 <= r->data.size(); at += 8)
      say("finger: " + std::to_string(r->data_u32(at + 4)));
  } else if (cls == 2 && id == 150 && r->data.size() >= 76) {
    // The last field below ends at 69 + 7 = 76, the size required by the condition above.
    say("finger: " + std::to_string(r->data_u32(0)));
    say("version text: " + text_at(*r, 4, 30));
    say("model: " + text_at(*r, 69, 7));
  }
  return 0;
}

int run_user(DriverPort &port, const Options &o) {
  const uint32_t id = o.u32("--command");
  Request q = fp::user_command(id, kUserPayload);
  // q.data begins with the prefix, so the fill has to skip it; the check of the reply further down
  // uses bytes(), which already counts from the payload.
  if (id == 104)
    std::fill_n(q.data.begin() + fp::kPrefixBytes, kShareCheckBytes, 0xAA);
  auto r = exchange(port, q, fp::Category::User);
  if (!r)
    return 1;
  // u32() counts from the payload behind the prefix, which is why the size tests add kPrefixBytes.
  // data_u32(), used for queries, counts from the first data byte instead.
  if ((id == 101 || id == 102) && r->data.size() >= fp::kPrefixBytes + 4)
    say("value: " + std::to_string(r->u32(0)));
  if (id == 103 && r->data.size() >= fp::kPrefixBytes + 84) {
    // The layout has ten slots: groups at 4 to 43 and fingers at 44 to 83, hence the 84 tested
    // above. The loop is capped so that a larger reported count cannot lead it past them, while
    // the count itself is printed as received.
    const uint32_t n = std::min<uint32_t>(r->u32(0), 10);
    say("count: " + std::to_string(r->u32(0)));
    for (uint32_t i = 0; i < n; ++i)
      say("group " + std::to_string(r->u32(4 + 4 * i)) + " finger " + std::to_string(r->u32(44 + 4 * i)));
  }
  if (id == 104 && r->data.size() >= fp::kPrefixBytes + kShareCheckBytes) {
    const auto b = r->bytes(0, kShareCheckBytes);
    const auto bad = std::find_if(b.begin(), b.end(), [](uint8_t v) { return v != 0x55; });
    if (bad == b.end()) {
      say("shared memory: 1024 bytes of 0x55 back");
    } else {
      char s[64];
      std::snprintf(s, sizeof s, "shared memory: byte %zu is 0x%02x, not 0x55", static_cast<size_t>(bad - b.begin()),
                    *bad);
      say(s);
      return 1;
    }
  }
  return 0;
}

std::filesystem::path otp_path(const std::filesystem::path &data_dir) { return data_dir / "nw" / "fp_hal_otp"; }

int run_init(DriverPort &port, const std::filesystem::path &data_dir) {
  say("DETECT_SENSOR");
  // The second argument sets the payload length, chosen throughout to end with the last field
  // used. Here that is the 172-byte record printed below.
  auto detect = exchange(port, fp::main_command(Cmd::DetectSensor, fp::kFieldsAt + 172), fp::Category::Main);
  if (!ok(detect))
    return outcome(detect);
  say("configuration record: " + hex_text(detect->bytes(fp::kFieldsAt, 172)));

  say("INIT");
  // The OTP length is the last field used in INIT, and its 4 bytes end the payload.
  Request init = fp::main_command(Cmd::Init, fp::at::kInitOtpLength + 4);
  const std::filesystem::path otp_file = otp_path(data_dir);
  std::error_code ec;
  // The error_code overload makes a failed lookup count as no file instead of throwing. INIT then
  // goes out without an OTP copy, as it does on a new data directory.
  if (std::filesystem::exists(otp_file, ec)) {
    const fp::Bytes otp = read_file_bytes(otp_file);
    // A file of another size is reported and left out, but INIT is still sent.
    if (otp.size() == fp::at::kOtpBytes) {
      init.put_bytes(fp::at::kInitOtp, otp);
      init.put_u32(fp::at::kInitOtpLength, static_cast<uint32_t>(otp.size()));
      say("OTP copy: sent from " + otp_file.string());
    } else {
      std::fprintf(stderr, "tee-sim fp: %s holds %zu bytes, not %zu: not sent\n", otp_file.c_str(), otp.size(),
                   fp::at::kOtpBytes);
    }
  }
  auto r = exchange(port, init, fp::Category::Main);
  if (!ok(r))
    return outcome(r);
  // The four geometry words occupy payload bytes 60 to 75, directly in front of the 16-byte vendor
  // id at 76.
  std::string geometry = "geometry:";
  for (size_t i = 0; i < 4; ++i)
    geometry += " " + std::to_string(r->u32(60 + 4 * i));
  say(geometry);
  say("geometry byte 44: " + std::to_string(r->u8(58)));
  say("vendor id: " + hex_text(r->bytes(76, 16)));
  // The length comes from the reply, so it is held to kOtpBytes before it is used to read. Zero
  // leaves a file kept earlier untouched.
  const uint32_t otp_length = r->u32(fp::at::kInitOtpLength);
  if (otp_length != 0 && otp_length <= fp::at::kOtpBytes) {
    const auto otp = r->bytes(fp::at::kInitOtp, otp_length);
    // The directory has to exist before the file can be written, and it is restricted to its owner
    // before the OTP bytes land in it.
    std::filesystem::create_directories(otp_file.parent_path());
    ::chmod(otp_file.parent_path().c_str(), 0700);
    write_file_atomic(otp_file, fp::Bytes(otp.begin(), otp.end()));
    say("OTP copy: " + hex_text(otp) + " kept in " + otp_file.string());
  } else if (otp_length != 0) {
    std::fprintf(stderr, "tee-sim fp: INIT returned an OTP length of %u: not kept\n", otp_length);
  }

  say("INIT_FINISHED");
  auto fin = exchange(port, fp::main_command(Cmd::InitFinished, fp::kFieldsAt + 4), fp::Category::Main);
  // These fields are shown whenever the reply is long enough, even for a failing result; the exit
  // code still comes from outcome().
  if (fin && fin->data.size() >= fp::kMinCommandData + 4) {
    // Two 16-bit little-endian values, put together byte by byte: 5A 00 reads as 90.
    const uint32_t o56 = fin->u8(56) | uint32_t{fin->u8(57)} << 8;
    const uint32_t o58 = fin->u8(58) | uint32_t{fin->u8(59)} << 8;
    say("orientation: " + std::to_string(o56) + " " + std::to_string(o58));
  }
  return outcome(fin);
}

int run_enroll(DriverPort &port, const Options &o) {
  const fp::Bytes token = read_file_bytes(o.text("--token"));
  // Checked before anything is sent, so a wrong file never reaches the application and put_bytes()
  // below fills its field exactly.
  if (token.size() != kTokenBytes) {
    std::fprintf(stderr, "tee-sim fp enroll: %s holds %zu bytes, not an auth token of %zu\n",
                 o.text("--token").c_str(), token.size(), kTokenBytes);
    return 1;
  }
  // The group is at 56, the one-byte version at 64 and the token right behind it at 65, unaligned:
  // 65 + 69 = 134. A different token size would change this length.
  Request q = fp::main_command(Cmd::Enroll, 134);
  q.put_u32(56, o.u32("--group"));
  q.put_u8(64, static_cast<uint8_t>(o.u32("--version")));
  q.put_bytes(65, token);
  return outcome(exchange(port, q, fp::Category::Main));
}

int run_authenticate(DriverPort &port, const Options &o) {
  // The 64-bit operation id at 64 runs up to the screen word at 72, whose 4 bytes bring the
  // payload to 76.
  Request q = fp::main_command(Cmd::Authenticate, 76);
  q.put_u32(56, o.u32("--group"));
  q.put_u64(64, o.number("--operation-id"));
  const std::string screen = o.has("--screen") ? o.text("--screen") : "unknown";
  q.put_u32(72, screen == "on" ? kScreenOn : screen == "off" ? kScreenOff : kScreenUnknown);
  return outcome(exchange(port, q, fp::Category::Main));
}

int run_remove(DriverPort &port, const Options &o) {
  Request q = fp::main_command(Cmd::Remove, 144);
  q.put_u32(56, o.u32("--group"));
  // An absent --finger is sent as 0, which stands for all fingers of the group.
  q.put_u32(60, o.u32("--finger"));
  auto r = exchange(port, q, fp::Category::Main);
  // The reply holds ten finger ids from 64 and ten group ids from 104, ending at 144. There is no
  // count to go by: a finger id of 0 marks an unused slot, so all ten are visited.
  if (r && r->data.size() >= fp::kPrefixBytes + 144)
    for (size_t i = 0; i < 10; ++i)
      if (r->u32(64 + 4 * i) != 0)
        say("removed: group " + std::to_string(r->u32(104 + 4 * i)) + " finger " + std::to_string(r->u32(64 + 4 * i)));
  return outcome(r);
}

int run_enumerate(DriverPort &port) {
  auto r = exchange(port, fp::main_command(Cmd::Enumerate, 140), fp::Category::Main);
  if (r && r->data.size() >= fp::kPrefixBytes + 140) {
    // The count is at 56, ten group ids start at 60 and ten finger ids at 100. With a count of 12,
    // the first line says 12 and ten fingers follow, which keeps the reads within the 140 bytes
    // tested.
    const uint32_t n = r->u32(56);
    say("count: " + std::to_string(n));
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 10); ++i)
      say("group " + std::to_string(r->u32(60 + 4 * i)) + " finger " + std::to_string(r->u32(100 + 4 * i)));
  }
  return outcome(r);
}

int run_send(DriverPort &port, const Options &o) {
  // The prefix starts as zeros and the command id then overwrites its first four bytes,
  // little-endian: command 258 becomes 02 01 00 00.
  fp::Bytes data(fp::kPrefixBytes, 0);
  const uint32_t command = o.u32("--command");
  for (int i = 0; i < 4; ++i)
    data[static_cast<size_t>(i)] = static_cast<uint8_t>(command >> (8 * i));
  if (o.has("--payload")) {
    const fp::Bytes payload = read_file_bytes(o.text("--payload"));
    data.insert(data.end(), payload.begin(), payload.end());
  }
  // Applied after the payload is appended because it sets the total length, prefix included.
  // --length 8 keeps the command id and four zero bytes; --length 0 sends no data.
  if (o.has("--length"))
    data.resize(o.u32("--length"), 0);
  const uint32_t category = o.u32("--category");
  // The size must be taken here, before std::move(data) below gives the vector away.
  fp::Header h{o.u32("--class"), o.u32("--id"), category, static_cast<uint32_t>(data.size())};
  const auto sent = static_cast<fp::Category>(category);
  auto r = exchange(port, fp::raw(h, std::move(data)), sent);
  if (!r)
    return 1;
  // Written before the result is judged, so the data of a failing reply is kept as well.
  if (o.has("--out")) {
    write_file_atomic(o.text("--out"), r->data);
    say("data: " + std::to_string(r->data.size()) + " bytes written to " + o.text("--out"));
  }
  // Only these two categories are judged by the result in the payload head. For the others, a
  // reply that arrived is enough for exit code 0.
  if (sent == fp::Category::Main || sent == fp::Category::Test)
    return outcome(r);
  return 0;
}

// The exit code says whether the sensor answered, not how the line stands: a low line also gives
// 0.
int sensor_outcome(const SensorAnswer &a, const char *what) {
  if (!a.ok) {
    std::fprintf(stderr, "tee-sim fp %s: %s\n", what, a.why.c_str());
    return 1;
  }
  say(std::string("interrupt line: ") + (a.line ? "raised" : "low"));
  return 0;
}

using fp::ms_text;

int run_irq(DriverPort &port, SensorPort &sensor, const Options &o) {
  // The callback prints each reply as the loop hands it over, so the output up to a failure is not
  // lost.
  fp::IrqLoop loop(port, sensor, [](const fp::IrqReply &r) {
    for (const std::string &line : fp::describe_irq(r))
      say(line);
  });
  const uint32_t wait = o.u32("--wait", kDefaultWaitMs);
  // Nothing to answer within the wait is a failure of this command.
  const SensorAnswer up = sensor.wait_irq(wait);
  if (!up.ok || !up.line) {
    std::fprintf(stderr, "tee-sim fp irq: %s\n", up.ok ? ("no interrupt within " + std::to_string(wait) + " ms").c_str()
                                                          : up.why.c_str());
    return 1;
  }
  // The wait above only established that the line is up; answering the interrupts is left to the
  // loop, which gets the same wait.
  const fp::IrqLoop::Outcome out = loop.run(wait);
  // Flushed so that the replies appear ahead of the reason on stderr when both streams go to the
  // same place.
  std::fflush(stdout);
  if (!out.ok) {
    std::fprintf(stderr, "tee-sim fp irq: %s\n", out.why.c_str());
    return 1;
  }
  say("interrupts: " + std::to_string(out.interrupts) + ", IRQ commands: " + std::to_string(out.commands));
  return 0;
}

int run_enroll_finger(DriverPort &port, SensorPort &sensor, const Options &o) {
  fp::EnrollOptions e;
  e.uid = o.u32("--uid");
  e.password = o.text("--password");
  e.handle = read_file_bytes(o.text("--handle"));
  e.group = o.u32("--group");
  e.finger_seed = o.number("--finger");
  // The fallback is the value already in EnrollOptions, so the default is defined in one place;
  // the wait below works alike.
  e.impressions = o.u32("--impressions", e.impressions);
  // Each finger has impressions of its own (seeds wrap modulo 2^64).
  e.first_impression = e.finger_seed * 100 + 1;
  e.wait_ms = o.u32("--wait", e.wait_ms);
  // `say` is passed as the sink for the flow's own lines, which therefore appear in order with
  // those printed here.
  const fp::EnrollResult r = fp::enroll_finger(port, sensor, e, say);
  std::fflush(stdout);
  if (!r.ok) {
    std::fprintf(stderr, "tee-sim fp enroll-finger: %s%s\n", r.why.c_str(),
                 r.cancelled ? " (cancelled: nothing stored)" : "");
    return 1;
  }
  say("finger id: " + std::to_string(r.finger));
  std::string times = "touch times:";
  for (const fp::TouchTiming &t : r.touches)
    times += " " + ms_text(t.touch_to_image_ms);
  say(times);
  say("enrolment: " + std::to_string(r.touches.size()) + " touches, " + ms_text(r.total_ms));
  return 0;
}

int run_identify(DriverPort &port, SensorPort &sensor, const Options &o) {
  fp::IdentifyOptions q;
  q.group = o.u32("--group");
  q.finger_seed = o.number("--finger");
  q.impression = o.number("--impression");
  q.operation_id = o.number("--operation-id");
  q.wait_ms = o.u32("--wait", q.wait_ms);
  const fp::IdentifyResult r = fp::identify_finger(port, sensor, q, say);
  std::fflush(stdout);
  // Two kinds of failure are kept apart. An undelivered exchange puts its reason on stderr, while
  // a refusal is a proper answer and is printed with its result on stdout; both exit with 1.
  if (!r.delivered) {
    std::fprintf(stderr, "tee-sim fp identify: %s\n", r.why.c_str());
    return 1;
  }
  if (!r.matched) {
    say("no match: result " + std::to_string(r.result) + " " + fp::result_name(r.result));
    return 1;
  }
  say("match: finger " + std::to_string(r.finger));
  say("token: " + hex_text(r.token));
  say("touch to token: " + ms_text(r.touch_to_token_ms));
  // Reached only after a match, so a refusal leaves a token file from an earlier run as it was.
  if (o.has("--token")) {
    write_file_atomic(o.text("--token"), fp::Bytes(r.token.begin(), r.token.end()));
    say("token written to " + o.text("--token"));
  }
  return 0;
}

} // namespace

// Stores the verb and the raw words rather than the split options. `out` is assigned only after
// all checks have passed, so a failed parse leaves it unchanged.
bool parse_fp_command(const std::vector<std::string> &words, FpCommand &out, std::string &error) {
  if (words.empty()) {
    error = "fp: a command is missing (tee-sim fp --help)";
    return false;
  }
  const Verb *verb = find_verb(words[0]);
  if (verb == nullptr) {
    error = "fp: unknown command '" + words[0] + "'";
    return false;
  }
  Options o;
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // The order matters: check_values() relies on the word count and required options that split()
  // has verified.
  if (!split(*verb, rest, o, error) || !check_values(*verb, o, error))
    return false;
  out.verb = verb->name;
  out.words = rest;
  return true;
}

// An empty verb gives the general text and the help of each table row. An unknown verb gives an
// empty string, which a caller can tell from real help.
std::string fp_help(const std::string &verb) {
  if (verb.empty()) {
    std::string all = "usage: tee-sim fp COMMAND [options]   the normal world's fingerprint client\n"
                      "  Each command goes out as driver request 100 and prints the reply's header words, a main\n"
                      "  command's mode, operation, result (with its name) and queue, then its own fields.\n"
                      "  Exit: 0 result 0, 1 any other result or a failed request, 2 usage.\n\n";
    for (const Verb &v : kVerbs)
      all += v.help;
    return all;
  }
  const Verb *v = find_verb(verb);
  return v == nullptr ? std::string() : std::string(v->help);
}

// Has to name each verb whose branch in run_fp_command() uses `sensor`, because the null test
// there depends on this list.
bool fp_needs_sensor(const FpCommand &command) {
  return command.verb == "touch" || command.verb == "lift" || command.verb == "enroll-finger" ||
         command.verb == "identify" || command.verb == "irq";
}

int run_fp_command(DriverPort &port, SensorPort *sensor, const FpCommand &command,
                   const std::filesystem::path &data_dir) {
  Options o;
  std::string error;
  // Both calls succeeded in parse_fp_command() for the same words, so neither the pointer nor the
  // result is tested here. A command put together by hand must meet the same conditions.
  split(*find_verb(command.verb), command.words, o, error);
  const std::string &v = command.verb;
  try {
    if (fp_needs_sensor(command) && sensor == nullptr) {
      std::fprintf(stderr, "tee-sim fp %s: the sensor frames need a running phone (tee-sim run)\n", v.c_str());
      return 1;
    }
    if (v == "touch") {
      // The line is read through a wait of up to 1000 ms, since the interrupt need not be up as
      // soon as the touch is accepted. A failed touch is reported at once, without waiting.
      const SensorAnswer a = sensor->touch(o.number("--finger"), o.number("--impression"));
      return a.ok ? sensor_outcome(sensor->wait_irq(kDefaultWaitMs), "touch") : sensor_outcome(a, "touch");
    }
    if (v == "lift")
      return sensor_outcome(sensor->lift(), "lift");
    if (v == "irq")
      return run_irq(port, *sensor, o);
    if (v == "enroll-finger")
      return run_enroll_finger(port, *sensor, o);
    if (v == "identify")
      return run_identify(port, *sensor, o);
    if (v == "query")
      return run_query(port, o);
    if (v == "user")
      return run_user(port, o);
    if (v == "init")
      return run_init(port, data_dir);
    if (v == "pre-enroll") {
      // The challenge is the 64-bit value at 56, the last 8 of the 64 payload bytes. It is printed
      // in plain decimal so that it can be passed on as an option value.
      auto r = exchange(port, fp::main_command(Cmd::PreEnroll, 64), fp::Category::Main);
      if (r && r->data.size() >= fp::kPrefixBytes + 64)
        say("challenge: " + std::to_string(r->u64(56)));
      return outcome(r);
    }
    if (v == "enroll")
      return run_enroll(port, o);
    if (v == "authenticate")
      return run_authenticate(port, o);
    if (v == "save") {
      // The group at 56 and the finger at 60 fill the last 8 of the 64 payload bytes.
      Request q = fp::main_command(Cmd::Save, 64);
      q.put_u32(56, o.u32("--group"));
      q.put_u32(60, o.u32("--finger"));
      return outcome(exchange(port, q, fp::Category::Main));
    }
    if (v == "remove")
      return run_remove(port, o);
    if (v == "set-group") {
      Request q = fp::main_command(Cmd::SetActiveGroup, 60);
      q.put_u32(56, o.u32("--group"));
      return outcome(exchange(port, q, fp::Category::Main));
    }
    if (v == "enumerate")
      return run_enumerate(port);
    if (v == "auth-id") {
      auto r = exchange(port, fp::main_command(Cmd::GetAuthId, 64), fp::Category::Main);
      if (r && r->data.size() >= fp::kPrefixBytes + 64)
        say("authenticator id: " + u64_text(r->u64(56)));
      return outcome(r);
    }
    if (v == "cancel") {
      auto r = exchange(port, fp::main_command(Cmd::Cancel, 60), fp::Category::Main);
      if (r && r->data.size() >= fp::kPrefixBytes + 60)
        say("cancelled operation: " + std::to_string(r->u32(56)) + " " + fp::operation_name(r->u32(56)));
      return outcome(r);
    }
    if (v == "post-enroll")
      return outcome(exchange(port, fp::main_command(Cmd::PostEnroll), fp::Category::Main));
    // check_values() let only `on` and `off` through, so anything that is not `on` means off here.
    if (v == "screen")
      return outcome(exchange(port, fp::main_command(o.positional[0] == "on" ? Cmd::ScreenOn : Cmd::ScreenOff),
                              fp::Category::Main));
    if (v == "esd-check") {
      // The two flags are single bytes at 56 and 57, hence a payload of 58.
      auto r = exchange(port, fp::main_command(Cmd::EsdCheck, 58), fp::Category::Main);
      if (r && r->data.size() >= fp::kPrefixBytes + 58)
        say("re-initialise: " + std::to_string(r->u8(56)) + " " + std::to_string(r->u8(57)));
      return outcome(r);
    }
    if (v == "send")
      return run_send(port, o);
    // Gets the raw words instead of `o`, because Options keeps one value per name and --safe-class
    // may be given several times.
    if (v == "frr-far")
      return run_fp_frr_far(port, command.words, data_dir);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee-sim fp %s: %s\n", v.c_str(), e.what());
    return 1;
  }
  // Reached only by a verb that has a table row but no branch above.
  return kFpUsage;
}

} // namespace teesim
