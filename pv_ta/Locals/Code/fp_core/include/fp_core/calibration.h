// Sensor calibration of the algorithm core: the base frame, the per-frame gain
// correction and the automatic learning of the per-pixel gains.
#pragma once

#include <cstdint>

#include "fp_core/calibration_block.h"

// Frame description built from `chip_info` by the preprocessing, passed by address.
struct CalibFrameDesc {
    int32_t cols;
    int32_t rows;
    int32_t pixels;  // rows x cols
    int32_t invertedSignal;
    int32_t centredBase;
    int32_t lowTarget;
    int32_t kind;
};

// Gain state handed to updateGainCalibration: the gain map (N entries, the
// caller's) and the calibration statics it refines.
struct CalibGainState {
    uint16_t* gainMap;
    uint16_t* fineGain;
    uint16_t* flatGain;
    uint16_t* workBase;
    uint16_t* halfFrame;
};

inline constexpr uint32_t CALIB_HALF_FRAME_PIXELS = 4900;

// Calibration statics: process-wide, surviving from frame to frame (a new
// calibration shows only through frame_num = 0).
extern uint16_t g_usWorkBaseArr[CALIB_MAX_PIXELS];
extern uint16_t g_usFineGainArr[CALIB_MAX_PIXELS];
extern uint16_t g_usFlatGainArr[CALIB_MAX_PIXELS];
extern uint16_t g_usHalfFrameArr[CALIB_HALF_FRAME_PIXELS];
extern uint16_t g_usWorkBaseReady;
extern uint32_t g_nCalibStateReady;
extern uint32_t g_nFineGainCount;
extern uint32_t g_nStillFrameCount;
extern int32_t g_nKrTarget;
extern int32_t g_nKrTolerance;
extern int32_t g_nKrMinFrames;

// Stores the frame as the base b of the block: 1, or 0 when a noisy-row
// sensor (kinds 62, 63) shows more than four noisy rows. *mean receives the
// rounded frame mean in both cases. N = rows x cols must be 1..19600.
int32_t captureCalibrationBase(const uint16_t* frame, void* block, int32_t invertedSignal, int32_t centredBase,
                               uint32_t* mean, int32_t rows, int32_t cols, int32_t kind);

// Gain-corrects the frame into the block's calibrated image and learns from
// frames the finger covers fully. 1; 0 (nothing written: neither the image
// nor kr, frame_num or the statics) for a missing argument, a geometry
// outside 1..19600 pixels / 256 lines, or when working memory runs out.
int32_t applyCalibration(const uint16_t* frame, void* block, uint32_t baseMean, const CalibFrameDesc* desc);

// The learning core called by applyCalibration: turns S into the finger
// signal, builds the gain map and learns on fully covered moving frames.
// A learning frame that cannot get its working memory does not learn.
void updateGainCalibration(uint16_t* signal, void* block, const uint16_t* raw, uint32_t* fineGainCount,
                           const CalibGainState* gain, const CalibFrameDesc* desc);

// Row and column gain profiles of the signal (Q13), combined into the gain map.
void computeGainProfiles(const uint16_t* signal, uint16_t* gainMap, int32_t rows, int32_t cols, int32_t kind);
void buildGainMap(uint16_t* gainMap, const uint32_t* rowProfile, const uint32_t* colProfile, int32_t rows,
                  int32_t cols, int32_t kind);
void smoothProfilesBanded(const uint32_t* rowProfile, const uint32_t* colProfile, uint32_t* rowSmoothed,
                          uint32_t* colSmoothed, int32_t rows, int32_t cols);

// dst = src + 8192 - (11 x 11 mean of src, clipped at the borders); dst must
// not be src. Writes nothing when its working memory cannot be had.
void subtractLocalMean(const uint16_t* src, uint16_t* dst, int32_t rows, int32_t cols);
// Move the working base so that the centre row / centre columns show no stripe.
void correctCentreRow(const uint16_t* frame, int32_t invertedSignal, int32_t rows, int32_t cols);
void correctCentreColumns(const uint16_t* frame, int32_t invertedSignal, int32_t rows, int32_t cols);

// applyCalibration in two halves, for a caller that must be able to drop the
// frame's effects when its own later work fails: prepareCalibration computes
// the calibrated image and the new learning state aside (nullptr when memory
// runs out or an argument is bad; nothing is written), commitCalibration
// stores both into the block and the statics, dropCalibration forgets them.
struct CalibrationRun;
CalibrationRun* prepareCalibration(const uint16_t* frame, const void* block, uint32_t baseMean,
                                   const CalibFrameDesc* desc);
const uint16_t* calibratedImage(const CalibrationRun* run);
void commitCalibration(CalibrationRun* run, void* block);  // releases the run
void dropCalibration(CalibrationRun* run);
