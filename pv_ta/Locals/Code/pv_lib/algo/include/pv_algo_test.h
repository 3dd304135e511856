// The adapter's factory and development operations: raw-data and noise
// tests, the performance test, test enrolment and authentication outside
// the finger list, the version query, the algorithm part of the debug dump
// and the broken-sensor level. Test operations never change the finger list
// and never set the last identified finger.
#pragma once

#include <cstdint>

// --- Records the caller owns (byte offsets, little-endian) -------------------

// Raw-data record: the selected 8-bit working image, then quality and area.
inline constexpr uint32_t PV_RAW_DATA_IMAGE_OFFSET = 29624;  // 14784 bytes
inline constexpr uint32_t PV_RAW_DATA_QUALITY_OFFSET = 44408;
inline constexpr uint32_t PV_RAW_DATA_AREA_OFFSET = 44412;
inline constexpr uint32_t PV_RAW_DATA_RECORD_SIZE = 44416;

// Noise record.
inline constexpr uint32_t PV_NOISE_FINISHED_OFFSET = 56;  // one byte, 1 once computed
inline constexpr uint32_t PV_NOISE_VALUE_OFFSET = 60;     // u32, 6 x the mean RMS
inline constexpr uint32_t PV_NOISE_INDEX_OFFSET = 64;     // u32, frame index of the last call
inline constexpr uint32_t PV_NOISE_RECORD_SIZE = 68;
inline constexpr uint32_t PV_NOISE_FIRST_RESULT_INDEX = 30;

// Performance record: 32-bit words.
enum pv_perf_word : uint32_t {
    PV_PERF_QUALITY = 0,
    PV_PERF_AREA = 1,
    PV_PERF_FEATURE_COUNT = 3,
    PV_PERF_INCREASE_RATE = 4,
    PV_PERF_OVERLAY = 5,
    PV_PERF_TIME_PREPROCESS = 8,
    PV_PERF_TIME_FEATURE = 9,
    PV_PERF_TIME_REGISTER = 10,
    PV_PERF_TIME_SELF_MATCH = 11,
    PV_PERF_UPDATE = 12,
    PV_PERF_FINGERS_TRIED = 13,
    PV_PERF_TIME_SEARCH = 14,
    PV_PERF_BIO_ASSAY_16 = 16,
    PV_PERF_BIO_ASSAY_17 = 17,
    PV_PERF_WORDS = 18,
};

// Algorithm dump area.
inline constexpr uint32_t PV_DUMP_PREPROCESS_VERSION_OFFSET = 155314;  // 64 bytes, zero-terminated
inline constexpr uint32_t PV_DUMP_CHIP_ID_OFFSET = 155378;
inline constexpr uint32_t PV_DUMP_VENDOR_ID_OFFSET = 155394;
inline constexpr uint32_t PV_DUMP_SENSOR_ID_OFFSET = 155410;
inline constexpr uint32_t PV_DUMP_FRAME_NUM_OFFSET = 155428;
inline constexpr uint32_t PV_DUMP_KR_OFFSET = 155432;        // 14784 x u16
inline constexpr uint32_t PV_DUMP_B_OFFSET = 185000;         // 14784 x u16
inline constexpr uint32_t PV_DUMP_IMAGE_OFFSET = 214568;     // 14784 x u16, calibrated image
inline constexpr uint32_t PV_DUMP_WORK1_OFFSET = 244136;     // 14784 bytes
inline constexpr uint32_t PV_DUMP_WORK2_OFFSET = 258920;     // 14784 bytes
inline constexpr uint32_t PV_DUMP_SELECTOR_OFFSET = 273704;
inline constexpr uint32_t PV_DUMP_QUALITY_OFFSET = 273708;
inline constexpr uint32_t PV_DUMP_AREA_OFFSET = 273712;
inline constexpr uint32_t PV_DUMP_INCREASE_RATE_OFFSET = 273716;
inline constexpr uint32_t PV_DUMP_OVERLAY_OFFSET = 273720;
inline constexpr uint32_t PV_DUMP_ENROLL_FINGER_OFFSET = 273724;
inline constexpr uint32_t PV_DUMP_DUPLICATE_FINGER_OFFSET = 273728;
inline constexpr uint32_t PV_DUMP_MATCH_SCORE_OFFSET = 273732;
inline constexpr uint32_t PV_DUMP_MATCH_FINGER_OFFSET = 273736;
inline constexpr uint32_t PV_DUMP_UPDATE_FLAG_OFFSET = 273740;
inline constexpr uint32_t PV_DUMP_AREA_SIZE = 273744;

inline constexpr uint32_t PV_ALGO_VERSION_FIELD = 64;

// --- Operations --------------------------------------------------------------

// Preprocesses a frame and copies the selected working image, quality and
// area into the record (also when not calibrated: then 1009). 1003 for a
// missing frame or count 0.
uint32_t pv_algo_test_raw_data(uint16_t* frame, uint32_t count, uint8_t* record);
// One frame of the noise test: accumulates (frame - base)^2 per sample
// (index 1 restarts); from index 30 on writes 6 x the mean per-sample RMS
// and the finished flag. 1003 bad arguments or a count above 14784.
uint32_t pv_algo_test_data_noise(const uint16_t* frame, uint32_t frame_count, const uint16_t* base,
                                 uint32_t base_count, uint8_t* record, uint32_t frame_index);
// Times each stage on one frame into the performance record (pv_perf_word);
// the search through the enrolled fingers never updates their templates.
uint32_t pv_algo_test_performance(uint16_t* frame, uint32_t count, uint32_t* record);
void pv_algo_cancel_test_performance();
// Test enrolment outside the finger list. 0, 1001, 1052.
uint32_t pv_algo_test_pre_enroll();
// One step on the image filed for operation 33. 0, 1003, 1012, 1013, 1044.
uint32_t pv_algo_test_enroll(uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining, uint32_t* duplicate_id);
void pv_algo_cancel_test_enroll();
// Matches the image filed for operation 34 against the completed test
// finger. 0, 1003, 1006, 1012.
uint32_t pv_algo_test_authenticate(uint32_t study, uint32_t* group_id, uint32_t* finger_id, int32_t* quality,
                                   int32_t* area, int32_t* score);
void pv_algo_cancel_test_authenticate();
// The template version and the preprocess version, 64 bytes each. 1003 for null.
uint32_t pv_algo_test_get_algo_version(uint8_t* algo_version, uint8_t* preprocess_version);
// Fills the dump area (PV_DUMP_*) for the operation; 0 also for an
// unsupported operation (common part only). 1003 without a dump area.
uint32_t pv_algo_dump_algo_debug_info(uint32_t operation, uint8_t* dump);
// Broken level of `image` against `check_frame` (rows x columns of
// chip_info each) with the caller's byte map. 1003 for a missing argument.
uint32_t pv_algo_check_sensor_broken(const uint16_t* image, const uint16_t* check_frame, uint8_t* map,
                                     uint32_t* level);
