// The native methods of com.tembril.lib.Fairlens4ImageJni: bring a Java
// image's pixels into the NV21 form the filter works on, run face detection
// or the filter in place, and hand the pixels back.
#include <android/log.h>
#include <jni.h>

#include <cstdint>

#include "fairlens/fairlens4image.h"
#include "fairlens/nv21_convert.h"

#define LOG_TAG "Tembril_C"
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

// Bridge statuses of Process; FaceDetect answers 0 on any failure.
constexpr jint kAccessFailed = 2;
constexpr jint kUnsupportedFormat = 3;

enum class Op { kFaceDetect, kProcess };

jint failure(Op op, jint status) { return op == Op::kProcess ? status : 0; }

jint field_int(JNIEnv* env, jobject obj, jclass cls, const char* name, bool* ok) {
  const jfieldID id = env->GetFieldID(cls, name, "I");
  if (!id) {
    env->ExceptionClear();
    *ok = false;
    return 0;
  }
  return env->GetIntField(obj, id);
}

// Bytes an image of the format needs: w * h * 3 / 2 for NV21, w * h * 4 for
// RGBA, without overflow; -1 for sizes the converters refuse.
int64_t needed_bytes(uint32_t format, jint width, jint height) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return -1;
  const int64_t pixels = static_cast<int64_t>(width) * height;
  return format == FAIRLENS_FORMAT_NV21 ? pixels * 3 / 2 : pixels * 4;
}

// Pins the plane, brings it into NV21 (converting RGBA into a buffer of the
// base library), runs the operation, converts a filtered RGBA image back
// with alpha 0, and releases the plane with its changes copied back.
jint run_pinned(JNIEnv* env, jbyteArray plane, uint32_t format, jint width, jint height, Op op) {
  jbyte* pinned = env->GetByteArrayElements(plane, nullptr);
  if (!pinned) {
    env->ExceptionClear();
    LOGE("GetByteArrayElements Failed!");
    return failure(op, kAccessFailed);
  }
  uint8_t* pixels = reinterpret_cast<uint8_t*>(pinned);
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  uint8_t* nv21 = pixels;
  uint8_t* buffer = nullptr;
  bool ready = true;
  if (format == FAIRLENS_FORMAT_RGBA32) {
    buffer = static_cast<uint8_t*>(MMemAlloc(nullptr, static_cast<int32_t>(luma * 3 / 2)));
    ready = buffer && rgba_to_nv21(buffer, pixels, width, height) == 1;
    nv21 = buffer;
  }
  jint result;
  if (!ready) {
    LOGE("Fairlens image conversion failed\n");
    result = failure(op, kAccessFailed);
  } else {
    OffscreenImage record{};
    record.format = FAIRLENS_FORMAT_NV21;
    record.width = width;
    record.height = height;
    record.plane[0] = nv21;
    record.plane[1] = nv21 + luma;
    record.pitch[0] = record.pitch[1] = width;
    if (op == Op::kFaceDetect) {
      result = Fairlens4Image_FaceDetect(&record);
    } else {
      result = Fairlens4Image_Process(&record, &record);
      // Only a filtered image goes back: after a failed filter the caller's
      // pixels stay as they were.
      if (format == FAIRLENS_FORMAT_RGBA32 && result == 0 &&
          nv21_to_rgba(pixels, 0, nv21, width, height) != 1)
        result = kAccessFailed;
    }
  }
  if (buffer) MMemFree(nullptr, buffer);
  env->ReleaseByteArrayElements(plane, pinned, 0);
  return result;
}

jint run_on_image(JNIEnv* env, jobject image, Op op) {
  if (!image) {
    LOGE("ConverMyColorArrayToNative GetObjectClass Error \n");
    return failure(op, kAccessFailed);
  }
  const jclass cls = env->GetObjectClass(image);
  if (!cls) {
    env->ExceptionClear();
    LOGE("ConverMyColorArrayToNative GetObjectClass Error \n");
    return failure(op, kAccessFailed);
  }
  bool ok = true;
  const jint format = field_int(env, image, cls, "mQeltPixelArrayFormat", &ok);
  const jint width = ok ? field_int(env, image, cls, "mWidth", &ok) : 0;
  const jint height = ok ? field_int(env, image, cls, "mHeight", &ok) : 0;
  jbyteArray plane = nullptr;
  if (ok) {
    const jfieldID id = env->GetFieldID(cls, "mPlane", "[B");
    if (id) {
      plane = static_cast<jbyteArray>(env->GetObjectField(image, id));
    } else {
      env->ExceptionClear();
      ok = false;
    }
  }
  jint result;
  if (!ok) {
    LOGE("Fairlens image fields missing\n");
    result = failure(op, kAccessFailed);
  } else if (static_cast<uint32_t>(format) != FAIRLENS_FORMAT_NV21 &&
             static_cast<uint32_t>(format) != FAIRLENS_FORMAT_RGBA32) {
    result = failure(op, kUnsupportedFormat);
  } else {
    // The plane is checked against the geometry before anything touches it.
    const int64_t need = needed_bytes(static_cast<uint32_t>(format), width, height);
    if (!plane || need < 0 || env->GetArrayLength(plane) < need) {
      LOGE("Fairlens image rejected: format %d, %d x %d, plane of %d bytes\n", format, width, height,
           plane ? env->GetArrayLength(plane) : -1);
      result = failure(op, kAccessFailed);
    } else {
      result = run_pinned(env, plane, static_cast<uint32_t>(format), width, height, op);
    }
  }
  if (plane) env->DeleteLocalRef(plane);
  env->DeleteLocalRef(cls);
  return result;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_tembril_lib_Fairlens4ImageJni_GetVersion(JNIEnv* env, jclass) {
  LOGD("%s start", __func__);
  const FairlensVersion* version = Fairlens4Image_GetVersion();
  if (!version || !version->version) return nullptr;
  return env->NewStringUTF(version->version);
}

JNIEXPORT jint JNICALL Java_com_tembril_lib_Fairlens4ImageJni_Init(JNIEnv*, jclass) {
  LOGD("%s start", __func__);
  return Fairlens4Image_Init();
}

JNIEXPORT jint JNICALL Java_com_tembril_lib_Fairlens4ImageJni_UnInit(JNIEnv*, jclass) {
  LOGD("%s start", __func__);
  Fairlens4Image_UnInit();
  return 0;
}

JNIEXPORT jint JNICALL Java_com_tembril_lib_Fairlens4ImageJni_SetFeatureLevel(JNIEnv*, jclass, jint feature,
                                                                             jint level) {
  LOGD("%s start", __func__);
  return Fairlens4Image_SetFeatureLevel(feature, level);
}

JNIEXPORT jint JNICALL Java_com_tembril_lib_Fairlens4ImageJni_GetFeatureLevel(JNIEnv*, jclass, jint feature) {
  LOGD("%s start", __func__);
  return Fairlens4Image_GetFeatureLevel(feature);
}

JNIEXPORT jint JNICALL Java_com_tembril_lib_Fairlens4ImageJni_FaceDetect(JNIEnv* env, jclass, jobject image) {
  LOGD("%s start", __func__);
  return run_on_image(env, image, Op::kFaceDetect);
}

JNIEXPORT jint JNICALL Java_com_tembril_lib_Fairlens4ImageJni_Process(JNIEnv* env, jclass, jobject image) {
  LOGD("%s start", __func__);
  return run_on_image(env, image, Op::kProcess);
}

}  // extern "C"
