// The kavro variants' raw frame layouts, written forward from pixels: the
// chip packs 12-bit samples four to 6 bytes; f, l and fn send frames in row
// order; e, g, k, j and h send one column (or navigation line) per raw line,
// padded to the frame's line count (g's 54-sample lines end in a 4-byte
// group of two samples).
#pragma once

#include <cstdint>
#include <vector>

#include "fpgen/sensor.h"

namespace sim::kavro {

// Packs n samples (n even); a count of 2 mod 4 ends in a 4-byte group.
void pack_samples(const uint16_t *samples, size_t n, uint8_t *out);
// Bytes pack_samples writes for n samples.
size_t packed_bytes(size_t n);

// Image frame: rows x cols pixels in row order; `lines` raw lines per column
// for the column variants (each line_bytes = lines x 3/2).
std::vector<uint8_t> render_image_raw(uint16_t variant_id, const fpgen::Frame &image, int lines);
// Navigation frame: nav lines of `rows` pixels (row order for l and fn);
// each raw line of the column variants is padded to `lines` x 3/2 bytes.
std::vector<uint8_t> render_nav_raw(uint16_t variant_id, const fpgen::Frame &nav, int lines);

} // namespace sim::kavro
