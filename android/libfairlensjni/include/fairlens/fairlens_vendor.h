/* What the bridge relies on of the filter maker's libraries: the image
 * record, the version record, the filter object's operations in their slot
 * order, its factory, and the base library's memory calls. The records use
 * the host's natural layout. */
#ifndef FAIRLENS_VENDOR_H
#define FAIRLENS_VENDOR_H

#include <stdint.h>

#define FAIRLENS_FORMAT_RGBA32 0x302u /* 770 */
#define FAIRLENS_FORMAT_NV21 0x802u   /* 2050 */

#define FAIRLENS_FACE_RESULT_SIZE 644
#define FAIRLENS_FACE_COUNT_OFFSET 512

typedef struct {
  uint32_t format;
  int32_t width;
  int32_t height;
  uint8_t* plane[4];
  int32_t pitch[4];
} OffscreenImage;

typedef struct {
  int32_t codebase;
  int32_t major;
  int32_t minor;
  int32_t build;
  const char* version; /* the version text */
  const char* build_date;
  const char* copyright;
} FairlensVersion;

#ifdef __cplusplus
/* The filter object. The first three slots are not used by the bridge. */
class FairlensImageAlgorithm {
 public:
  virtual void reserved0() = 0;
  virtual void reserved1() = 0;
  virtual void reserved2() = 0;
  virtual int release() = 0;
  virtual int initialise() = 0;
  virtual void uninitialise() = 0;
  virtual const FairlensVersion* get_version() = 0;
  virtual int set_feature_level(int feature, int level) = 0;
  virtual int get_feature_level(int feature) = 0;
  /* result: FAIRLENS_FACE_RESULT_SIZE bytes; 0 = success. */
  virtual int face_detect(OffscreenImage* image, void* result) = 0;
  virtual int process(OffscreenImage* src, OffscreenImage* dst, void* reserved1, void* reserved2) = 0;

 protected:
  ~FairlensImageAlgorithm() = default;
};

extern "C" {
/* 0 = success; kind 0 is the image beauty filter. */
int Create_Fairlens_Image_Algorithm(int kind, FairlensImageAlgorithm** out);
#endif

void* MMemAlloc(void* context, int32_t size);
void MMemFree(void* context, void* p);
void MMemSet(void* p, int32_t value, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
