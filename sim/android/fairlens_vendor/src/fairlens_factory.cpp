// The factory of the image algorithms (libtembril_fairlens_image_algorithm):
// kind 0 is the beauty filter; any other kind fails with 1.
#include "fairlens_filter.h"
#include "vendor_stats.h"

extern "C" int Create_Fairlens_Image_Algorithm(int kind, FairlensImageAlgorithm** out) {
  fairlens_vendor_count(kCountCreate);
  if (!out) return 1;
  *out = nullptr;
  if (kind != 0) return 1;
  *out = fairlens_filter_new();
  return 0;
}
