// The stages of the heart-beat detection and the one instance of its state.
// Windows hold signed 32-bit samples, oldest first.
#pragma once

#include <cstdint>

inline constexpr int kHbdWindow = 200;         // 4 s of samples
inline constexpr int kHbdWarningWindow = 300;  // 6 s
inline constexpr int kHbdMaxPoints = 40;       // peak and valley list capacity

struct HbdState {
    int32_t g_nLocalRawdataArr[kHbdWindow];
    int32_t g_nFilteredDataArr[kHbdWindow];
    int32_t g_nFilteredRemoveBaseDataArr[kHbdWindow];
    int32_t g_nDataArrForWarningInfo[kHbdWarningWindow];
    int32_t g_emCurProcess;      // 0 searching, 1 locked
    uint8_t g_szHeartRateArr[3];  // rate two analyses back, last rate, locked value
    uint8_t g_szMoveRecording;
    uint8_t g_szAbnormalRecording;
    uint8_t g_szPreHeartRate;
    uint8_t g_szTimerForWarning;
    int32_t g_nPrepared;
    int32_t g_nTimeCount;
    float g_fTimerRemoveInitial;
    uint8_t g_szFlagIsFixed;
    uint8_t g_szTimeCount;
    int32_t g_nFirstValley;
    uint8_t g_szWarningInfo;
    uint8_t g_szWarningPre;
    uint8_t g_szWarningRecord[3];  // survives a reset
    uint8_t szTempFixHR0;          // survives a reset
};

// The module's state (tests read and prime it).
HbdState& HbdGlobalState();

// The working record of one call.
struct HbdRecord {
    uint8_t rate;
    uint8_t warning;
    uint8_t beat;
    int32_t values[5];
};

void InitialHBAlgorithmBuffer();
// Causal 21-tap low-pass filter, each product truncated; out must be zeroed.
void LowPassFilter(const int32_t* in, int32_t* out, int n);
// Removes the running 49-sample mean, then a 5-sample average. 0, or 1001
// when its scratch array cannot be had (out untouched).
uint32_t RemoveBaseline(const int32_t* in, int32_t* out, int n);
void AvgFilt(const int32_t* in, int32_t* out, int n, int width);
// The candidate peaks and valleys of entries 0..199 of x (the first step of
// FindPeakValley): at most 40 of each, the scan ending when either is full.
void FindPeakValleyCandidates(const int32_t* x, int32_t* peaks, int* peak_count, int32_t* valleys, int* valley_count);
// Peaks and valleys of entries 0..199 of x; peaks and valleys hold 40
// zeroed entries. count receives the valleys (count - 1 peaks between them).
void FindPeakValley(const int32_t* x, int32_t* peaks, int32_t* valleys, uint8_t* count);
// 0 for a regular waveform, 2 otherwise.
uint8_t Judgement(const int32_t* x, const int32_t* peaks, const int32_t* valleys, uint8_t count);
// Rate from n beat positions; prior 0 when none.
uint8_t CalHeartRate(const int32_t* points, int n, uint8_t prior);
// Rate tracking over n peaks.
uint8_t Output(uint8_t judgement, const int32_t* peaks, int n);
uint8_t WarningInformation(const int32_t* x, uint8_t rate, uint8_t timer);
// The reported rate after an analysis gave r: a step towards r from the last
// reported rate (r = 0 keeps it), which it also updates.
uint8_t SmoothHeartRate(uint8_t r);
// One call on five samples. 0, or 1001 when a scratch array could not be had:
// the state is then as before the call and the record holds the previous
// rate and warning.
uint32_t HeartBeatAlgorithm(const uint16_t* samples, HbdRecord* record);
