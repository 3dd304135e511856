// Heart-beat detection: pulse rate, waveform warning and beat flags from the
// sensor's heart-beat samples (50 a second, five new samples a call).
#pragma once

#include <cstdint>

// The heart-beat data record handed out by the dump commands, and the bytes
// of it that pv_heart_beat writes: u8 rate (beats a minute, 0 until known),
// u8 warning code, u8 beat flag, one byte left alone, then the five newest
// cleaned values as little-endian int32.
inline constexpr uint32_t PV_HBD_RECORD_BYTES = 28;
inline constexpr uint32_t PV_HBD_RESULT_BYTES = 24;
// A call reads entries 1-5 of its sample array, which must hold more than 11.
inline constexpr uint32_t PV_HBD_MIN_SAMPLES = 12;
inline constexpr uint32_t PV_HBD_SAMPLES_PER_CALL = 5;
inline constexpr uint32_t PV_HBD_SAMPLE_RATE = 50;

// Warning codes.
inline constexpr uint8_t PV_HBD_WARNING_NO_RATE = 1;    // start-up, no rate yet
inline constexpr uint8_t PV_HBD_WARNING_REGULAR = 2;
inline constexpr uint8_t PV_HBD_WARNING_WEAK = 3;       // low amplitude
inline constexpr uint8_t PV_HBD_WARNING_IRREGULAR = 4;

// Resets all state; run before the first call of a measurement. Always 0.
uint32_t pv_heart_beat_init();
// One call: 0, 1003 for a null array or result or 11 samples or fewer, 1001
// when the working record cannot be had (no state changed on either).
uint32_t pv_heart_beat(const uint16_t* samples, uint32_t count, uint8_t* result);
// "HBD_v_1.0.9" in a zero-filled 64-byte buffer.
const char* pv_get_heart_beat_version();

// The written part of a record, unpacked.
struct pv_heart_beat_result_t {
    uint8_t rate;
    uint8_t warning;
    uint8_t beat;
    int32_t values[5];
};
pv_heart_beat_result_t pv_heart_beat_read_result(const uint8_t* record);
