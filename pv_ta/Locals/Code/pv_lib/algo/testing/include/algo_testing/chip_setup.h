// The application's records set up for one chip type, as the tests and
// benchmarks of its algorithms need them.
#pragma once

#include <cstdint>
#include <string>

#include "fpgen/chip.h"

namespace algo_testing {

// g_config (defaults, chip type, series, bad-point frame count) and g_sensor
// (rows, columns, pixel count) for a chip type; its geometry from the
// generator's table. Throws for a type without one.
fpgen::ChipGeometry configureChip(int chip_type, uint32_t frame_count = 5);

// Whether the stand-in log holds this line.
bool logged(const std::string& line);

}  // namespace algo_testing
