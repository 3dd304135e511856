// Runs one converter of libfairlensjni on a source read from stdin and
// writes the return value (one byte) and the destination to stdout. The
// destination starts filled with 0xAB so that untouched bytes show.
//   nv21_probe <rgb|bgr|rgba|bgra|rgba2nv21|bgra2nv21> <width> <height> [alpha]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fairlens/nv21_convert.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc < 4 ? stderr : stdout,
                 "Usage: nv21_probe <rgb|bgr|rgba|bgra|rgba2nv21|bgra2nv21> <width> <height> [alpha]\n");
    return argc < 4 ? 2 : 0;
  }
  const std::string fn = argv[1];
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const uint8_t alpha = static_cast<uint8_t>(argc > 4 ? std::atoi(argv[4]) : 0);
  const size_t pixels = static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0);
  std::vector<uint8_t> src;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) src.insert(src.end(), chunk, chunk + n);
  std::vector<uint8_t> dst(pixels * 4 + 16, 0xAB);
  src.resize(std::max(src.size(), pixels * 4 + 16));
  int r;
  if (fn == "rgb") r = nv21_to_rgb(dst.data(), src.data(), w, h);
  else if (fn == "bgr") r = nv21_to_bgr(dst.data(), src.data(), w, h);
  else if (fn == "rgba") r = nv21_to_rgba(dst.data(), alpha, src.data(), w, h);
  else if (fn == "bgra") r = nv21_to_bgra(dst.data(), alpha, src.data(), w, h);
  else if (fn == "rgba2nv21") r = rgba_to_nv21(dst.data(), src.data(), w, h);
  else if (fn == "bgra2nv21") r = bgra_to_nv21(dst.data(), src.data(), w, h);
  else {
    std::fprintf(stderr, "nv21_probe: unknown converter '%s'\n", fn.c_str());
    return 2;
  }
  const uint8_t code = static_cast<uint8_t>(r);
  std::fwrite(&code, 1, 1, stdout);
  std::fwrite(dst.data(), 1, dst.size(), stdout);
  return 0;
}
