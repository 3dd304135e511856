// Raw frame layouts of the kavro variants.
#include "kavro_raw_render.h"

#include <cstring>

namespace sim::kavro {

namespace {

// Packs frames into raw bytes, four 12-bit samples to six bytes. For three variant ids the whole
// frame is one run in stored pixel order; for the rest an image goes out column by column and a
// nav frame row by row, each line zero-padded to a fixed length.
bool row_order(uint16_t id) { return id == 0x2202 || id == 0x2205 || id == 0x220C; }

// One raw line per pixel line of `count` samples, padded to line_bytes.
std::vector<uint8_t> lines_of(const std::vector<std::vector<uint16_t>> &lines, size_t line_bytes) {
  // A packed line must fit in line_bytes, or it spills into the next line or past the buffer.
  std::vector<uint8_t> raw(lines.size() * line_bytes, 0);
  for (size_t l = 0; l < lines.size(); ++l)
    pack_samples(lines[l].data(), lines[l].size(), raw.data() + l * line_bytes);
  return raw;
}

} // namespace

// Ten samples take 2 * 6 + 4 = 16 bytes.
size_t packed_bytes(size_t n) { return n / 4 * 6 + (n % 4 != 0 ? 4 : 0); }

void pack_samples(const uint16_t *s, size_t n, uint8_t *out) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4, out += 6) {
    // Samples 0x123, 0x456, 0x789, 0xABC become 61 23 89 45 AB C7.
    out[0] = static_cast<uint8_t>((s[i] >> 8 & 0x0F) | (s[i + 1] & 0x0F) << 4);
    out[1] = static_cast<uint8_t>(s[i]);
    out[2] = static_cast<uint8_t>(s[i + 2]);
    out[3] = static_cast<uint8_t>(s[i + 1] >> 4);
    out[4] = static_cast<uint8_t>(s[i + 3] >> 4);
    out[5] = static_cast<uint8_t>((s[i + 2] >> 8 & 0x0F) | (s[i + 3] & 0x0F) << 4);
  }
  // A leftover pair fills four bytes, the third zero.
  if (i + 2 <= n) {
    out[0] = static_cast<uint8_t>((s[i] >> 8 & 0x0F) | (s[i + 1] & 0x0F) << 4);
    out[1] = static_cast<uint8_t>(s[i]);
    out[2] = 0;
    out[3] = static_cast<uint8_t>(s[i + 1] >> 4);
  }
}

std::vector<uint8_t> render_image_raw(uint16_t id, const fpgen::Frame &image, int lines) {
  if (row_order(id)) {
    std::vector<uint8_t> raw(packed_bytes(image.pixels.size()));
    pack_samples(image.pixels.data(), image.pixels.size(), raw.data());
    return raw;
  }
  std::vector<std::vector<uint16_t>> columns(static_cast<size_t>(image.cols));
  for (int c = 0; c < image.cols; ++c)
    for (int r = 0; r < image.rows; ++r)
      columns[static_cast<size_t>(c)].push_back(image.at(r, c));
  // At 12 bits a sample, 64 lines give 96 bytes per column.
  return lines_of(columns, static_cast<size_t>(lines) * 3 / 2);
}

std::vector<uint8_t> render_nav_raw(uint16_t id, const fpgen::Frame &nav, int lines) {
  // On this path `lines` has no effect, since the frame is packed without padding.
  if (row_order(id))
    return render_image_raw(id, nav, lines);
  std::vector<std::vector<uint16_t>> rows(static_cast<size_t>(nav.rows));
  for (int l = 0; l < nav.rows; ++l)
    for (int x = 0; x < nav.cols; ++x)
      rows[static_cast<size_t>(l)].push_back(nav.at(l, x));
  return lines_of(rows, static_cast<size_t>(lines) * 3 / 2);
}

} // namespace sim::kavro
