// Picture helpers and the contact sheet layout.
#include "fpgen/render.h"

#include <algorithm>
#include <cmath>

#include "fpgen/png.h"

namespace fpgen {

namespace {

// Enlarges by repeating pixels: at zoom 3, target columns 0 to 2 all read source column 0. Pixels
// that fall outside dst are skipped, so a picture may hang over an edge.
void blit(Gray8& dst, const Gray8& src, int x0, int y0, int zoom) {
  for (int y = 0; y < src.height * zoom; ++y)
    for (int x = 0; x < src.width * zoom; ++x) {
      const int dx = x0 + x, dy = y0 + y;
      if (dx >= 0 && dy >= 0 && dx < dst.width && dy < dst.height)
        dst.pixels[static_cast<size_t>(dy) * dst.width + dx] =
            src.pixels[static_cast<size_t>(y / zoom) * src.width + x / zoom];
    }
}

void dot(Gray8& img, double x, double y, uint8_t v) {
  const int xi = static_cast<int>(std::lround(x)), yi = static_cast<int>(std::lround(y));
  if (xi >= 0 && yi >= 0 && xi < img.width && yi < img.height) img.pixels[static_cast<size_t>(yi) * img.width + xi] = v;
}

void line(Gray8& img, double x0, double y0, double x1, double y1, uint8_t v) {
  // The added 1 keeps steps above zero for a line of no length and the spacing below one pixel, so
  // no gaps show: a length of 3 gives 4 steps of 0.75.
  const int steps = static_cast<int>(std::ceil(std::hypot(x1 - x0, y1 - y0))) + 1;
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    dot(img, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, v);
  }
}

}  // namespace

Gray8 master_picture(const MasterPrint& m) {
  Gray8 g{m.width(), m.height(), std::vector<uint8_t>(m.ridge.size())};
  for (size_t i = 0; i < g.pixels.size(); ++i) {
    const double ink = m.ridge.values()[i] * m.mask.values()[i];
    // Full ink maps to 40 and none to 250. Multiplying by the mask fades the ridges out towards
    // the edge of the pad.
    g.pixels[i] = static_cast<uint8_t>(std::lround(250.0 - 210.0 * ink));
  }
  return g;
}

Gray8 frame_picture(const Frame& f, bool stretch) {
  Gray8 g{f.cols, f.rows, std::vector<uint8_t>(f.pixels.size())};
  if (!stretch || f.pixels.empty()) {
    // Limiting to kRawMax before the shift keeps a 12-bit value within a byte: 4095 becomes 255.
    for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = static_cast<uint8_t>(std::min<int>(f.pixels[i], kRawMax) >> 4);
    return g;
  }
  std::vector<uint16_t> sorted = f.pixels;
  std::sort(sorted.begin(), sorted.end());
  // Leaves out about one percent at each end so that a few stuck pixels do not set the range. With
  // 1000 pixels these are sorted entries 10 and 989; below 100 pixels they are the minimum and
  // maximum. A flat frame gets scale 0 and comes out black.
  const double lo = sorted[sorted.size() / 100], hi = sorted[sorted.size() - 1 - sorted.size() / 100];
  const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
  for (size_t i = 0; i < g.pixels.size(); ++i)
    g.pixels[i] = static_cast<uint8_t>(std::clamp(std::lround((f.pixels[i] - lo) * scale), 0L, 255L));
  return g;
}

// Puts the master on the left with each touch's window drawn on it, and the touches to its right
// as equal tiles, sized by the largest frame.
Gray8 contact_sheet(const MasterPrint& m, const std::vector<SheetItem>& items, int zoom) {
  constexpr int kGap = 6;
  Gray8 master = master_picture(m);
  for (size_t k = 0; k < items.size(); ++k) {
    const Frame& f = items[k].frame;
    // The window's outline on the master, in mid grey.
    const auto corner = [&](double r, double c) { return sensor_to_master(items[k].pose, m, f.rows, f.cols, r, c); };
    // The corners go around the window in order, so joining neighbours draws its sides and not its
    // diagonals. Parts of a window beyond the master are clipped in dot().
    const auto a = corner(0, 0), b = corner(0, f.cols - 1), c = corner(f.rows - 1, f.cols - 1), d = corner(f.rows - 1, 0);
    line(master, a.first, a.second, b.first, b.second, 110);
    line(master, b.first, b.second, c.first, c.second, 110);
    line(master, c.first, c.second, d.first, d.second, 110);
    line(master, d.first, d.second, a.first, a.second, 110);
  }
  int tile_w = 0, tile_h = 0;
  for (const auto& it : items) {
    tile_w = std::max(tile_w, it.frame.cols * zoom);
    tile_h = std::max(tile_h, it.frame.rows * zoom);
  }
  const int n = static_cast<int>(items.size());
  // Picks the number of tiles whose stack comes closest to the master's height: (300 + 6) / (96 +
  // 6) gives 3. Seven tiles then need three columns.
  const int per_col =
      tile_h > 0 ? std::max(1, static_cast<int>(std::lround(double(master.height + kGap) / (tile_h + kGap)))) : 1;
  const int grid_cols = n > 0 ? (n + per_col - 1) / per_col : 0;
  const int grid_rows = std::min(n, per_col);
  Gray8 sheet;
  sheet.width = kGap + master.width + kGap + grid_cols * (tile_w + kGap);
  // Rounding per_col can make the stack taller than the master, so the larger height counts. With
  // no items the grid term is negative and the master's height wins.
  sheet.height = kGap + std::max(master.height, grid_rows * (tile_h + kGap) - kGap) + kGap;
  sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height, 255);
  blit(sheet, master, kGap, kGap, 1);
  for (int k = 0; k < n; ++k) {
    // Tiles fill a column downwards before the next one starts: with three per column, tile 4
    // lands in column 1, row 1.
    const int gx = k / per_col, gy = k % per_col;
    // Each tile is stretched on its own, so grey levels cannot be compared between tiles.
    blit(sheet, frame_picture(items[static_cast<size_t>(k)].frame, true), kGap + master.width + kGap + gx * (tile_w + kGap),
         kGap + gy * (tile_h + kGap), zoom);
  }
  return sheet;
}

std::vector<uint8_t> encode_png(const Gray8& image) { return encode_png_gray8(image.width, image.height, image.pixels); }

}  // namespace fpgen
