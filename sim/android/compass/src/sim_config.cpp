/*
 * Turns the settings text into a Config: load_config strips each line, cuts it at the first '='
 * and gives key and value to apply, which checks the value with the small parsers and stores it.
 * Everything is collected in a local Config that reaches the caller only when the whole file was
 * good. Segments and scheduled values are appended in file order, and that order matters later:
 * segments form the trajectory, and scheduled_at lets the last matching entry win.
 */
#include "sim_config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace compass_sim {

namespace {

// Base 0 lets a setting be decimal, hex or octal: "16", "0x10" and "020" all give 16. The empty
// text needs its own test, because strtol stops right at its terminator and would look successful.
bool parse_long(const std::string& s, long* out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_double(const std::string& s, double* out) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0') return false;
  *out = v;
  return true;
}

// An empty part between two separators is kept, but nothing follows a final one: "1,,2" gives
// three parts, "1,2," gives two and the empty text none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Values are stored as they are parsed, so a bad one leaves out half written. That does no harm
// here, since load_config then drops the whole Config.
bool parse_doubles(const std::string& s, double* out, size_t n) {
  const auto parts = split(s, ',');
  if (parts.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!parse_double(parts[i], &out[i])) return false;
  return true;
}

// "<sample>,<rest>"
bool parse_scheduled(const std::string& s, int* sample, std::string* rest) {
  // Only the first comma separates, so the rest may hold commas itself or be empty: "12," means
  // sample 12 with an empty text.
  const size_t comma = s.find(',');
  long v;
  if (comma == std::string::npos || !parse_long(s.substr(0, comma), &v) || v < 0) return false;
  *sample = static_cast<int>(v);
  *rest = s.substr(comma + 1);
  return true;
}

// The "(assignment, true)" form makes a stored value count as success even when it is 0. An
// unknown key falls through to false and so stops the load.
bool apply(Config& c, const std::string& key, const std::string& value) {
  long l;
  int sample;
  std::string rest;
  if (key == "seed") return parse_long(value, &l) && (c.seed = static_cast<uint64_t>(l), true);
  if (key == "postures") return parse_long(value, &l) && l > 0 && (c.postures = static_cast<int>(l), true);
  if (key == "field") return parse_double(value, &c.field);
  if (key == "inclination") return parse_double(value, &c.inclination);
  if (key == "noise") return parse_double(value, &c.noise);
  if (key == "accel_noise") return parse_double(value, &c.accel_noise);
  if (key == "soft_iron") {
    // Giving either distortion turns the random one off for both; the one not given keeps its
    // default, the identity matrix or the zero offset.
    c.random_distortion = false;
    return parse_doubles(value, c.soft_iron, 9);
  }
  if (key == "hard_iron") {
    c.random_distortion = false;
    return parse_doubles(value, c.hard_iron, 3);
  }
  if (key == "layout") return parse_long(value, &l) && (c.layout = static_cast<int32_t>(l), true);
  if (key == "chip_info") return c.chip_info = value, true;
  // The address is part of the key and follows the same number rules: "reg60=5" and "reg0x3c=5"
  // set the same register.
  if (key.rfind("reg", 0) == 0) {
    long address;
    if (!parse_long(key.substr(3), &address) || !parse_long(value, &l)) return false;
    c.registers[static_cast<int32_t>(address)] = static_cast<int32_t>(l);
    return true;
  }
  if (key == "motion") {
    Segment s;
    s.kind = Segment::kMotion;
    return parse_long(value, &l) && l > 0 && (s.samples = static_cast<int>(l), c.segments.push_back(s), true);
  }
  if (key == "hold") {
    // samples,heading[,pitch,roll]
    const auto parts = split(value, ',');
    Segment s;
    if ((parts.size() != 2 && parts.size() != 4) || !parse_long(parts[0], &l) || l <= 0 ||
        !parse_double(parts[1], &s.heading))
      return false;
    s.samples = static_cast<int>(l);
    if (parts.size() == 4 && (!parse_double(parts[2], &s.pitch) || !parse_double(parts[3], &s.roll)))
      return false;
    // Pushed only after every part has parsed. With two parts, pitch and roll stay 0.
    c.segments.push_back(s);
    return true;
  }
  // The list already starts with {0, "20"}; a line "period=0,50" is added after it and overrides
  // it, because the later match wins.
  if (key == "period") return parse_scheduled(value, &sample, &rest) && (c.periods.push_back({sample, rest}), true);
  if (key == "not_opened") {
    for (const std::string& call : split(value, ',')) {
      if (!parse_long(call, &l) || l < 1) return false;
      c.not_opened.push_back(static_cast<int>(l));
    }
    return true;
  }
  if (key == "charger")
    return parse_scheduled(value, &sample, &rest) && (c.chargers.push_back({sample, rest}), true);
  if (key == "pause") {
    return parse_scheduled(value, &sample, &rest) && parse_long(rest, &l) && l > 0 &&
           (c.pauses_ms[sample] = static_cast<int>(l), true);
  }
  if (key == "fail") {
    // request,call[,call...]
    const auto parts = split(value, ',');
    long request;
    if (parts.size() < 2 || !parse_long(parts[0], &request)) return false;
    // Call numbers add up over several lines for one request: "fail=16,1" and "fail=16,3" together
    // make calls 1 and 3 fail.
    for (size_t i = 1; i < parts.size(); ++i) {
      if (!parse_long(parts[i], &l) || l < 1) return false;
      c.failures[static_cast<unsigned long>(request)].push_back(static_cast<int>(l));
    }
    return true;
  }
  if (key == "mag_text") return parse_scheduled(value, &sample, &rest) && (c.mag_texts[sample] = rest, true);
  if (key == "acc_text") return parse_scheduled(value, &sample, &rest) && (c.acc_texts[sample] = rest, true);
  return false;
}

}  // namespace

bool load_config(const char* path, Config* out) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "compass-sim: cannot read the settings file %s\n", path);
    return false;
  }
  Config c;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so the number in the message is the line's place in the
    // file.
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !apply(c, line.substr(0, eq), line.substr(eq + 1))) {
      std::fprintf(stderr, "compass-sim: %s:%d: bad setting '%s'\n", path, number, line.c_str());
      return false;
    }
  }
  // Without any segment the run is one calibration motion of 1073741824 samples.
  if (c.segments.empty()) c.segments.push_back(Segment{Segment::kMotion, 1 << 30, 0, 0, 0});
  *out = c;
  return true;
}

// Takes the last match in list order, not the highest index, so entries belong in ascending order.
// With {0, "20"} and {100, "50"}, sample 99 gets "20" and sample 100 gets "50". Returns null if
// nothing applies yet; the pointer refers into the list and ends with it.
const std::string* scheduled_at(const std::vector<Scheduled>& list, int sample) {
  const std::string* found = nullptr;
  for (const Scheduled& s : list)
    if (s.from_sample <= sample) found = &s.value;
  return found;
}

}  // namespace compass_sim
