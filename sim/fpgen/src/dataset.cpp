// Dataset assembly and its files.
#include "fpgen/dataset.h"

#include <cstdio>
#include <stdexcept>

#include "fpgen/png.h"
#include "fpgen/render.h"

namespace fpgen {

namespace {

// Low byte first on any host, row by row with no header, so a reader needs rows and cols from
// truth.csv.
std::vector<uint8_t> raw_bytes(const Frame& f) {
  std::vector<uint8_t> out;
  out.reserve(f.pixels.size() * 2);
  for (uint16_t v : f.pixels) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// Finger 3, impression 12 gives f003_i12. Both the file names and the CSV rows use this, which
// keeps them matching.
std::string sample_name(const Sample& s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%03d_i%02d", s.finger, s.impression);
  return buf;
}

bool write_text(const std::string& path, const std::string& text) {
  return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

Dataset make_dataset(const DatasetSpec& spec) {
  const auto geo = chip_geometry(spec.chip_type);
  if (!geo) throw std::invalid_argument("unknown chip type");
  if (spec.fingers <= 0 || spec.impressions <= 0) throw std::invalid_argument("empty dataset");
  Rng rng(spec.seed);
  // Forking leaves rng unchanged and separates the streams, so extra sensor draws do not shift the
  // fingers.
  Rng sensor_rng = rng.fork(1), finger_rng = rng.fork(2);
  const SensorModel sensor(*geo, sensor_rng.next());
  Dataset set;
  set.geometry = *geo;
  set.base = sensor.base_frame({sensor_rng.next()});
  for (int f = 0; f < spec.fingers; ++f) {
    // Forked by index from a generator that is never advanced, so finger f depends on the seed and
    // f, and raising the finger count leaves earlier fingers as they were.
    Rng frng = finger_rng.fork(static_cast<uint64_t>(f));
    const MasterPrint master = make_master(frng.next(), spec.master);
    // Each finger is touched around a spot of its own, as a user does.
    const Pose spot{frng.uniform(-15, 15), frng.uniform(-20, 20), frng.uniform(-10, 10)};
    Pose first;
    for (int i = 0; i < spec.impressions; ++i) {
      Sample s;
      s.finger = f;
      s.impression = i;
      // Draws from frng before the noise seed and drift below; changing this order changes the
      // data a given seed produces.
      s.params = random_impression(master, geo->rows, geo->cols, frng, spot);
      const Impression imp = render_impression(master, geo->rows, geo->cols, s.params);
      FrameConditions cond;
      cond.noise_seed = frng.next();
      // The base frame was taken with zero drift, so each touch sits up to 15 counts above or
      // below it.
      cond.drift = frng.uniform(-15, 15);
      s.frame = sensor.finger_frame(imp, cond);
      s.contact_area = imp.contact_area();
      // Must be set before the overlap is computed; impression 0 is then compared with itself.
      if (i == 0) first = s.params.pose;
      s.overlap_with_first = window_overlap(s.params.pose, first, geo->rows, geo->cols);
      set.samples.push_back(std::move(s));
    }
  }
  return set;
}

// Pairs every two impressions of one finger, but different fingers only through their impression
// 0, which keeps the impostor count down. With 3 fingers of 4 impressions that is 3 x 6 = 18
// genuine and 3 impostor pairs.
std::vector<SamplePair> dataset_pairs(const Dataset& set) {
  std::vector<SamplePair> out;
  const auto& s = set.samples;
  for (size_t a = 0; a < s.size(); ++a) {
    for (size_t b = a + 1; b < s.size(); ++b) {
      if (s[a].finger == s[b].finger) {
        // The overlap comes from the two poses alone, as the share of a's window inside b's;
        // partial contact does not lower it.
        out.push_back({a, b, true,
                       window_overlap(s[a].params.pose, s[b].params.pose, set.geometry.rows, set.geometry.cols)});
      } else if (s[a].impression == 0 && s[b].impression == 0) {
        out.push_back({a, b, false, 0.0});
      }
    }
  }
  return out;
}

// Stops at the first failed write and leaves the files already written in place; the two CSV files
// come last.
bool write_dataset(const Dataset& set, const std::string& dir, bool png) {
  const std::string base = dir + "/";
  if (!write_file(base + "base.raw", raw_bytes(set.base))) return false;
  if (png && !write_file(base + "base.png", encode_png(frame_picture(set.base)))) return false;
  std::string truth = "file,finger,impression,chip_type,rows,cols,dx,dy,rotation_deg,distortion,pressure,dryness,"
                      "contact_area,overlap_with_first\n";
  char line[512];
  for (const auto& s : set.samples) {
    const std::string name = sample_name(s);
    if (!write_file(base + name + ".raw", raw_bytes(s.frame))) return false;
    if (png && !write_file(base + name + ".png", encode_png(frame_picture(s.frame)))) return false;
    // The order of these values must follow the header in truth.
    std::snprintf(line, sizeof line, "%s.raw,%d,%d,%d,%d,%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f,%.4f\n", name.c_str(),
                  s.finger, s.impression, set.geometry.chip_type, s.frame.rows, s.frame.cols, s.params.pose.dx,
                  s.params.pose.dy, s.params.pose.rotation_deg, s.params.distortion, s.params.pressure,
                  s.params.dryness, s.contact_area, s.overlap_with_first);
    truth += line;
  }
  std::string pairs = "a,b,genuine,overlap\n";
  for (const auto& p : dataset_pairs(set)) {
    std::snprintf(line, sizeof line, "%s.raw,%s.raw,%d,%.4f\n", sample_name(set.samples[p.a]).c_str(),
                  sample_name(set.samples[p.b]).c_str(), p.genuine ? 1 : 0, p.overlap);
    pairs += line;
  }
  // A failed truth.csv means pairs.csv is not attempted.
  return write_text(base + "truth.csv", truth) && write_text(base + "pairs.csv", pairs);
}

}  // namespace fpgen
