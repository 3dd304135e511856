// The daemon's log lines: the Android log, no tag, every line prefixed
// "[kx4608e]" by its format.
#pragma once

#include <android/log.h>

#define COMPASS_LOGI(...) __android_log_print(ANDROID_LOG_INFO, nullptr, __VA_ARGS__)
#define COMPASS_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)
