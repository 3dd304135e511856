// The FRR/FAR harness: measures false-rejection and false-acceptance rates
// on the device with its own calibration, working template and safe class,
// apart from the user's fingers. Frames come live from the test operations'
// interrupts or are played back from the command payload; results, timings
// and quality values go into the FRR/FAR record.
#pragma once

#include <cstdint>

// The FRR/FAR record (offsets from the record start: the payload for
// play-back commands, payload byte 312 for live operations).
inline constexpr uint32_t PV_FRR_FAR_SKIP_CHECKS = 56;    // u8: 1 skips the quality and area checks
inline constexpr uint32_t PV_FRR_FAR_INDEX = 60;          // s32: last sample / matched index or -1
inline constexpr uint32_t PV_FRR_FAR_IMAGE = 29644;       // 14784 bytes: preprocessed image
inline constexpr uint32_t PV_FRR_FAR_IMAGE_SIZE = 14784;
inline constexpr uint32_t PV_FRR_FAR_MODE = 44428;        // u32: 700 preprocess, 701 stored image
inline constexpr uint32_t PV_FRR_FAR_QUALITY = 44508;     // s32
inline constexpr uint32_t PV_FRR_FAR_AREA = 44512;        // s32
inline constexpr uint32_t PV_FRR_FAR_TIME_PREPROCESS = 44516;  // u32 microseconds
inline constexpr uint32_t PV_FRR_FAR_TIME_FEATURE = 44520;
inline constexpr uint32_t PV_FRR_FAR_TIME_RECOGNITION = 44524;
inline constexpr uint32_t PV_FRR_FAR_RECORD_SIZE = 44528;

inline constexpr uint32_t PV_FRR_FAR_MODE_PREPROCESS = 700;
inline constexpr uint32_t PV_FRR_FAR_MODE_STORED = 701;
inline constexpr uint32_t PV_FRR_FAR_SAFE_CLASSES = 5;
inline constexpr uint32_t PV_FRR_FAR_DEFAULT_SLOTS = 50;

extern uint32_t g_frr_far_calibration_type;
extern uint32_t g_frr_far_safe_class;
extern uint32_t g_frr_far_template_num;
extern uint32_t g_support_bio_assay;

// Starts over: template slots 50 for a count outside 1-49, else the larger
// of the count and the configured enrolment samples. 1003 for a safe class
// above 4 (nothing changed); 1001 when the calibration block cannot be had.
uint32_t pv_frr_far_init(uint32_t safe_class, uint32_t template_num, uint32_t bio_assay);
// One calibration pass; a new working template. 1009 while not calibrated.
uint32_t pv_frr_far_calibration(uint16_t* frame, uint32_t pixel_count);
// The harness's preprocessing; 1009 before calibration; 1003 null arguments.
uint32_t pv_frr_far_preprocess(uint16_t* frame, uint32_t pixel_count, void** image, int32_t* quality, int32_t* area);
// One enrolment sample into the working template (record word 60 = its index).
uint32_t pv_frr_far_enroll(uint16_t* frame, uint32_t pixel_count, uint8_t* record);
// Live authentication against the working template (record word 60 = the
// matched index or -1).
uint32_t pv_frr_far_authenticate_with_greedy_strategy(uint16_t* frame, uint32_t pixel_count, uint8_t* record);
// Play-back authentication by the record's mode: 0 match; 1012, 1011, 1006.
uint32_t pv_frr_far_authenticate(uint16_t* frame, uint32_t pixel_count, uint8_t* record);
// The last preprocessed image into record byte 29644.
uint32_t pv_frr_far_dump_info(uint8_t* record);
// Drops the working template's transient placement data.
uint32_t pv_frr_far_delete_tran();
// Deletes the working template and frees the calibration block; harmless twice.
uint32_t pv_frr_far_cancel();
