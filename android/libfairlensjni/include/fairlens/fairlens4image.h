/* The exported filter functions of libfairlensjni over one process-wide
 * filter object. Statuses: 5 when the object is missing (or exists, for
 * Init), 1 when it cannot be created; other values are the filter's own.
 * One caller at a time: the object reference has no lock. */
#ifndef FAIRLENS4IMAGE_H
#define FAIRLENS4IMAGE_H

#include "fairlens/fairlens_vendor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAIRLENS_NOT_INITIALISED 5
#define FAIRLENS_CREATE_FAILED 1

int Fairlens4Image_Init(void);
int Fairlens4Image_UnInit(void);
const FairlensVersion* Fairlens4Image_GetVersion(void);
int Fairlens4Image_SetFeatureLevel(int feature, int level);
int Fairlens4Image_GetFeatureLevel(int feature);
/* The number of faces, 0 on failure or without an object. */
int Fairlens4Image_FaceDetect(OffscreenImage* image);
int Fairlens4Image_Process(OffscreenImage* src, OffscreenImage* dst);

#ifdef __cplusplus
}
#endif

#endif
