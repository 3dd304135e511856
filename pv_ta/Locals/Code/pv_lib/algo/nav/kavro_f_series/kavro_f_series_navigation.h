// Gesture detection on navigation frames: from the finger signal (base minus
// frame) it estimates frame-to-frame motion by block matching, tracks the
// centroids of the touched and untouched areas, collects direction votes and
// decides between left, right, up, down, click and (with the Z axis) heavy
// press. One call per frame; the gesture state lives in the module.
#pragma once

#include <cstdint>

// Frame descriptor: frame and base (16-bit samples, count each) and the
// finger-up flag of the gesture's last frame.
struct NavFrameDesc {
    const uint16_t* frame;
    const uint16_t* base;
    uint32_t count;
    uint32_t finger_up;
};

// Debug descriptor: tracking status (0 idle, 1 tracking, 2 decided), force
// status (0 none, 1 base taken, 2 decided) and an optional record of
// kNavDebugWords words, written when its size is at least kNavDebugBytes.
struct NavDebugDesc {
    uint32_t track_status;
    uint32_t force_status;
    int32_t* record;
    uint32_t record_bytes;
};
inline constexpr uint32_t kNavDebugWords = 38;
inline constexpr uint32_t kNavDebugBytes = kNavDebugWords * 4;

// Configuration words.
enum NavConfigWord : uint32_t {
    NAV_CFG_MODE = 0,           // axis bits 1 X, 2 Y, 4 Z
    NAV_CFG_SENSOR_TYPE = 1,    // 0-10
    NAV_CFG_MEAN_THR_SEL = 2,   // 0 or 1
    NAV_CFG_ROWS = 3,           // rows R of a frame
    NAV_CFG_GAP = 4,            // gap factor G between frame rows
    NAV_CFG_X_VOTE_THR = 5,
    NAV_CFG_Y_VOTE_THR = 6,
    NAV_CFG_STATIC_MARGIN = 7,
    NAV_CFG_MAX_TRACKED = 8,
    NAV_CFG_MAX_FORCE_FRAMES = 9,
    NAV_CFG_FORCE_PCT_INDEX = 10,  // 0-4
    NAV_CFG_WORDS = 11,
};

inline constexpr uint32_t NAV_MODE_X = 1, NAV_MODE_Y = 2, NAV_MODE_Z = 4;
inline constexpr uint32_t kNavMaxSignalPixels = 8192;

// Results.
enum NavResult : uint32_t {
    NAV_RESULT_NONE = 0,
    NAV_RESULT_LEFT = 1,
    NAV_RESULT_RIGHT = 2,
    NAV_RESULT_UP = 3,
    NAV_RESULT_DOWN = 4,
    NAV_RESULT_CLICK = 5,
    NAV_RESULT_HEAVY = 6,
    NAV_RESULT_STATIC = 7,
};

// 0, 1 for a null argument, frame or base, 2 for a bad configuration or
// geometry (a mode without X or Y, sensor type above 10, word 2 above 1,
// word 10 above 4, a count not a multiple of R, an empty signal image or one
// above 8192 pixels, a frame too small for sensor type 0's sampling), 3 when
// working buffers cannot be had, 4 when the force stage finds a touched frame
// without signal or a base without values.
uint32_t MoveDetectAllDirectPro(const NavFrameDesc* frame, uint32_t* result, const uint32_t* config,
                                NavDebugDesc* debug);

// Element (n - 1) / 2 of values in sorted order (values are reordered).
int16_t QuickMedian(int16_t* values, int n);
// Integer mean of the values whose mask byte is set; 0 when none.
int32_t MeanValueCalculation(const uint16_t* values, const uint8_t* mask, int n);

// What the force stages see of one frame.
struct NavForceInfo {
    int32_t peak_mean;
    int32_t touched_mean;
    int32_t ppv_mean;  // peak-to-valley mean
    int32_t touch_ratio;
    int32_t dx;
    int32_t dy;
    int32_t cost;
    int32_t finished;
};
// Takes the force base over three full-contact frames; 1 once taken.
int32_t GetForceDetectionBase(const NavForceInfo* info);
// 0 while undecided, 1-3 for a heavy press.
int32_t GetForceDetectionResult(const NavForceInfo* info, const uint32_t* config, int32_t reference_peak_mean,
                                int32_t mean_base, int32_t ppv_base0, int32_t ppv_base1);

void PrintDebugInfo(const NavDebugDesc* debug);
const char* getNavigationVersion();

// The force memory that outlives gestures: the reference peak mean of heavy
// presses (800 at start) and their count (at most 10).
int32_t NavMaxMeanRef();
int32_t NavHeavyPressNum();
