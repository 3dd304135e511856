// A row-major 2-D grid of values with bounds-checked access and bilinear
// sampling; the generator's images, masks and fields are all planes.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace fpgen {

template <class T>
class Plane {
 public:
  Plane() = default;
  Plane(int width, int height, T fill = T{})
      : w_(width), h_(height), v_(static_cast<size_t>(width) * static_cast<size_t>(height), fill) {}

  int width() const { return w_; }
  int height() const { return h_; }
  size_t size() const { return v_.size(); }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }

  T& at(int x, int y) { return v_[static_cast<size_t>(y) * w_ + x]; }
  const T& at(int x, int y) const { return v_[static_cast<size_t>(y) * w_ + x]; }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::vector<T>& values() { return v_; }
  const std::vector<T>& values() const { return v_; }

  // Bilinear interpolation at a real position; outside the grid the value
  // is `outside`.
  double sample(double x, double y, double outside = 0.0) const {
    if (!(x >= 0.0 && y >= 0.0 && x <= w_ - 1.0 && y <= h_ - 1.0)) return outside;
    int x0 = static_cast<int>(x);
    int y0 = static_cast<int>(y);
    if (x0 >= w_ - 1) x0 = w_ - 2;
    if (y0 >= h_ - 1) y0 = h_ - 2;
    if (x0 < 0 || y0 < 0) return static_cast<double>(at(0, 0));
    const double fx = x - x0, fy = y - y0;
    const double a = at(x0, y0), b = at(x0 + 1, y0);
    const double c = at(x0, y0 + 1), d = at(x0 + 1, y0 + 1);
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
  }

 private:
  int w_ = 0;
  int h_ = 0;
  std::vector<T> v_;
};

}  // namespace fpgen
