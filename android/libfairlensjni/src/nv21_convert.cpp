/*
 * Converts whole images between NV21 and packed RGB layouts. The exported functions only choose an
 * Order and an alpha; from_nv21 and to_nv21 do the work for every layout. Both check their
 * arguments before the first write and keep no state between calls. They see pointers and
 * dimensions but no buffer lengths, so the caller must provide full-sized buffers, and source and
 * destination must not overlap.
 */
#include "fairlens/nv21_convert.h"

#include <cstddef>

namespace {

// Even sizes matter because the loops step by two and touch x + 1 and the next line without
// further checks.
bool valid(const void* a, const void* b, int width, int height) {
  return a && b && width >= 2 && height >= 2 && width % 2 == 0 && height % 2 == 0;
}

// Turns a value scaled by 256 into a byte. Clamping comes first because the sums in store_pixel
// can be negative or pass 65535, and the cast would wrap them.
inline uint8_t channel(int v) {
  if (v < 1) return 0;
  if (v > 65534) return 255;
  return static_cast<uint8_t>(v >> 8);
}

// Byte positions of R, G, B (and A, or -1) in an interleaved pixel.
struct Order {
  // size is the number of bytes from one pixel to the next.
  int r, g, b, a, size;
};
constexpr Order kRgb{0, 1, 2, -1, 3};
constexpr Order kBgr{2, 1, 0, -1, 3};
constexpr Order kRgba{0, 1, 2, 3, 4};
constexpr Order kBgra{2, 1, 0, 3, 4};

inline void store_pixel(uint8_t* out, int y, int v, int u, Order o, uint8_t alpha) {
  // Luma of 16 or less counts as black.
  const int c = y <= 16 ? 0 : 298 * (y - 16);
  // The constants fold in the chroma offset of 128 and a rounding half: 409 * 128 - 128 = 52224.
  // For y = 235 and v = u = 128, red is (65262 + 128) >> 8 = 255.
  out[o.r] = channel(c + 409 * v - 52224);
  out[o.g] = channel(c + 39552 - 208 * v - 100 * u);
  out[o.b] = channel(c + 516 * u - 65920);
  if (o.a >= 0) out[o.a] = alpha;
}

int from_nv21(uint8_t* dst, const uint8_t* src, int width, int height, Order o, uint8_t alpha) {
  if (!valid(dst, src, width, height)) return 0;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const uint8_t* chroma = src + w * h;
  // Two lines at a time; each block's four pixels share one V, U pair.
  for (size_t y = 0; y < h; y += 2) {
    const uint8_t* l0 = src + y * w;
    const uint8_t* l1 = l0 + w;
    // A chroma line is also w bytes, w / 2 pairs, and serves two luma lines; x therefore indexes
    // its pair directly.
    const uint8_t* vu = chroma + (y / 2) * w;
    uint8_t* o0 = dst + y * w * o.size;
    uint8_t* o1 = o0 + w * o.size;
    for (size_t x = 0; x < w; x += 2) {
      const int v = vu[x], u = vu[x + 1];
      store_pixel(o0 + x * o.size, l0[x], v, u, o, alpha);
      store_pixel(o0 + (x + 1) * o.size, l0[x + 1], v, u, o, alpha);
      store_pixel(o1 + x * o.size, l1[x], v, u, o, alpha);
      store_pixel(o1 + (x + 1) * o.size, l1[x + 1], v, u, o, alpha);
    }
  }
  return 1;
}

inline uint8_t luma(const uint8_t* p, Order o) {
  // The weights add up to 220, so black gives 16 and white (56100 + 128) >> 8 = 219, plus 16, is
  // 235. No clamp is needed.
  return static_cast<uint8_t>(((66 * p[o.r] + 129 * p[o.g] + 25 * p[o.b] + 128) >> 8) + 16);
}

int to_nv21(uint8_t* dst, const uint8_t* src, int width, int height, Order o) {
  if (!valid(dst, src, width, height)) return 0;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  for (size_t i = 0; i < w * h; ++i) dst[i] = luma(src + i * o.size, o);
  uint8_t* chroma = dst + w * h;
  for (size_t y = 0; y < h; y += 2) {
    const uint8_t* upper = src + y * w * o.size;
    const uint8_t* lower = upper + w * o.size;
    uint8_t* vu = chroma + (y / 2) * w;
    for (size_t x = 0; x < w; x += 2) {
      // Chroma is sampled, not averaged: the block's left column supplies it, and the right column
      // affects luma only.
      const uint8_t* pu = upper + x * o.size;  // gives U
      const uint8_t* pv = lower + x * o.size;  // gives V
      // The weights cancel out, so any grey gives 128. Pure blue gives 112 + 128 = 240 and the
      // lowest result is 16, which fits a byte.
      const int u = ((112 * pu[o.b] - 74 * pu[o.g] - 38 * pu[o.r] + 128) >> 8) + 128;
      const int v = ((112 * pv[o.r] - 94 * pv[o.g] - 18 * pv[o.b] + 128) >> 8) + 128;
      vu[x] = static_cast<uint8_t>(v);
      vu[x + 1] = static_cast<uint8_t>(u);
    }
  }
  return 1;
}

}  // namespace

extern "C" {

int nv21_to_rgb(uint8_t* dst, const uint8_t* nv21, int width, int height) {
  // The 0 is never stored, since kRgb has no alpha position.
  return from_nv21(dst, nv21, width, height, kRgb, 0);
}

int nv21_to_bgr(uint8_t* dst, const uint8_t* nv21, int width, int height) {
  return from_nv21(dst, nv21, width, height, kBgr, 0);
}

int nv21_to_rgba(uint8_t* dst, uint8_t alpha, const uint8_t* nv21, int width, int height) {
  return from_nv21(dst, nv21, width, height, kRgba, alpha);
}

int nv21_to_bgra(uint8_t* dst, uint8_t alpha, const uint8_t* nv21, int width, int height) {
  return from_nv21(dst, nv21, width, height, kBgra, alpha);
}

int rgba_to_nv21(uint8_t* nv21, const uint8_t* rgba, int width, int height) {
  // The source's alpha is not read.
  return to_nv21(nv21, rgba, width, height, kRgba);
}

int bgra_to_nv21(uint8_t* nv21, const uint8_t* bgra, int width, int height) {
  return to_nv21(nv21, bgra, width, height, kBgra);
}

}  // extern "C"
