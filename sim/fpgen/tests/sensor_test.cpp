// Raw frames: geometry per chip type, the direction and size of the finger
// signal, determinism, navigation strips, heart-beat sequences and the
// dataset files with their ground truth.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "fpgen/dataset.h"
#include "fpgen/heartbeat.h"
#include "fpgen/sensor.h"

namespace fpgen {
namespace {

// Checks the synthetic sensor, heart-beat and dataset generators against values worked out in the
// tests. Most sensor tests build a SensorModel from chip_geometry and a sensor seed, make an
// Impression, then compare a base frame with a finger frame, so a finger's effect is base minus
// finger. Frames are indexed at(row, col), but the impression, gain and offset maps at(col, row);
// swapping them compares different pixels. Where a test needs exact differences, it repeats the
// frame seed and conditions or turns the noise off; otherwise it compares averages.
double mean(const Frame& f) {
  double s = 0;
  for (uint16_t v : f.pixels) s += v;
  return s / static_cast<double>(f.pixels.size());
}

TEST(FpgenSensorTest, GeometryOfEveryChipType) {
  struct Case {
    int type, rows, cols, nav_lines, nav_stride, fdt_nav_rows;
  };
  // A navigation line runs along one side of the die, so nav_stride equals rows or cols: 64 for
  // the 64 x 176 type 7, 108 for the 88 x 108 type 9. Types 16 and 18 have no navigation lines,
  // hence their zeros.
  for (const Case& c : {Case{0, 68, 118, 15, 68, 0}, Case{2, 96, 96, 15, 96, 0}, Case{7, 64, 176, 26, 64, 26},
                        Case{8, 88, 108, 88, 108, 0}, Case{9, 88, 108, 25, 108, 25}, Case{10, 80, 80, 25, 80, 25},
                        Case{11, 112, 132, 25, 132, 25}, Case{12, 54, 176, 28, 54, 28},
                        Case{13, 64, 120, 25, 64, 25}, Case{14, 64, 80, 25, 64, 25}, Case{16, 60, 128, 0, 0, 0},
                        Case{18, 88, 108, 0, 0, 0}}) {
    const auto g = chip_geometry(c.type);
    // ASSERT, not EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(g) << c.type;
    EXPECT_EQ(g->rows, c.rows) << c.type;
    EXPECT_EQ(g->cols, c.cols) << c.type;
    EXPECT_EQ(g->nav_lines, c.nav_lines) << c.type;
    EXPECT_EQ(g->nav_stride, c.nav_stride) << c.type;
    EXPECT_EQ(g->fdt_nav_rows, c.fdt_nav_rows) << c.type;
  }
  // An unknown number gives an empty result, not a default geometry, so a caller has to check
  // before dereferencing.
  EXPECT_FALSE(chip_geometry(19));
  EXPECT_FALSE(chip_geometry(-1));
}

TEST(FpgenSensorTest, AFingerLowersTheReadingMostUnderRidges) {
  const auto g = *chip_geometry(10);
  const SensorModel s(g, 4);
  const MasterPrint m = make_master(31);
  ImpressionParams p;
  p.dryness = 0;
  const Impression imp = render_impression(m, g.rows, g.cols, p);
  // The two frames use different seeds, so their noise does not cancel; the drops below are
  // therefore averaged over many pixels instead of compared one by one.
  const Frame base = s.base_frame({1}), finger = s.finger_frame(imp, {2});
  ASSERT_EQ(finger.pixels.size(), static_cast<size_t>(g.pixels()));
  EXPECT_NEAR(mean(base), s.params().level, 30);
  double ridge = 0, valley = 0, nr = 0, nv = 0;
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      EXPECT_LE(finger.at(r, c), kRawMax);
      // Pixels at the edge of the touch get only part of the signal and would pull both averages
      // down.
      if (imp.contact.at(c, r) < 0.99f) continue;
      const double drop = static_cast<double>(base.at(r, c)) - finger.at(r, c);
      // Values between 0.1 and 0.9 are the slopes between ridge and valley; they belong to neither
      // average.
      if (imp.ridge.at(c, r) > 0.9f) {
        ridge += drop;
        nr += 1;
      }
      if (imp.ridge.at(c, r) < 0.1f) {
        valley += drop;
        nv += 1;
      }
    }
  // Guards the divisions below and makes sure each average rests on enough pixels to smooth out
  // the noise.
  ASSERT_GT(nr, 100);
  ASSERT_GT(nv, 100);
  EXPECT_NEAR(ridge / nr, s.params().ridge_drop, 120);
  EXPECT_NEAR(valley / nv, s.params().valley_drop, 60);
  // A drift moves every reading; a negative finger scale raises it.
  EXPECT_NEAR(mean(s.base_frame({1, 200})) - mean(base), 200, 2);
  FrameConditions up{2};
  up.finger_scale = -1;
  // With the scale at -1 the finger adds to the reading, so the mean must end up above the empty
  // frame.
  EXPECT_GT(mean(s.finger_frame(imp, up)), mean(base) + 300);
}

TEST(FpgenSensorTest, SameSeedsSameFramesAndBadPixelsAreStuck) {
  const auto g = *chip_geometry(8);
  // The second argument is the sensor's seed: a and b are the same device, c is another of the
  // same type. The frame seed passed to base_frame varies the reading within one device.
  const SensorModel a(g, 7), b(g, 7), c(g, 8);
  EXPECT_EQ(a.base_frame({3}).pixels, b.base_frame({3}).pixels);
  EXPECT_NE(a.base_frame({3}).pixels, a.base_frame({4}).pixels);
  EXPECT_NE(a.base_frame({3}).pixels, c.base_frame({3}).pixels);
  // Without a bad pixel the loop below would pass without checking anything.
  ASSERT_FALSE(a.bad_pixels().empty());
  const Frame f = a.base_frame({5, 0, 0, 0, 1.0, 0.0});
  for (const auto& bp : a.bad_pixels()) {
    // Stuck pixels sit at the two ends of the raw range; other kinds are not checked in this test.
    if (bp.kind == SensorModel::BadPixel::Kind::StuckLow) {
      EXPECT_EQ(f.at(bp.row, bp.col), 0);
    } else if (bp.kind == SensorModel::BadPixel::Kind::StuckHigh) {
      EXPECT_EQ(f.at(bp.row, bp.col), kRawMax);
    }
  }
}

TEST(FpgenSensorTest, DefectPlanReplacesRandomBadPixelsAndIsTheTruth) {
  using Kind = SensorModel::BadPixel::Kind;
  const auto g = *chip_geometry(13);  // 64 x 120
  DefectPlan plan;
  plan.pixel(3, 4, Kind::Dead)
      .pixel(5, 6, Kind::StuckLow)
      .pixel(7, 8, Kind::StuckHigh)
      .weak(9, 10, 0.8)
      .cluster(20, 30, Kind::Dead)
      .column(100, Kind::Dead)
      .row(60, Kind::StuckHigh)
      .pixel(60, 100, Kind::StuckLow)  // named again: the last defect holds
      .pixel(64, 0, Kind::Dead)        // outside: dropped
      .weak(-1, 3, 0.5);
  const SensorModel s(g, 11, SensorParams{}, plan);
  // 4 pixels, 25 cluster pixels, 64 column pixels, 119 more on the row.
  ASSERT_EQ(s.bad_pixels().size(), 4u + 25 + 64 + 119);
  // A stamp of one level presses the whole die alike, so a pixel that fails to move does so
  // because of its defect, not because it lies under a valley.
  const Impression flat = flat_stamp(g.rows, g.cols, 0.5);
  FrameConditions quiet{1};
  // Without noise the stuck and dead readings can be compared for equality.
  quiet.noise_sigma = 0;
  FrameConditions drifted = quiet;
  drifted.drift = 400;
  const Frame base = s.base_frame(quiet), pressed = s.finger_frame(flat, quiet), up = s.base_frame(drifted);
  // What a dead pixel is expected to read: its own offset, rounded, with no share of level, drift
  // or finger.
  const auto offset = [&](int r, int c) { return static_cast<uint16_t>(std::lround(s.offset().at(c, r))); };
  for (const auto& b : s.bad_pixels()) {
    SCOPED_TRACE(testing::Message() << b.row << "," << b.col);
    switch (b.kind) {
      case Kind::StuckLow: EXPECT_EQ(pressed.at(b.row, b.col), 0); break;
      case Kind::StuckHigh: EXPECT_EQ(pressed.at(b.row, b.col), kRawMax); break;
      // Checked under the stamp and under a drift of 400; neither may move the reading.
      case Kind::Dead:
        EXPECT_EQ(pressed.at(b.row, b.col), offset(b.row, b.col));
        EXPECT_EQ(up.at(b.row, b.col), offset(b.row, b.col));
        break;
      case Kind::Weak: break;
    }
  }
  // This pixel was named as Dead by the column, StuckHigh by the row and StuckLow last, so it must
  // read 0.
  EXPECT_EQ(pressed.at(60, 100), 0);
  EXPECT_EQ(up.at(60, 100), 0);
  // The weak pixel moves 0.8 times as far under the stamp as its gain says.
  const SensorModel clean(g, 11);
  // The sensor without a plan has the same seed, 11, so it serves as the reference for this
  // pixel's normal drop. The tolerance of 1 allows for readings being whole numbers.
  const double drop = base.at(9, 10) - pressed.at(9, 10);
  const double clean_drop = clean.base_frame(quiet).at(9, 10) - clean.finger_frame(flat, quiet).at(9, 10);
  EXPECT_NEAR(drop, 0.8 * clean_drop, 1.0);
  // A sound pixel next to it follows the drift and the stamp.
  EXPECT_EQ(up.at(12, 12) - base.at(12, 12), 400);
}

TEST(FpgenSensorTest, FlatStampLowersEveryPixelByItsGainTimesOneLevel) {
  const auto g = *chip_geometry(10);
  SensorParams sp;
  // A stuck or dead pixel would not follow the formula checked below.
  sp.bad_pixel_fraction = 0;
  const SensorModel s(g, 4, sp);
  FrameConditions quiet{1};
  quiet.noise_sigma = 0;
  for (double level : {0.0, 0.5, 1.0}) {
    const Impression flat = flat_stamp(g.rows, g.cols, level);
    EXPECT_DOUBLE_EQ(flat.contact_area(), 1.0);
    const Frame base = s.base_frame(quiet), pressed = s.finger_frame(flat, quiet);
    // Interpolates between the two drops: level 0 gives valley_drop, level 1 gives ridge_drop and
    // 0.5 the value halfway. The pixel's own gain then scales it.
    const double want = sp.valley_drop + (sp.ridge_drop - sp.valley_drop) * level;
    // Steps of 7 and 5 sample 12 x 16 = 192 of the 6400 pixels, spread over the die.
    for (int r = 0; r < g.rows; r += 7)
      for (int c = 0; c < g.cols; c += 5)
        EXPECT_NEAR(base.at(r, c) - pressed.at(r, c), s.gain().at(c, r) * want, 1.0) << level << " " << r << "," << c;
  }
}

TEST(FpgenSensorTest, CentreStripeMovesOnlyTheCentreLines) {
  const auto g = *chip_geometry(13);
  SensorParams sp;
  sp.bad_pixel_fraction = 0;
  const SensorModel s(g, 9, sp);
  // Both frames share seed and conditions, so the stripe shift is the one thing that can make them
  // differ.
  FrameConditions a{1, 0, 0, 0, 1.0, 0.0}, b = a;
  b.stripe_shift = 20;
  const Frame fa = s.base_frame(a), fb = s.base_frame(b);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      // On this 64 x 120 die the stripe is row 31 and columns 58 to 60. A pixel where they cross
      // moves by 20 once, not twice.
      const bool stripe = r == g.rows / 2 - 1 || (c >= g.cols / 2 - 2 && c <= g.cols / 2);
      EXPECT_EQ(fb.at(r, c) - fa.at(r, c), stripe ? 20 : 0) << r << "," << c;
    }
}

TEST(FpgenSensorTest, NavigationFramesAreStripsOfTheImage) {
  for (int type : {7, 8, 9, 11}) {
    const auto g = *chip_geometry(type);
    // Type 8 has 88 lines for 88 rows, so its lines are adjacent and the frame covers the whole
    // image.
    EXPECT_EQ(g.nav_gap, type == 8 ? 1 : g.nav_frames) << type;
    // The lines span the die: 26 x 6 of 176 columns, 25 x 3 of 88 rows.
    if (type != 8) {
      // The lines must span at least 80% of the die: type 7 covers 25 * 6 + 1 = 151 columns
      // against a bound of 140, type 9 covers 24 * 3 + 1 = 73 rows against 70.
      EXPECT_GE((g.nav_lines - 1) * g.nav_gap + 1, (g.nav_transposed ? g.cols : g.rows) * 8 / 10) << type;
    }
    const SensorModel s(g, 3);
    const MasterPrint m = make_master(40 + type, {160, 200, 6, std::nullopt});
    const Impression imp = render_impression(m, g.rows, g.cols, {});
    FrameConditions cond{6};
    // Both calls get the same conditions, seed included, so a strip pixel must equal its image
    // pixel exactly, noise and all.
    const Frame img = s.finger_frame(imp, cond), nav = s.nav_frame(imp, cond);
    ASSERT_EQ(nav.rows, g.nav_lines);
    ASSERT_EQ(nav.cols, g.nav_stride);
    // Line l, position k is the image pixel it was cut from: lines every
    // G-th column (or row) across the die, centred on it.
    const int across = g.nav_transposed ? g.cols : g.rows;
    const int first = (across - ((g.nav_lines - 1) * g.nav_gap + 1)) / 2;
    for (int l : {0, nav.rows / 2, nav.rows - 1}) {
      const int k = nav.cols / 3, at = first + l * g.nav_gap;
      EXPECT_EQ(s.nav_line_position(l), at) << type;
      // In a transposed strip the line number picks an image column and the position along the
      // line picks the row.
      const uint16_t want = g.nav_transposed ? img.at(k, at) : img.at(at, k);
      EXPECT_EQ(nav.at(l, k), want) << type << " line " << l;
    }
  }
  // A chip without navigation lines gives an empty frame, not an error.
  EXPECT_TRUE(SensorModel(*chip_geometry(15), 1).nav_base_frame().pixels.empty());
}

TEST(FpgenSensorTest, ManyFramesAreCheap) {
  const auto g = *chip_geometry(14);
  const SensorModel s(g, 2);
  const MasterPrint m = make_master(50);
  Rng rng(1);
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t checksum = 0;
  for (int i = 0; i < 500; ++i) {
    const Impression imp = render_impression(m, g.rows, g.cols, random_impression(m, g.rows, g.cols, rng));
    // Reading a pixel from each frame into a value checked later keeps the work from being
    // optimised away.
    checksum += s.finger_frame(imp, {rng.next()}).pixels[static_cast<size_t>(i) % g.pixels()];
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(checksum, 0u);
  EXPECT_LT(secs, 20.0);  // generous for loaded sanitizer builds; ~0.3 s when optimised
}

TEST(FpgenHeartBeatTest, BeatsAtTheRequestedRate) {
  for (double bpm : {60.0, 90.0, 120.0}) {
    HeartBeatParams p;
    p.bpm = bpm;
    p.seconds = 20;
    const auto s = heart_beat_samples(p, 5);
    // 20 seconds give 1000 samples, so the rate is 50 samples a second.
    ASSERT_EQ(s.size(), 1000u);
    // Count systolic peaks: local maxima well above the wandering baseline.
    int peaks = 0, last = -100;
    for (size_t i = 2; i + 2 < s.size(); ++i) {
      double local = 0;
      // Averages 25 samples around i. Positions past either end repeat the end sample, so dividing
      // by 25 stays right there too.
      for (int k = -12; k <= 12; ++k) local += s[std::clamp<long>(static_cast<long>(i) + k, 0, 999)];
      local /= 25;
      // Comparing with >= on the left and > on the right counts a two-sample flat top once. The
      // gap of more than 10 samples drops noise peaks on the same beat, yet is well below the 25
      // samples between beats at 120 bpm.
      if (s[i] > local + 0.4 * p.amplitude && s[i] >= s[i - 1] && s[i] > s[i + 1] && static_cast<int>(i) - last > 10) {
        ++peaks;
        last = static_cast<int>(i);
      }
    }
    // 20 seconds are a third of a minute, so 60 bpm should give 20 peaks.
    EXPECT_NEAR(peaks, bpm / 3, 2) << bpm;
  }
  // The samples are all 7, so a 0 in a call marks a slot that carries no sample: slots 0 and 6
  // here, while slot 5 does carry one.
  const auto calls = heart_beat_calls(std::vector<uint16_t>(23, 7));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0][0], 0);
  EXPECT_EQ(calls[0][5], 7);
  EXPECT_EQ(calls[0][6], 0);
}

TEST(FpgenHeartBeatTest, SymmetricWaveRisesAsLongAsItFalls) {
  for (bool symmetric : {false, true}) {
    HeartBeatParams p;
    p.bpm = 60;
    p.seconds = 20;
    // With jitter, noise and wander off, beats are equally long and the largest sample of a beat
    // is its true peak.
    p.jitter = 0;
    p.noise = 0;
    p.wander = 0;
    p.symmetric = symmetric;
    const HeartBeatSequence seq = heart_beat_sequence(p, 3);
    EXPECT_DOUBLE_EQ(seq.period_samples, 50.0);
    // One beat may be cut off at an end. ASSERT, because beat_starts[2] and [3] are read next.
    ASSERT_NEAR(static_cast<double>(seq.beat_starts.size()), 20.0, 1.0);
    // Within one whole beat: samples from its start to its peak, and from the peak to the next start.
    const int a = seq.beat_starts[2], b = seq.beat_starts[3];
    const auto peak = std::max_element(seq.samples.begin() + a, seq.samples.begin() + b) - seq.samples.begin();
    const long rise = peak - a, fall = b - peak;
    if (symmetric) {
      EXPECT_NEAR(static_cast<double>(rise), static_cast<double>(fall), 2.0);
    } else {
      // In a beat of 50 samples this means the peak comes within the first 12.
      EXPECT_GT(fall, 3 * rise);
    }
  }
}

TEST(FpgenDatasetTest, FilesAndGroundTruth) {
  DatasetSpec spec;
  spec.fingers = 3;
  spec.impressions = 3;
  spec.chip_type = 10;
  spec.master = {160, 200, 6, std::nullopt};
  const Dataset set = make_dataset(spec);
  ASSERT_EQ(set.samples.size(), 9u);
  // The first impression of a finger overlaps itself completely.
  EXPECT_DOUBLE_EQ(set.samples[0].overlap_with_first, 1.0);
  const auto pairs = dataset_pairs(set);
  int genuine = 0, impostor = 0;
  for (const auto& p : pairs) {
    (p.genuine ? genuine : impostor)++;
    if (p.genuine) {
      EXPECT_EQ(set.samples[p.a].finger, set.samples[p.b].finger);
    }
  }
  // Three impressions form 3 pairs per finger, 9 over three fingers. Of the 27 possible pairs
  // across fingers just 3 are expected.
  EXPECT_EQ(genuine, 9);
  EXPECT_EQ(impostor, 3);
  // The same spec gives the same frames.
  EXPECT_EQ(make_dataset(spec).samples[4].frame.pixels, set.samples[4].frame.pixels);

  std::string tmpl = (std::filesystem::temp_directory_path() / "fpgen-dataset-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and tmpl
  // holds the real path afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  ASSERT_TRUE(write_dataset(set, dir.string(), true));
  EXPECT_EQ(std::filesystem::file_size(dir / "f001_i02.raw"), 2u * 80 * 80);
  EXPECT_TRUE(std::filesystem::exists(dir / "f001_i02.png"));
  std::ifstream truth(dir / "truth.csv");
  std::string line;
  int lines = 0;
  while (std::getline(truth, line)) ++lines;
  // One line for each of the 9 samples and one more.
  EXPECT_EQ(lines, 10);
  // The raw file holds the frame's pixels, low byte first.
  std::ifstream raw(dir / "f000_i01.raw", std::ios::binary);
  unsigned char b[2];
  raw.read(reinterpret_cast<char*>(b), 2);
  // samples[1] is finger 0, impression 1: the impressions of one finger lie next to each other.
  EXPECT_EQ(b[0] | (b[1] << 8), set.samples[1].frame.pixels[0]);
  std::filesystem::remove_all(dir);
  EXPECT_THROW(make_dataset({1, 1, 42, 1, {}}), std::invalid_argument);
}

}  // namespace
}  // namespace fpgen
