// The daemon's Android log lines: tag "ridgemond", and the few lines that
// carry no tag of their own.
#pragma once

#include <android/log.h>

#define RIDGEMOND_TAG "ridgemond"
#define RLOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, RIDGEMOND_TAG, __VA_ARGS__)
#define RLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, RIDGEMOND_TAG, __VA_ARGS__)
#define RLOGI(...) __android_log_print(ANDROID_LOG_INFO, RIDGEMOND_TAG, __VA_ARGS__)
#define RLOGE(...) __android_log_print(ANDROID_LOG_ERROR, RIDGEMOND_TAG, __VA_ARGS__)
#define RLOG_UNTAGGED(prio, ...) __android_log_print(prio, nullptr, __VA_ARGS__)
