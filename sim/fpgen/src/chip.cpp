// Geometry table of the chip types.
#include "fpgen/chip.h"

namespace fpgen {

namespace {

// Equal image and navigation sizes mean whole-image frames and a zero size means none; otherwise
// nav_rows is the length of a strip line and nav_cols the number of lines.
ChipGeometry make(int type, const char* name, int rows, int cols, int nav_rows, int nav_cols, int frames, int series) {
  ChipGeometry g;
  g.chip_type = type;
  g.name = name;
  g.rows = rows;
  g.cols = cols;
  g.nav_rows = nav_rows;
  g.nav_cols = nav_cols;
  g.nav_frames = frames;
  g.series = series;
  if (nav_rows > 0 && nav_cols > 0) {
    if (nav_rows == rows && nav_cols == cols) {
      // Whole-image navigation frames.
      g.nav_lines = rows;
      g.nav_stride = cols;
    } else {
      // A strip of nav_cols lines across the long side of the navigation frame.
      g.nav_lines = nav_cols;
      g.nav_stride = nav_rows;
      // Lines as long as the die has rows are image columns: 64x176 with a 64x26 strip gives 26
      // transposed lines, while 88x108 with 108x25 gives 25 untransposed ones.
      g.nav_transposed = nav_rows == rows;
      g.nav_gap = frames > 0 ? frames : 1;
    }
  }
  // Whole-image chips get 0 even in series 1: type 7 gets 26, type 8 gets 0.
  g.fdt_nav_rows = (series == 1 && !(nav_rows == rows && nav_cols == cols)) ? g.nav_lines : 0;
  g.centre_stripe = series == 1;
  return g;
}

}  // namespace

// Types that share a geometry keep their own number in chip_type; an unlisted type gives nullopt.
std::optional<ChipGeometry> chip_geometry(int t) {
  switch (t) {
    case 0: case 3: case 6: return make(t, "series0-68x118", 68, 118, 68, 15, 0, 0);
    case 1: case 2: case 4: case 5: return make(t, "series0-96x96", 96, 96, 96, 15, 0, 0);
    case 7: return make(t, "kavro-e", 64, 176, 64, 26, 6, 1);
    case 8: return make(t, "kavro-f", 88, 108, 88, 108, 2, 1);
    case 9: return make(t, "kavro-fn", 88, 108, 108, 25, 3, 1);
    case 10: return make(t, "kavro-k", 80, 80, 80, 25, 3, 1);
    case 11: return make(t, "kavro-l", 112, 132, 132, 25, 4, 1);
    case 12: return make(t, "kavro-g", 54, 176, 54, 28, 6, 1);
    case 13: return make(t, "kavro-j", 64, 120, 64, 25, 3, 1);
    case 14: return make(t, "kavro-h", 64, 80, 64, 25, 3, 1);
    case 15: case 16: return make(t, "series2-60x128", 60, 128, 0, 0, 0, 2);
    case 17: case 18: return make(t, "series2-88x108", 88, 108, 0, 0, 0, 2);
    default: return std::nullopt;
  }
}

}  // namespace fpgen
