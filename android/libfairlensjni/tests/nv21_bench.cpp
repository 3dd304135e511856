// The NV21 converters per frame, beside a memcpy of the same frame (the
// floor), on 1920 x 1080 and 4000 x 3000 images.
//   nv21_bench [--brief]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fairlens/nv21_convert.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the mean wall time of one call in milliseconds: the loop's total divided by iterations,
// which must not be 0. f runs iterations + 1 times, and its first run stays outside the clock so
// that first-touch costs don't count.
template <typename F>
double ms_per_frame(int iterations, F f) {
  f();  // warm up
  const auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  if (argc > 1 && !brief) {
    std::printf("Usage: nv21_bench [--brief]\n");
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const int iterations = brief ? 2 : 20;
  const int sizes[][2] = {{1920, 1080}, {4000, 3000}};
  int ok = 1;
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    const size_t px = static_cast<size_t>(w) * h;
    // NV21 takes one luma byte per pixel and a V/U pair per 2 x 2 block, hence 3/2: 1920 x 1080
    // gives 3110400 bytes against 8294400 for RGBA.
    std::vector<uint8_t> rgba(px * 4), nv21(px * 3 / 2), copy(px * 4);
    // A varied but repeatable pattern: byte 0 is 0, byte 1 is 2654435761 >> 13 = 324027, cut to
    // 187.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const double to = ms_per_frame(iterations, [&] { ok &= rgba_to_nv21(nv21.data(), rgba.data(), w, h); });
    // This overwrites rgba, so the converter to NV21 must be timed first to read the pattern.
    const double from = ms_per_frame(iterations, [&] { ok &= nv21_to_rgba(rgba.data(), 0, nv21.data(), w, h); });
    const double floor_rgba = ms_per_frame(iterations, [&] { std::memcpy(copy.data(), rgba.data(), px * 4); });
    std::printf("rgba_to_nv21 %dx%d: %.2f ms per frame, memcpy of the RGBA frame %.3f ms, ratio %.1f\n", w, h, to,
                floor_rgba, to / floor_rgba);
    std::printf("nv21_to_rgba %dx%d: %.2f ms per frame, memcpy of the RGBA frame %.3f ms, ratio %.1f\n", w, h, from,
                floor_rgba, from / floor_rgba);
  }
  return ok ? 0 : 1;
}
