/*
 * Measures false rejects and false accepts by playing a recorded frame set through the phone's
 * fingerprint test commands. A run loads the set, compares its chip type with the phone's, brings
 * the sensor up and times a baseline query. ClassRun then repeats init, calibration, enrolment and
 * probing for each finger under each chosen safe class. Test commands go through send(), which
 * yields either a decoded reply or a reason. Counts gather in ClassCounts, from which print_class
 * and print_anchor derive rates and 95 % bounds. The harness keeps its template between commands,
 * so their order matters.
 */
#include "fp_frr_far.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "driver_port.h"
#include "fp_command.h"
#include "nw_fingerprint.h"
#include "nw_keymaster.h"
#include "number_text.h"

namespace teesim {

namespace {

using fp::Reply;
using fp::Request;
using fp::TestCmd;

constexpr int kSafeClasses = 5;
constexpr uint32_t kDefaultEnrollImpressions = 8;
// The harness's template holds at most 49 samples besides its default 50
// slots; more enrolment impressions than that are never registered.
constexpr uint32_t kMaxEnrollImpressions = 49;
// Calibration passes with the base frame before the set counts as unusable.
constexpr int kMaxCalibrationPasses = 10;
// Android's anchor: at most one false accept in 50,000 attempts; a set shows
// it only with 3/N at or below that rate, that is 150,000 attempts without one.
constexpr double kAnchorFar = 1.0 / 50000.0;
constexpr uint64_t kAnchorAttempts = 150000;
// DETECT_SENSOR answers the 172-byte configuration record, chip type first.
constexpr size_t kConfigRecordBytes = 172;

// ---- options ----------------------------------------------------------------

struct RunOptions {
  // An empty path or class list means the option was not given: parse_options refuses the first
  // and fills the second with classes 0 to 4.
  std::filesystem::path dataset;
  std::vector<uint32_t> classes;
  uint32_t enroll = kDefaultEnrollImpressions;
};

// --safe-class may be given several times; each class runs once, in order.
bool parse_options(const std::vector<std::string> &words, RunOptions &o, std::string &why) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &w = words[i];
    if (i + 1 >= words.size()) {
      why = w + " needs a value";
      return false;
    }
    // Takes the option's value and steps past it, so words are read in pairs: `--safe-class 1
    // --enroll-impressions 12` is two rounds of the loop.
    const std::string &value = words[++i];
    uint64_t n = 0;
    if (w == "--dataset") {
      o.dataset = value;
    } else if (w == "--safe-class") {
      if (!parse_u64(value, kSafeClasses - 1, n)) {
        why = "--safe-class '" + value + "' is not a safe class 0-4";
        return false;
      }
      if (std::find(o.classes.begin(), o.classes.end(), n) == o.classes.end())
        o.classes.push_back(static_cast<uint32_t>(n));
    } else if (w == "--enroll-impressions") {
      // Zero is refused because a finger without a registered sample is never probed, so the run
      // would have no attempts to count.
      if (!parse_u64(value, kMaxEnrollImpressions, n) || n == 0) {
        why = "--enroll-impressions '" + value + "' is not a count 1-" + std::to_string(kMaxEnrollImpressions);
        return false;
      }
      o.enroll = static_cast<uint32_t>(n);
    } else {
      why = "unknown option " + w;
      return false;
    }
  }
  if (o.dataset.empty()) {
    why = "--dataset is required";
    return false;
  }
  if (o.classes.empty())
    for (uint32_t c = 0; c < kSafeClasses; ++c)
      o.classes.push_back(c);
  return true;
}

// ---- the set ----------------------------------------------------------------

std::vector<std::string> split_csv(const std::string &line) {
  // Plain split at commas, without quoting. An empty cell in the middle is kept but a trailing one
  // is dropped: "a,,b" gives three cells, "a,b," gives two.
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');)
    cells.push_back(cell);
  return cells;
}

// Reads a headerless frame. The size must match exactly, so a file of another geometry is refused
// here rather than played as a shifted image.
bool read_pixels(const std::filesystem::path &path, size_t pixels, std::vector<uint16_t> &out, std::string &why) {
  fp::Bytes bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const std::exception &e) {
    why = e.what();
    return false;
  }
  if (bytes.size() != 2 * pixels) {
    why = path.string() + " holds " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(2 * pixels) +
          " (" + std::to_string(pixels) + " 16-bit pixels)";
    return false;
  }
  out.resize(pixels);
  // Pixels are stored low byte first: the bytes 0x34 0x12 become 0x1234. play() writes them back
  // in the same order.
  for (size_t i = 0; i < pixels; ++i)
    out[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return true;
}

// The limit of 2^20 keeps the value inside an int, and keeps rows times cols, at most 2^40, inside
// a 64-bit size_t.
bool parse_int(const std::string &s, int &out) {
  uint64_t v = 0;
  if (!parse_u64(s, 1u << 20, v))
    return false;
  out = static_cast<int>(v);
  return true;
}

// ---- requests ---------------------------------------------------------------

// The outcome of one test command: its result, or why no reply came.
struct Outcome {
  // Empty when the request failed or its reply could not be used; `why` then holds the reason. A
  // reply with a nonzero result still counts as a reply.
  std::optional<Reply> reply;
  std::string why;
  // Needs a reply: callers test `reply` first, since reading an empty optional is undefined.
  uint32_t result() const { return reply->head().result; }
};

// Sends one request and sorts the failures: a transport status other than Ok, a reply that does
// not decode, or one shorter than the data sent. The command's own result word is left to the
// caller, because several nonzero results are normal here.
Outcome send(DriverPort &port, const Request &q) {
  Outcome out;
  const nwsim::DriverReply r = port.request(fp::kDriverId, q.wire(), q.length_word(), fp::kHeaderBytes + q.data.size());
  if (r.status != nwsim::NwStatus::Ok) {
    out.why = std::string("the request failed: ") + nwsim::to_string(r.status) + (r.note.empty() ? "" : ": ") + r.note;
    return out;
  }
  try {
    Reply reply = fp::decode(r.data);
    // The reply must be at least as long as the data sent, so callers can read fields at offsets
    // inside the record they sized themselves.
    if (reply.data.size() < q.data.size()) {
      out.why = "the reply carries " + std::to_string(reply.data.size()) + " of the " + std::to_string(q.data.size()) +
                " data bytes sent";
      return out;
    }
    out.reply = std::move(reply);
  } catch (const fp::FpFormatError &e) {
    out.why = std::string("malformed reply: ") + e.what();
  }
  return out;
}

std::string result_text(uint32_t result) { return std::to_string(result) + " " + fp::result_name(result); }

// A play-back command carrying `frame` in its record.
Request play(TestCmd id, const std::vector<uint16_t> &frame) {
  // The record always has its full size, whatever the frame's length. Only the authenticate
  // command also gets a mode word.
  Request q = fp::test_command(id, fp::at::kFrrFarRecordBytes);
  fp::Bytes bytes(2 * frame.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(frame[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(frame[i] >> 8);
  }
  q.put_bytes(fp::at::kFrrFarFrame, bytes);
  if (id == TestCmd::FrrFarPlayAuthenticate)
    q.put_u32(fp::at::kFrrFarMode, fp::at::kFrrFarModePreprocess);
  return q;
}

// ---- counting ---------------------------------------------------------------

struct ClassCounts {
  // Attempts are counted only for fingers with at least one registered sample; the others appear
  // in failed_to_enrol alone.
  uint64_t genuine = 0, false_rejects = 0;
  uint64_t impostor = 0, false_accepts = 0;
  uint64_t enrolled_fingers = 0, failed_to_enrol = 0, samples = 0, samples_refused = 0;
  // Counts genuine and impostor probes alike, so after a complete run it equals genuine +
  // impostor. It is the divisor for all the mean times.
  uint64_t timed = 0;
  uint64_t time_us[3] = {0, 0, 0}; // preprocessing, feature extraction, recognition
  uint64_t round_trip_ns = 0;      // the client's wall time of the timed attempts
};

using Clock = std::chrono::steady_clock;

// The steady clock never steps backwards, so the difference is not negative and the cast to
// unsigned keeps its value.
uint64_t ns_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Zero trials give 0.0, which looks like a perfect rate. Callers that must tell "none tried" from
// "none failed" check the trials themselves.
double rate(uint64_t events, uint64_t trials) { return trials == 0 ? 0.0 : double(events) / double(trials); }

// For example, 3 events in 120 trials print as "2.500 %".
std::string percent(uint64_t events, uint64_t trials) {
  if (trials == 0)
    return "n/a";
  char s[32];
  std::snprintf(s, sizeof s, "%.3f %%", 100.0 * rate(events, trials));
  return s;
}

std::string sci(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%.3e", v);
  return s;
}

// Flushes each line so that progress shows during a long run even when stdout is a pipe or a file.
void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One safe class over the whole set. False (with the reason printed) when a
// request failed or the harness refused what a run needs.
class ClassRun {
public:
  ClassRun(DriverPort &port, const FrrFarSet &set, uint32_t safe_class, uint32_t enroll)
      : _port(port), _set(set), _class(safe_class), _enroll(enroll) {}

  // Stops at the first finger that fails, which leaves the counts partial; use counts() only after
  // this returned true.
  bool run() {
    for (size_t f = 0; f < _set.fingers.size(); ++f)
      if (!finger(f))
        return false;
    return true;
  }
  const ClassCounts &counts() const { return _c; }

private:
  // Always returns false, so a failing step can report and leave in one statement.
  bool fail(const std::string &what, const std::string &why) {
    std::fprintf(stderr, "tee-sim fp frr-far: safe class %u, %s: %s\n", _class, what.c_str(), why.c_str());
    return false;
  }

  bool init() {
    Request q = fp::test_command(TestCmd::FrrFarInit, fp::at::kFrrFarInitBytes);
    q.put_u32(fp::at::kFrrFarSafeClass, _class);
    q.put_u32(fp::at::kFrrFarSlots, 0); // the harness's default slots
    q.put_u32(fp::at::kFrrFarBioAssay, 0);
    const Outcome o = send(_port, q);
    if (!o.reply)
      return fail("TEST_FRR_FAR_INIT", o.why);
    // Caught apart from other refusals because the remedy is known: the phone has to be booted
    // with its test commands enabled.
    if (o.result() == fp::result::kUnknownCommand)
      return fail("TEST_FRR_FAR_INIT", result_text(o.result()) +
                                           ": the phone serves no test commands (boot it with --engineering)");
    if (o.result() != 0)
      return fail("TEST_FRR_FAR_INIT", result_text(o.result()));
    return true;
  }

  // Plays the same base frame until the harness answers 0. A nonzero result only costs a pass,
  // while a request without a usable reply ends the run at once.
  bool calibrate() {
    for (int pass = 0; pass < kMaxCalibrationPasses; ++pass) {
      const Outcome o = send(_port, play(TestCmd::FrrFarPlayBaseFrame, _set.base));
      if (!o.reply)
        return fail("TEST_FRR_FAR_PLAY_BASE_FRAME", o.why);
      if (o.result() == 0)
        return true;
    }
    return fail("TEST_FRR_FAR_PLAY_BASE_FRAME",
                "base.raw did not calibrate the harness in " + std::to_string(kMaxCalibrationPasses) + " passes");
  }

  // Registers the finger's first impressions; the count registered.
  bool enrol(const std::vector<FrrFarFrame> &frames, uint64_t &registered) {
    registered = 0;
    // Takes the first _enroll impressions and does not replace a refused one with a later frame.
    // With 8 asked for and 2 refused, 6 are registered and impression index 8 is still the first
    // genuine probe.
    for (size_t i = 0; i < _enroll && i < frames.size(); ++i) {
      const Outcome o = send(_port, play(TestCmd::FrrFarPlayEnroll, frames[i].pixels));
      if (!o.reply)
        return fail("TEST_FRR_FAR_PLAY_ENROLL of " + frames[i].file, o.why);
      if (o.result() == 0) {
        ++registered;
      } else if (o.result() == fp::result::kImagerDirty) {
        ++_c.samples_refused; // no feature in this impression: spent
      } else {
        return fail("TEST_FRR_FAR_PLAY_ENROLL of " + frames[i].file, result_text(o.result()));
      }
    }
    _c.samples += registered;
    return true;
  }

  // One probe against the working template: accepted or not.
  bool probe(const FrrFarFrame &frame, bool &accepted) {
    // The clock starts before play() builds the record, so the round trip includes packing the
    // frame and decoding the reply as well as the request itself.
    const Clock::time_point start = Clock::now();
    const Outcome o = send(_port, play(TestCmd::FrrFarPlayAuthenticate, frame.pixels));
    const uint64_t elapsed = ns_since(start);
    if (!o.reply)
      return fail("TEST_FRR_FAR_PLAY_AUTHENTICATE of " + frame.file, o.why);
    const uint32_t r = o.result();
    // These four results are verdicts on the frame; any other ends the run. Everything but 0
    // counts as not accepted, so a partial or dirty genuine frame is a false reject, and the same
    // result for an impostor is a correct refusal.
    if (r != 0 && r != fp::result::kNotMatch && r != fp::result::kPartial && r != fp::result::kImagerDirty)
      return fail("TEST_FRR_FAR_PLAY_AUTHENTICATE of " + frame.file, result_text(r));
    accepted = r == 0;
    ++_c.timed;
    _c.round_trip_ns += elapsed;
    for (size_t k = 0; k < 3; ++k)
      _c.time_us[k] += o.reply->u32(fp::at::kFrrFarTimes + 4 * k);
    return true;
  }

  // Here f is the position in the set, not the number from truth.csv: fingers numbered 3 and 7 are
  // reported as 0 and 1.
  bool finger(size_t f) {
    const auto &frames = _set.fingers[f];
    uint64_t registered = 0;
    // The short-circuit keeps the order: init for this class, calibration, then enrolment. It is
    // repeated for every finger, so each is probed against its own enrolment.
    if (!init() || !calibrate() || !enrol(frames, registered))
      return false;
    if (registered == 0) {
      // Not an error of the run: the finger is skipped without probes, so it adds nothing to
      // either rate. Its frames still serve as impostors for the other fingers.
      ++_c.failed_to_enrol;
      say("safe class " + std::to_string(_class) + " finger " + std::to_string(f) + ": failed to enrol (no impression of the first " + std::to_string(_enroll) +
          " registered)");
      return true;
    }
    ++_c.enrolled_fingers;
    // Genuine first, then impostors: the harness learns from its matches
    // (study on), as it does on the device.
    uint64_t genuine = 0, rejects = 0, impostor = 0, accepts = 0;
    // Starts after the enrolment impressions, refused ones included, so no frame is both enrolled
    // and probed as genuine.
    for (size_t i = _enroll; i < frames.size(); ++i) {
      bool accepted = false;
      if (!probe(frames[i], accepted))
        return false;
      ++genuine;
      rejects += accepted ? 0 : 1;
    }
    // All frames of the other fingers are impostors, including those that enrol their own finger.
    // With 10 fingers of 20 impressions and 8 enrolling, each finger gets 12 genuine and 180
    // impostor probes, or 120 and 1800 per class if all enrol.
    for (size_t g = 0; g < _set.fingers.size(); ++g) {
      if (g == f)
        continue;
      for (const FrrFarFrame &frame : _set.fingers[g]) {
        bool accepted = false;
        if (!probe(frame, accepted))
          return false;
        ++impostor;
        accepts += accepted ? 1 : 0;
      }
    }
    _c.genuine += genuine;
    _c.false_rejects += rejects;
    _c.impostor += impostor;
    _c.false_accepts += accepts;
    say("safe class " + std::to_string(_class) + " finger " + std::to_string(f) + ": " + std::to_string(registered) + " samples registered, genuine " +
        std::to_string(genuine) + " rejected " + std::to_string(rejects) + ", impostor " + std::to_string(impostor) +
        " accepted " + std::to_string(accepts));
    return true;
  }

  // The port and the set are held by reference and must outlive the run.
  DriverPort &_port;
  const FrrFarSet &_set;
  const uint32_t _class;
  const uint32_t _enroll;
  ClassCounts _c;
};

void print_class(uint32_t safe_class, const ClassCounts &c, uint64_t floor_ns) {
  say("safe class " + std::to_string(safe_class) + ":");
  say("  enrolment: " + std::to_string(c.enrolled_fingers) + " fingers enrolled, " +
      std::to_string(c.failed_to_enrol) + " failed to enrol, " + std::to_string(c.samples) + " samples registered, " +
      std::to_string(c.samples_refused) + " refused");
  say("  genuine attempts " + std::to_string(c.genuine) + ", false rejects " + std::to_string(c.false_rejects) +
      ", FRR " + percent(c.false_rejects, c.genuine));
  std::string far = "  impostor attempts " + std::to_string(c.impostor) + ", false accepts " +
                    std::to_string(c.false_accepts) + ", FAR ";
  // Without impostor attempts, rate() would give 0 and read as a perfect FAR, so no figure is
  // printed.
  if (c.impostor == 0)
    far += "n/a";
  else
    far += sci(rate(c.false_accepts, c.impostor)) + ", 95 % upper bound " +
           sci(rate_upper_bound_95(c.false_accepts, c.impostor)) + (c.false_accepts == 0 ? " (3/N)" : "");
  say(far);
  // No probe was made, for instance because no finger enrolled; returning here also keeps the
  // divisions below from dividing by zero.
  if (c.timed == 0) {
    say("  mean times (us): n/a");
    return;
  }
  say("  mean times (us): preprocessing " + std::to_string(c.time_us[0] / c.timed) + ", feature extraction " +
      std::to_string(c.time_us[1] / c.timed) + ", recognition " + std::to_string(c.time_us[2] / c.timed) + " (" +
      std::to_string(c.timed) + " attempts)");
  // Whole-number mean in nanoseconds. A mean attempt of 5,400,000 ns against a floor of 900,000 ns
  // prints as 5400, 900 and a ratio of 6.0.
  const uint64_t attempt_ns = c.round_trip_ns / c.timed;
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f", floor_ns == 0 ? 0.0 : double(attempt_ns) / double(floor_ns));
  say("  round trip (us): attempt " + std::to_string(attempt_ns / 1000) + ", query (1,133) floor " +
      std::to_string(floor_ns / 1000) + ", ratio " + ratio);
}

// The floor of a request's round trip: the mean of a few version queries.
bool query_floor(DriverPort &port, uint64_t &floor_ns) {
  constexpr int kQueries = 20;
  // Built once before the clock starts, so the floor covers sending and decoding but not composing
  // the query.
  const Request q = fp::query(1, 133, 4);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kQueries; ++i) {
    const Outcome o = send(port, q);
    if (!o.reply) {
      std::fprintf(stderr, "tee-sim fp frr-far: query (1,133): %s\n", o.why.c_str());
      return false;
    }
  }
  floor_ns = ns_since(start) / kQueries;
  return true;
}

// The matcher's strategy word makes class 0 the strictest and class 4 the
// most lenient: order by that.
void print_anchor(const std::vector<std::pair<uint32_t, ClassCounts>> &results) {
  // Picks the lowest class number that meets the rate, whatever order the classes ran in. Classes
  // without impostor attempts are passed over, since their rate of 0 would qualify without
  // evidence.
  const std::pair<uint32_t, ClassCounts> *pick = nullptr;
  for (const auto &r : results)
    if (r.second.impostor > 0 && rate(r.second.false_accepts, r.second.impostor) <= kAnchorFar &&
        (pick == nullptr || r.first < pick->first))
      pick = &r;
  if (pick == nullptr) {
    say("anchor (at most 1 false accept in 50000): no safe class run meets it");
    return;
  }
  const ClassCounts &c = pick->second;
  // Being picked takes only the observed rate; being shown also takes zero false accepts over
  // enough attempts. One accept in 60,000 (1.67e-5) is picked but not shown, and one in 40,000
  // (2.5e-5) is not even picked.
  const bool shown = c.false_accepts == 0 && c.impostor >= kAnchorAttempts;
  say("anchor (at most 1 false accept in 50000): strictest safe class meeting it " + std::to_string(pick->first) +
      ", FRR " + percent(c.false_rejects, c.genuine) + "; " +
      (shown ? "shown by this set (" + std::to_string(c.impostor) + " impostor attempts without a false accept)"
             : "not shown by this set: " + std::to_string(c.impostor) + " impostor attempts with " +
                   std::to_string(c.false_accepts) + " false accepts (" + std::to_string(kAnchorAttempts) +
                   " without one needed)"));
  say("operating point: safe class " + std::to_string(pick->first) + ", FRR " + percent(c.false_rejects, c.genuine) +
      ", FAR " + sci(rate(c.false_accepts, c.impostor)) + " (95 % upper bound " +
      sci(rate_upper_bound_95(c.false_accepts, c.impostor)) + ")");
}

// The sensor's chip type from DETECT_SENSOR's configuration record.
bool phone_chip_type(DriverPort &port, int &chip_type) {
  // The request is sized for the whole configuration record, so send() refuses a reply too short
  // to hold the chip type.
  const Outcome o = send(port, fp::main_command(fp::Cmd::DetectSensor, fp::kFieldsAt + kConfigRecordBytes));
  if (!o.reply || o.result() != 0) {
    std::fprintf(stderr, "tee-sim fp frr-far: DETECT_SENSOR: %s\n",
                 o.reply ? result_text(o.result()).c_str() : o.why.c_str());
    return false;
  }
  chip_type = static_cast<int>(o.reply->u32(fp::kFieldsAt));
  return true;
}

// The outcome is ignored on purpose: this also runs after a failed class, whose reason is already
// printed.
void cancel_harness(DriverPort &port) { send(port, fp::test_command(TestCmd::FrrFarCancel, fp::at::kFrrFarCancelBytes)); }

} // namespace

// Reads truth.csv and the frames it names into `out`. The caller passes a fresh set, because a
// chip_type of 0 is what marks the geometry as not yet taken from a row. On failure `out` may be
// partly filled.
bool load_frr_far_set(const std::filesystem::path &dir, FrrFarSet &out, std::string &why) {
  const std::filesystem::path truth = dir / "truth.csv";
  std::ifstream in(truth);
  if (!in) {
    why = "cannot read " + truth.string() + " (a set written by fpgen-tool dataset)";
    return false;
  }
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> head = split_csv(line);
  // Columns are found by name, so their order is free and extra ones are ignored.
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < head.size(); ++i)
    column[head[i]] = i;
  for (const char *name : {"file", "finger", "impression", "chip_type", "rows", "cols"})
    if (column.count(name) == 0) {
      why = truth.string() + " has no column '" + name + "'";
      return false;
    }
  std::map<int, std::map<int, FrrFarFrame>> by_finger;
  for (int n = 2; std::getline(in, line); ++n) {
    if (line.empty())
      continue;
    const std::vector<std::string> cells = split_csv(line);
    // A row shorter than the header gives an empty cell instead of an out-of-range read. The
    // static string keeps the returned reference valid.
    const auto cell = [&](const char *name) -> const std::string & {
      static const std::string none;
      const size_t i = column[name];
      return i < cells.size() ? cells[i] : none;
    };
    FrrFarFrame frame;
    int chip = 0, rows = 0, cols = 0;
    frame.file = cell("file");
    // A file must be a bare name beside truth.csv. Zero rows or columns are refused because they
    // describe a frame without pixels.
    if (frame.file.empty() || frame.file.find('/') != std::string::npos || !parse_int(cell("finger"), frame.finger) ||
        !parse_int(cell("impression"), frame.impression) || !parse_int(cell("chip_type"), chip) ||
        !parse_int(cell("rows"), rows) || !parse_int(cell("cols"), cols) || rows == 0 || cols == 0) {
      why = truth.string() + " line " + std::to_string(n) + " is not a frame's row";
      return false;
    }
    // The first row fixes chip type and size for the whole set; later rows have to agree with it.
    if (out.chip_type == 0) {
      out.chip_type = chip;
      out.rows = rows;
      out.cols = cols;
    } else if (chip != out.chip_type || rows != out.rows || cols != out.cols) {
      why = truth.string() + " line " + std::to_string(n) + " names another chip or size than line 2";
      return false;
    }
    if (!read_pixels(dir / frame.file, size_t(rows) * size_t(cols), frame.pixels, why))
      return false;
    // The map sorts impressions by number whatever the row order, which decides the frames that
    // enrol: rows 2, 0, 1 are used as 0, 1, 2. emplace refuses a number already present for that
    // finger.
    if (!by_finger[frame.finger].emplace(frame.impression, std::move(frame)).second) {
      why = truth.string() + " line " + std::to_string(n) + " repeats an impression";
      return false;
    }
  }
  if (by_finger.empty()) {
    why = truth.string() + " lists no frames";
    return false;
  }
  // The base frame has no row of its own, so it is checked against the geometry the rows agreed
  // on.
  if (!read_pixels(dir / "base.raw", size_t(out.rows) * size_t(out.cols), out.base, why))
    return false;
  out.fingers.clear();
  for (auto &[finger, impressions] : by_finger) {
    out.fingers.emplace_back();
    for (auto &[impression, frame] : impressions)
      out.fingers.back().push_back(std::move(frame));
  }
  return true;
}

// Upper limit of a one-sided 95 % confidence interval for a rate. No trials prove nothing and give
// 1; zero events use the 3/N shortcut, capped at 1 for fewer than three trials.
double rate_upper_bound_95(uint64_t events, uint64_t trials) {
  if (trials == 0)
    return 1.0;
  if (events == 0)
    return std::min(1.0, 3.0 / double(trials));
  if (events >= trials)
    return 1.0;
  // The p at which seeing at most `events` has probability 5 %.
  const auto cdf = [&](double p) {
    // Each binomial term is summed from logarithms and only then raised, because the factorials of
    // a large N would overflow a double.
    const double n = double(trials), lp = std::log(p), lq = std::log1p(-p);
    double sum = 0;
    for (uint64_t i = 0; i <= events; ++i) {
      const double k = double(i);
      sum += std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) + k * lp + (n - k) * lq);
    }
    return sum;
  };
  // The probability falls as p grows, so bisection works: above 5 % the bound lies higher and lo
  // moves up, otherwise hi moves down. For 1 event in 2 trials it is 1 - p*p, and the search from
  // 0.5 to 1 settles near 0.975.
  double lo = double(events) / double(trials), hi = 1.0;
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2;
    (cdf(mid) > 0.05 ? lo : hi) = mid;
  }
  return hi;
}

// Options and the set are checked before the first request, so a bad option or file costs no phone
// time. Returns kFpUsage for bad options, 1 for any later failure and 0 once every class is
// complete, whatever rates were measured.
int run_fp_frr_far(DriverPort &port, const std::vector<std::string> &words, const std::filesystem::path &data_dir) {
  RunOptions o;
  std::string why;
  if (!parse_options(words, o, why)) {
    std::fprintf(stderr, "tee-sim fp frr-far: %s\n", why.c_str());
    return kFpUsage;
  }
  FrrFarSet set;
  if (!load_frr_far_set(o.dataset, set, why)) {
    std::fprintf(stderr, "tee-sim fp frr-far: %s\n", why.c_str());
    return 1;
  }
  // Each finger needs at least one impression beyond those that enrol it: with the default of 8,
  // nine is the minimum.
  for (size_t f = 0; f < set.fingers.size(); ++f)
    if (set.fingers[f].size() <= o.enroll) {
      std::fprintf(stderr,
                   "tee-sim fp frr-far: finger %d has %zu impressions: --enroll-impressions %u leaves none to "
                   "authenticate\n",
                   set.fingers[f][0].finger, set.fingers[f].size(), o.enroll);
      return 1;
    }
  // The chip type is compared before bring-up, so a set recorded for another sensor is refused
  // before any frame is played.
  int chip_type = 0;
  if (!phone_chip_type(port, chip_type))
    return 1;
  if (chip_type != set.chip_type) {
    std::fprintf(stderr, "tee-sim fp frr-far: the set is for chip type %d, the phone's sensor is chip type %d\n",
                 set.chip_type, chip_type);
    return 1;
  }
  // The sensor's bring-up, as the HAL does it: the harness takes its pixel
  // count from the geometry INIT sets.
  if (run_fp_command(port, nullptr, FpCommand{"init", {}}, data_dir) != 0) {
    std::fprintf(stderr, "tee-sim fp frr-far: the sensor's bring-up (fp init) failed\n");
    return 1;
  }
  size_t frames = 0;
  for (const auto &finger : set.fingers)
    frames += finger.size();
  say("set: " + o.dataset.string() + ", chip type " + std::to_string(set.chip_type) + " (" + std::to_string(set.rows) +
      " x " + std::to_string(set.cols) + "), " + std::to_string(set.fingers.size()) + " fingers, " +
      std::to_string(frames) + " frames; the first " + std::to_string(o.enroll) + " of each finger enrol it");
  // Measured once, before the first class, and used as the same baseline for every class's ratio.
  uint64_t floor_ns = 0;
  if (!query_floor(port, floor_ns))
    return 1;
  std::vector<std::pair<uint32_t, ClassCounts>> results;
  for (uint32_t safe_class : o.classes) {
    ClassRun run(port, set, safe_class, o.enroll);
    const bool complete = run.run();
    // Sent before the result is looked at, so the harness is cancelled after a failed class as
    // well as between classes.
    cancel_harness(port);
    if (!complete)
      return 1;
    print_class(safe_class, run.counts(), floor_ns);
    results.emplace_back(safe_class, run.counts());
  }
  print_anchor(results);
  return 0;
}

} // namespace teesim
