// Genuine and impostor sets for accuracy tests: several impressions of each
// of many synthetic fingers on one sensor, with the ground truth (pose,
// overlap between windows) kept beside every frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fpgen/chip.h"
#include "fpgen/impression.h"
#include "fpgen/master.h"
#include "fpgen/sensor.h"

namespace fpgen {

struct DatasetSpec {
  int fingers = 10;
  int impressions = 8;
  int chip_type = 8;
  uint64_t seed = 1;
  MasterParams master;
};

struct Sample {
  int finger = 0;
  int impression = 0;
  ImpressionParams params;
  Frame frame;
  double contact_area = 0;      // mean contact over the window
  double overlap_with_first = 0;  // window overlap with impression 0 of the finger
};

struct Dataset {
  ChipGeometry geometry;
  Frame base;  // no-finger frame of the sensor
  std::vector<Sample> samples;
};

struct SamplePair {
  size_t a = 0;
  size_t b = 0;
  bool genuine = false;
  double overlap = 0;  // window overlap (0 for impostor pairs)
};

// Throws std::invalid_argument for an unknown chip type or empty counts.
Dataset make_dataset(const DatasetSpec& spec);
// Every pair of impressions of one finger, and impression 0 of every finger
// against impression 0 of every other finger.
std::vector<SamplePair> dataset_pairs(const Dataset& set);

// Writes base.raw, f<finger>_i<impression>.raw (little-endian 16-bit pixels,
// row by row), truth.csv and pairs.csv into an existing directory, and a PNG
// beside every frame when `png` is set. False when a file cannot be written.
bool write_dataset(const Dataset& set, const std::string& dir, bool png);

}  // namespace fpgen
