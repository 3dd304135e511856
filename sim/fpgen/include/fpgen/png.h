// Minimal PNG writer for greyscale images (8 or 16 bits a sample), enough
// for a person to look at any generated frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fpgen {

// Encodes a greyscale image; `samples` holds width x height values, row by
// row. 16-bit samples are written big-endian as the format requires.
std::vector<uint8_t> encode_png_gray8(int width, int height, const std::vector<uint8_t>& samples);
std::vector<uint8_t> encode_png_gray16(int width, int height, const std::vector<uint16_t>& samples);

// Writes bytes to a file; false when the file cannot be written completely.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace fpgen
