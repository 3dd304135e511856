// Sensor geometry of every chip type the fingerprint application knows:
// image size, navigation frame size and how a navigation frame is laid out
// (n lines of `nav_stride` pixels) for the finger-down detection.
#pragma once

#include <optional>

namespace fpgen {

struct ChipGeometry {
  int chip_type = 0;
  const char* name = "";
  int rows = 0;
  int cols = 0;
  int nav_rows = 0;  // navigation frame as the application's sensor record gives it
  int nav_cols = 0;
  int nav_frames = 0;
  int series = 0;
  // Navigation frame as delivered: nav_lines lines of nav_stride pixels. When
  // `nav_transposed` a line is one image column (nav_stride = rows), else one
  // image row (nav_stride = cols). 0 lines: the chip has no navigation frame.
  int nav_lines = 0;
  int nav_stride = 0;
  bool nav_transposed = false;
  // Lines are taken every nav_gap-th image column (or row) across the die,
  // centred; nav_gap is the chip's third navigation word (1 for whole images).
  int nav_gap = 1;
  // The navigation-rows value the chip's registers hand to the finger-down
  // detection (0 on the variant whose navigation frames are whole images).
  int fdt_nav_rows = 0;
  bool centre_stripe = false;

  int pixels() const { return rows * cols; }
  int nav_pixels() const { return nav_lines * nav_stride; }
};

// None for a type outside 0-18.
std::optional<ChipGeometry> chip_geometry(int chip_type);

// The chip types of the kavro family (with finger-down detection layouts).
inline constexpr int kKavroChipTypes[] = {7, 8, 9, 10, 11, 12, 13, 14};

}  // namespace fpgen
