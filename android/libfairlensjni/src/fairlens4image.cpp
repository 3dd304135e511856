// The exported filter functions over the one filter object of the process.
#include "fairlens/fairlens4image.h"

#include <cstdint>

namespace {

// One object per process, created by Init and released by UnInit; the
// application calls from one thread at a time.
FairlensImageAlgorithm* g_filter = nullptr;

}  // namespace

extern "C" {

int Fairlens4Image_Init(void) {
  if (g_filter) return FAIRLENS_NOT_INITIALISED;
  FairlensImageAlgorithm* filter = nullptr;
  if (Create_Fairlens_Image_Algorithm(0, &filter) != 0 || !filter) return FAIRLENS_CREATE_FAILED;
  g_filter = filter;
  return g_filter->initialise();
}

int Fairlens4Image_UnInit(void) {
  FairlensImageAlgorithm* filter = g_filter;
  g_filter = nullptr;
  if (!filter) return 0;
  filter->uninitialise();
  return filter->release();
}

const FairlensVersion* Fairlens4Image_GetVersion(void) {
  return g_filter ? g_filter->get_version() : nullptr;
}

int Fairlens4Image_SetFeatureLevel(int feature, int level) {
  return g_filter ? g_filter->set_feature_level(feature, level) : 0;
}

int Fairlens4Image_GetFeatureLevel(int feature) {
  return g_filter ? g_filter->get_feature_level(feature) : 0;
}

int Fairlens4Image_FaceDetect(OffscreenImage* image) {
  if (!g_filter) return 0;
  alignas(4) uint8_t result[FAIRLENS_FACE_RESULT_SIZE];
  MMemSet(result, 0, sizeof result);
  if (g_filter->face_detect(image, result) != 0) return 0;
  const uint8_t* p = result + FAIRLENS_FACE_COUNT_OFFSET;
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

int Fairlens4Image_Process(OffscreenImage* src, OffscreenImage* dst) {
  if (!g_filter) return FAIRLENS_NOT_INITIALISED;
  return g_filter->process(src, dst, nullptr, nullptr);
}

}  // extern "C"
