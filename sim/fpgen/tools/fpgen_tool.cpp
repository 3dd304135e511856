// fpgen-tool: writes synthetic fingerprints, contact sheets, datasets and
// heart-beat sequences for people and tests to use.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "fpgen/dataset.h"
#include "fpgen/heartbeat.h"
#include "fpgen/impression.h"
#include "fpgen/master.h"
#include "fpgen/png.h"
#include "fpgen/render.h"
#include "fpgen/sensor.h"

namespace {

// Command-line front end for the fingerprint and heart-beat generators. main picks a command by
// its first argument, parse turns the remaining words into an Args map, and the cmd_ function
// converts and checks its options, calls the library and writes the result. Bad input travels as
// an exception to main, which prints it with this text and exits with 2; a failed write comes back
// as 1. The seed defaults to 1, so a command repeated without one starts from the same seed.
constexpr const char* kUsage =
    "usage:\n"
    "  fpgen-tool master  --seed S [--pattern P] --out FILE.png\n"
    "  fpgen-tool sheet   --seed S [--pattern P] [--chip T] [--count N] [--zoom Z] --out FILE.png\n"
    "  fpgen-tool dataset --out DIR [--seed S] [--chip T] [--fingers N] [--impressions K] [--png]\n"
    "  fpgen-tool heartbeat --out FILE.csv [--seed S] [--bpm B] [--seconds T] [--amplitude A]\n"
    "                       [--jitter J] [--symmetric]\n"
    "patterns: arch, tented-arch, left-loop, right-loop, whorl, double-loop\n";

// Holds option values as raw text under their names without the dashes. Conversion happens when a
// command asks for a value, so a malformed number is reported only by a command that reads that
// option.
struct Args {
  std::map<std::string, std::string> opt;
  bool has(const std::string& k) const { return opt.count(k) != 0; }
  std::string str(const std::string& k, const std::string& def = "") const {
    auto it = opt.find(k);
    return it == opt.end() ? def : it->second;
  }
  // Base 0 lets strtoll read the prefix: "0x10" is 16 and "010" is 8.
  long long num(const std::string& k, long long def) const {
    auto it = opt.find(k);
    if (it == opt.end()) return def;
    char* end = nullptr;
    const long long v = std::strtoll(it->second.c_str(), &end, 0);
    // end still at the start means no digits were found; anything left at end is trailing text, as
    // in "12x". Both are refused.
    if (end == it->second.c_str() || *end != '\0') throw std::invalid_argument("--" + k + " needs a number");
    return v;
  }
  double real(const std::string& k, double def) const {
    auto it = opt.find(k);
    if (it == opt.end()) return def;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0') throw std::invalid_argument("--" + k + " needs a number");
    return v;
  }
};

Args parse(int argc, char** argv) {
  Args a;
  // argv[0] is the program and argv[1] the command, which main handles.
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument " + k);
    k = k.substr(2);
    // These two are flags: being present is their whole meaning, so the next word is not consumed.
    if (k == "png" || k == "symmetric") {
      a.opt[k] = "1";
    } else {
      if (i + 1 >= argc) throw std::invalid_argument("--" + k + " needs a value");
      // The next word is taken whatever it looks like, so "--seed -5" works. When an option is
      // repeated, the last value wins.
      a.opt[k] = argv[++i];
    }
  }
  return a;
}

std::string required(const Args& a, const std::string& k) {
  if (!a.has(k)) throw std::invalid_argument("--" + k + " is required");
  return a.str(k);
}

fpgen::MasterParams master_params(const Args& a) {
  fpgen::MasterParams p;
  // Without the option p.pattern stays unset, which leaves the choice to make_master.
  if (!a.has("pattern")) return p;
  const std::string name = a.str("pattern");
  // Names are compared with pattern_name's own spelling. A new class has to be added to this list
  // and to the usage text to be selectable.
  for (auto c : {fpgen::PatternClass::Arch, fpgen::PatternClass::TentedArch, fpgen::PatternClass::LeftLoop,
                 fpgen::PatternClass::RightLoop, fpgen::PatternClass::Whorl, fpgen::PatternClass::DoubleLoop})
    if (name == fpgen::pattern_name(c)) p.pattern = c;
  if (!p.pattern) throw std::invalid_argument("unknown pattern " + name);
  return p;
}

int cmd_master(const Args& a) {
  const auto m = fpgen::make_master(static_cast<uint64_t>(a.num("seed", 1)), master_params(a));
  if (!fpgen::write_file(required(a, "out"), fpgen::encode_png(fpgen::master_picture(m)))) return 1;
  // Tells the user which class was made, useful when no pattern was asked for.
  std::printf("%s\n", fpgen::pattern_name(m.pattern.pattern_class()));
  return 0;
}

int cmd_sheet(const Args& a) {
  const uint64_t seed = static_cast<uint64_t>(a.num("seed", 1));
  const auto geo = fpgen::chip_geometry(static_cast<int>(a.num("chip", 8)));
  if (!geo) throw std::invalid_argument("unknown chip type");
  const long count = a.num("count", 6), zoom = a.num("zoom", 2);
  // Checked before any rendering; the count also bounds the loop below to 50 * 64 = 3200 tries.
  if (count < 1 || count > 64 || zoom < 1 || zoom > 8) throw std::invalid_argument("--count 1-64, --zoom 1-8");
  const auto m = fpgen::make_master(seed, master_params(a));
  // The XOR gives this generator another starting point than the one make_master gets from the
  // same seed. The order of draws fixes the sheet: first the sensor's seed, then pose and frame
  // seed per tile.
  fpgen::Rng rng(seed ^ 0x5eedull);
  const fpgen::SensorModel sensor(*geo, rng.next());
  std::vector<fpgen::SheetItem> items;
  // The cap keeps the loop finite when few poses land on the finger: 6 tiles allow 300 tries,
  // after which the sheet has fewer tiles.
  for (int tries = 0; static_cast<long>(items.size()) < count && tries < 50 * count; ++tries) {
    const auto p = fpgen::random_impression(m, geo->rows, geo->cols, rng);
    const auto imp = fpgen::render_impression(m, geo->rows, geo->cols, p);
    // A skipped impression draws no frame seed, so changing this limit also changes the tiles that
    // follow.
    if (imp.contact_area() < 0.55) continue;  // mostly off the finger: not worth a tile
    items.push_back({p.pose, sensor.finger_frame(imp, {rng.next()})});
  }
  const auto sheet = fpgen::contact_sheet(m, items, static_cast<int>(zoom));
  return fpgen::write_file(required(a, "out"), fpgen::encode_png(sheet)) ? 0 : 1;
}

int cmd_dataset(const Args& a) {
  fpgen::DatasetSpec spec;
  spec.seed = static_cast<uint64_t>(a.num("seed", 1));
  spec.chip_type = static_cast<int>(a.num("chip", 8));
  spec.fingers = static_cast<int>(a.num("fingers", 10));
  spec.impressions = static_cast<int>(a.num("impressions", 8));
  // Read before the dataset is made, so a missing --out fails at once and not after the rendering.
  const std::string dir = required(a, "out");
  const auto set = fpgen::make_dataset(spec);
  std::error_code ec;
  // The error code overload does not throw on a file system error; the outcome is left to
  // write_dataset.
  std::filesystem::create_directories(dir, ec);
  return fpgen::write_dataset(set, dir, a.has("png")) ? 0 : 1;
}

int cmd_heartbeat(const Args& a) {
  fpgen::HeartBeatParams p;
  // The struct's own values are the defaults, so they are not repeated here.
  p.bpm = a.real("bpm", p.bpm);
  p.seconds = a.real("seconds", p.seconds);
  p.amplitude = a.real("amplitude", p.amplitude);
  p.jitter = a.real("jitter", p.jitter);
  p.symmetric = a.has("symmetric");
  if (p.bpm < 20 || p.bpm > 250 || p.seconds < 0 || p.seconds > 3600)
    throw std::invalid_argument("--bpm 20-250, --seconds 0-3600");
  if (p.amplitude < 0 || p.amplitude > 10000 || p.jitter < 0 || p.jitter > 0.5)
    throw std::invalid_argument("--amplitude 0-10000, --jitter 0-0.5");
  const auto s = fpgen::heart_beat_samples(p, static_cast<uint64_t>(a.num("seed", 1)));
  std::string text = "index,value\n";
  for (size_t i = 0; i < s.size(); ++i) text += std::to_string(i) + "," + std::to_string(s[i]) + "\n";
  return fpgen::write_file(required(a, "out"), std::vector<uint8_t>(text.begin(), text.end())) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  // Runs before parse, so --help works after a command too and is not taken for an option that
  // lacks its value.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  try {
    const Args a = parse(argc, argv);
    int rc;
    if (cmd == "master") rc = cmd_master(a);
    else if (cmd == "sheet") rc = cmd_sheet(a);
    else if (cmd == "dataset") rc = cmd_dataset(a);
    else if (cmd == "heartbeat") rc = cmd_heartbeat(a);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // Commands return non-zero only when a write fails; wrong arguments arrive as exceptions
    // below.
    if (rc != 0) std::fprintf(stderr, "fpgen-tool: could not write the output\n");
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fpgen-tool: %s\n%s", e.what(), kUsage);
    return 2;
  }
}
