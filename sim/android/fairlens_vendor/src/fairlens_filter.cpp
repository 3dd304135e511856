// The filter object of the stand-in (libtembril_fairlens). Its rule is
// exact so that a test can recompute it:
//   Process:    every luma byte += level of feature 1, clamped to 0..255;
//               chroma untouched.
//   FaceDetect: counts the 16 x 16 blocks on the 16-pixel grid whose luma
//               is all 255, stored little-endian at byte 512 of the result.
#include "fairlens_filter.h"

#include <cstring>

#include "vendor_stats.h"

namespace {

constexpr int kFeatures = 16;
constexpr int kBrightness = 1;
constexpr int kBlock = 16;
constexpr int kBadArgument = 1;
constexpr int kNotReady = 4;

const FairlensVersion kVersion = {4, 1, 0, 7, "Fairlens host stand-in 4.1.0.7", "2017-03-06",
                                  "host stand-in"};

// The null test comes first, so the later ones may read the image. The chroma pitch is held
// against the full width because NV21 stores width / 2 pairs of two bytes per chroma row.
bool valid_nv21(const OffscreenImage* img) {
  return img && img->format == FAIRLENS_FORMAT_NV21 && img->width >= 2 && img->height >= 2 &&
         img->plane[0] && img->plane[1] && img->pitch[0] >= img->width && img->pitch[1] >= img->width;
}

// Starts not ready, with all levels 0. Process and face_detect answer kNotReady until initialise
// is called and again after uninitialise; levels can be set at any time and outlast both.
class Filter final : public FairlensImageAlgorithm {
 public:
  void reserved0() override {}
  void reserved1() override {}
  void reserved2() override {}

  // Deletes the object, so it must come from new and the pointer is dead after this call.
  int release() override {
    fairlens_vendor_count(kCountRelease);
    delete this;
    return 0;
  }
  int initialise() override {
    fairlens_vendor_count(kCountInitialise);
    ready_ = true;
    return 0;
  }
  void uninitialise() override {
    fairlens_vendor_count(kCountUninitialise);
    ready_ = false;
  }
  const FairlensVersion* get_version() override { return &kVersion; }
  // Any level is accepted, negative ones included; process clamps the resulting bytes instead.
  int set_feature_level(int feature, int level) override {
    if (feature < 0 || feature >= kFeatures) return kBadArgument;
    levels_[feature] = level;
    return 0;
  }
  // An index out of range gives 0, which looks the same as a level of 0.
  int get_feature_level(int feature) override {
    return feature >= 0 && feature < kFeatures ? levels_[feature] : 0;
  }

  int face_detect(OffscreenImage* img, void* result) override {
    fairlens_vendor_count(kCountFaceDetect);
    if (!ready_) return kNotReady;
    if (!valid_nv21(img) || !result) return kBadArgument;
    int32_t faces = 0;
    // Only whole blocks count: a 40 x 40 image has four, and its last 8 columns and rows are
    // ignored.
    for (int by = 0; by + kBlock <= img->height; by += kBlock) {
      for (int bx = 0; bx + kBlock <= img->width; bx += kBlock) {
        bool marker = true;
        for (int y = 0; y < kBlock && marker; ++y) {
          const uint8_t* row = img->plane[0] + static_cast<size_t>(by + y) * img->pitch[0] + bx;
          for (int x = 0; x < kBlock; ++x)
            if (row[x] != 255) {
              marker = false;
              break;
            }
        }
        if (marker) ++faces;
      }
    }
    // The result buffer must reach at least four bytes beyond this offset. Storing byte by byte
    // fixes the order on any host: 258 becomes 2, 1, 0, 0.
    uint8_t* p = static_cast<uint8_t*>(result) + FAIRLENS_FACE_COUNT_OFFSET;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(faces) >> (8 * i));
    return 0;
  }

  // Source and destination may be the same image, since each luma byte depends only on itself.
  int process(OffscreenImage* src, OffscreenImage* dst, void*, void*) override {
    fairlens_vendor_count(kCountProcess);
    if (!ready_) return kNotReady;
    if (!valid_nv21(src) || !valid_nv21(dst) || src->width != dst->width || src->height != dst->height)
      return kBadArgument;
    const int level = levels_[kBrightness];
    for (int y = 0; y < src->height; ++y) {
      const uint8_t* in = src->plane[0] + static_cast<size_t>(y) * src->pitch[0];
      uint8_t* out = dst->plane[0] + static_cast<size_t>(y) * dst->pitch[0];
      for (int x = 0; x < src->width; ++x) {
        // The sum is an int, so it can leave the byte range before the clamp: 250 + 10 becomes
        // 255, 5 - 10 becomes 0.
        const int v = in[x] + level;
        out[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
    // In place, the chroma is already there, and memcpy must not be given overlapping memory.
    // Copying by rows allows the two pitches to differ.
    if (src != dst) {
      for (int y = 0; y < src->height / 2; ++y)
        std::memcpy(dst->plane[1] + static_cast<size_t>(y) * dst->pitch[1],
                    src->plane[1] + static_cast<size_t>(y) * src->pitch[1], static_cast<size_t>(src->width));
    }
    return 0;
  }

 private:
  // Private, so that outside code can end the object only through release.
  ~Filter() = default;
  bool ready_ = false;
  int levels_[kFeatures] = {};
};

}  // namespace

// The caller owns the object and gives it back with release.
extern "C" FairlensImageAlgorithm* fairlens_filter_new() { return new Filter(); }
