// The algorithm's persistent state as bytes: the finger record (one per
// enrolled finger) and the calibration record (one per sensor, the stored
// object "pv_calibration.so"), the CRC-32 they share with the application's
// CRC-framed objects, and the calibration state around them.
//
// Both records are token-value sequences, little-endian except the CRC-32,
// which is written most significant byte first over bytes 5 to L - 1.
//
// Finger record, L = 38 + S (S = SizeofFingerTemplate):
//   0 F0 | 1 CRC (4) | 5 F1 | 6 finger_id | 10 F2 | 11 weight | 15 F3 |
//   16 group_id | 20 template stream (S, starts with 0x87) | 20+S 18 zero bytes
// A reader also accepts F4 + 8 bytes, then F5 + 8 bytes, before the template.
//
// Calibration record, L = 4N + 128 (N = rows x columns):
//   0 F0 | 1 CRC | 5 F1 | 6 preprocess version (64) | 70 F2 | 71 sensor_id (16) |
//   87 F3 | 88 chip_id (16) | 104 F4 | 105 vendor_id (16) | 121 F5 | 122 frame_num |
//   126 F6 | 127 kr (2N) | 127+2N F7 | 128+2N b (2N)
#pragma once

#include <cstdint>

// --- CRC-32 (reflected, zlib's polynomial) -----------------------------------

// context = 0xFFFFFFFF.
void pv_algo_crc32_init(uint32_t* context);
// Feeds `count` bytes; nothing for count <= 0.
void pv_algo_crc32_update(uint32_t* context, const uint8_t* bytes, int32_t count);
// Complements the context in place and writes it big-endian ("123456789"
// gives CB F4 39 26).
void pv_algo_crc32_final(uint32_t* context, uint8_t* out);

// --- Finger record -----------------------------------------------------------

inline constexpr uint8_t PV_RECORD_TOKEN_CRC = 0xF0;
inline constexpr uint8_t PV_RECORD_TOKEN_1 = 0xF1;
inline constexpr uint8_t PV_RECORD_TOKEN_2 = 0xF2;
inline constexpr uint8_t PV_RECORD_TOKEN_3 = 0xF3;
inline constexpr uint8_t PV_RECORD_TOKEN_4 = 0xF4;
inline constexpr uint8_t PV_RECORD_TOKEN_5 = 0xF5;
inline constexpr uint8_t PV_RECORD_TOKEN_6 = 0xF6;
inline constexpr uint8_t PV_RECORD_TOKEN_7 = 0xF7;

inline constexpr uint32_t PV_FINGER_RECORD_HEADER = 20;    // bytes before the template
inline constexpr uint32_t PV_FINGER_RECORD_OVERHEAD = 38;  // header + 18 spare bytes
inline constexpr uint32_t PV_FINGER_RECORD_OPTIONAL_FIELD = 9;  // token + 8 bytes

// *size = 38 + the template's stream size; 0 and 1046 for an unknown finger.
uint32_t pv_algo_get_fingerTempInfo_size(uint32_t finger_id, uint32_t* size);
// Writes the finger's record into `buffer`, which must hold at least
// 38 + S bytes. 1003 null buffer, zero or short length, or another group
// than the active one; 1046 unknown finger.
uint32_t pv_algo_get_finger_pdu(uint32_t group_id, uint32_t finger_id, uint8_t* buffer, uint32_t length);
// pv_algo_add (pv_algo.h) reads the record.

// --- Calibration record and state --------------------------------------------

inline constexpr uint32_t PV_CALIBRATION_RECORD_OVERHEAD = 128;  // L = 4N + 128
inline constexpr uint32_t PV_PREPROCESS_VERSION_FIELD = 64;
inline constexpr uint32_t PV_CALIBRATION_ID_FIELD = 16;
inline constexpr uint32_t PV_CALIBRATION_MAX_FRAME_NUM = 400;  // more is corrupt data

// State: 0 not calibrated, 1 calibrated.
inline constexpr uint32_t PV_CALIBRATION_NONE = 0;
inline constexpr uint32_t PV_CALIBRATION_DONE = 1;

// One attempt to capture the base from a frame of `count` samples: 0 when
// the block is calibrated afterwards, else 1009. 1003 null or empty frame.
uint32_t pv_algo_calibration(uint16_t* frame, uint32_t count);
// The whole block becomes 0 and the first N gain values 8192; the
// calibration state is kept.
void pv_algo_init_calibration_kr_and_framenum();
// Allocates (cpl_malloc) and fills a calibration record; the caller frees
// it with cpl_free. 1003 null out pointers; 1009 not calibrated; 1001.
uint32_t pv_algo_save_calibration(uint8_t** buffer, uint32_t* length);
// Checks a record and loads frame_num, kr and (chip series 1 and 2) b, then
// sets the state to 1. All or nothing: a refused record leaves the block and
// the state as they were. 1003 wrong length; 1022 token, CRC or frame_num
// above 400; 1047 another preprocess version; 1082 another sensor.
uint32_t pv_algo_load_calibration(const uint8_t* record, uint32_t length);
// The same checks, then only b is loaded (state 1).
uint32_t pv_algo_load_calibration_b(const uint8_t* record, uint32_t length);
uint32_t pv_algo_get_calibration_state();
void pv_algo_reset_calibration_state();
// The block's base frame and N. 1003 for null pointers or before calibration.
uint32_t pv_algo_get_base_b(uint16_t** base, uint32_t* count);
// Frames preprocessed with success since the last calibration record was written.
uint32_t pv_algo_get_preprocess_times();
// The 64-byte preprocess version field ("Preprocess_v_1.01.01", zero padded). 1003 for null.
uint32_t pv_algo_get_preprocess_version(uint8_t* buffer);
