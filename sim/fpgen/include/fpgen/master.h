// Master fingerprints: the whole ridge pattern of one synthetic finger,
// grown from noise by iterated oriented band-pass filtering along the
// finger's orientation and frequency fields.
#pragma once

#include <cstdint>
#include <optional>

#include "fpgen/pattern.h"
#include "fpgen/plane.h"

namespace fpgen {

struct MasterParams {
  int width = 256;   // pixels at the sensor pitch
  int height = 320;
  int iterations = 9;
  // The pattern class; none draws one by the usual relative frequencies.
  std::optional<PatternClass> pattern;
};

struct MasterPrint {
  uint64_t seed = 0;
  FingerPattern pattern;
  Plane<float> ridge;  // 1 on a ridge crest, 0 in a valley
  Plane<float> mask;   // 1 inside the finger pad, falling to 0 at its edge

  int width() const { return ridge.width(); }
  int height() const { return ridge.height(); }
  double centre_x() const { return (ridge.width() - 1) * 0.5; }
  double centre_y() const { return (ridge.height() - 1) * 0.5; }
};

// The same seed and parameters give the same master, bit for bit.
MasterPrint make_master(uint64_t seed, const MasterParams& params = {});

}  // namespace fpgen
