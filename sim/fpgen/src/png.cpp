// PNG: signature, IHDR, one IDAT holding the zlib stream of the filtered
// scan lines (filter type 0 on every line), IEND. Every chunk carries the
// CRC-32 of its type and data.
#include "fpgen/png.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fpgen {

namespace {

// PNG stores integers with the most significant byte first, whatever the byte order of the host.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  // The length counts the data alone, without the type or the CRC.
  put_be32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, so the CRC below starts at the type and leaves the length
  // out.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put_be32(out, static_cast<uint32_t>(crc));
}

// Expects raw_lines with the filter byte already in front of each scan line. The size test here
// catches a 0 x 0 image, which passes the callers' sample count check with an empty vector.
std::vector<uint8_t> encode(int width, int height, int bit_depth, const std::vector<uint8_t>& raw_lines) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("png: empty image");
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr, static_cast<uint32_t>(height));
  ihdr.push_back(static_cast<uint8_t>(bit_depth));
  ihdr.push_back(0);  // greyscale
  ihdr.push_back(0);  // deflate
  ihdr.push_back(0);  // adaptive filtering
  ihdr.push_back(0);  // no interlace
  put_chunk(out, "IHDR", ihdr);

  // compressBound gives the worst-case size, so the buffer has room even for data that does not
  // shrink. compress2 then overwrites packed_len with the real length, and the resize below keeps
  // the unused tail out of IDAT.
  uLongf packed_len = compressBound(static_cast<uLong>(raw_lines.size()));
  std::vector<uint8_t> packed(packed_len);
  if (compress2(packed.data(), &packed_len, raw_lines.data(), static_cast<uLong>(raw_lines.size()), 9) != Z_OK)
    throw std::runtime_error("png: deflate failed");
  packed.resize(packed_len);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace

std::vector<uint8_t> encode_png_gray8(int width, int height, const std::vector<uint8_t>& samples) {
  if (samples.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
    throw std::invalid_argument("png: sample count does not match the size");
  std::vector<uint8_t> lines;
  // One extra byte per line holds the filter type: a 3 x 2 image takes 2 * (1 + 3) = 8 bytes.
  lines.reserve(samples.size() + static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    lines.push_back(0);
    const auto row = samples.begin() + static_cast<ptrdiff_t>(y) * width;
    lines.insert(lines.end(), row, row + width);
  }
  return encode(width, height, 8, lines);
}

std::vector<uint8_t> encode_png_gray16(int width, int height, const std::vector<uint16_t>& samples) {
  if (samples.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
    throw std::invalid_argument("png: sample count does not match the size");
  std::vector<uint8_t> lines;
  lines.reserve(samples.size() * 2 + static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    lines.push_back(0);
    for (int x = 0; x < width; ++x) {
      const uint16_t v = samples[static_cast<size_t>(y) * width + x];
      // 16-bit samples also go high byte first: 0x1234 is written as 0x12, 0x34.
      lines.push_back(static_cast<uint8_t>(v >> 8));
      lines.push_back(static_cast<uint8_t>(v));
    }
  }
  return encode(width, height, 16, lines);
}

// Replaces an existing file. The unique_ptr closes the file on every return path, but its deleter
// discards the result of fclose, so the explicit flush is what reports a late write error. A
// failed write can leave a partial file behind.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
  return std::fflush(f.get()) == 0;
}

}  // namespace fpgen
