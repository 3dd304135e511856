// The product configuration record of the fingerprint application: one
// instance, set at start for the default chip, rewritten for the detected chip
// and by the configuration test command, and returned to the normal world
// (172 bytes, little-endian words).
//
// Fields are named after their use where one is known; the others after
// their byte offset or their word index (offset / 4), which is how the
// command handlers and the algorithm adapter refer to them.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PV_CONFIG_SIZE = 172;
// Navigation configuration words handed to the navigation layer (words 6-13).
inline constexpr uint32_t PV_CONFIG_NAV_WORDS = 8;

struct pv_config_t {
    uint32_t chip_type;             // 0: chip type 0-18; 14 by default
    uint32_t chip_series;           // 4: 0 qarnel types 0-6, 1 kavro types 7-14, 2 types 15-18
    uint32_t max_fingers;           // 8: algo word 23, bound of finger-id draws (32)
    uint32_t max_fingers_per_user;  // 12: algo word 24, finger slots per group (5)
    uint8_t home_key_default;       // 16: home-key operation when no navigation mode is set (0)
    uint8_t ff_enabled;             // 17: authenticate in FF mode with the screen off (1)
    uint8_t power_key_no_finger;    // 18: power-key operation at screen off, no finger enrolled (0)
    uint8_t byte_19;
    uint32_t nav_mode;              // 20: navigation mode (navmode names), 0 = none
    // 24-52: words 6-13 for the navigation layer; nav_config[7] (byte 52) is
    // also the number of navigation frames per navigation event.
    uint32_t nav_config[PV_CONFIG_NAV_WORDS];
    uint32_t word_14;               // 56 (1)
    uint32_t word_15;               // 60: 0 = chip series 1 navigation completes on finger-up (0)
    uint32_t word_16;               // 64 (2000)
    uint32_t enroll_samples;        // 68: algo word 26; low 16 bits = enrolment samples per finger (8)
    uint32_t valid_image_quality_threshold;      // 72: algo word 27 (25)
    uint32_t valid_image_area_threshold;         // 76: algo word 28 (65; chip type 14: 75)
    uint32_t duplicate_finger_overlay_score;     // 80: algo word 29 (70)
    uint32_t increase_rate_between_stitch_info;  // 84: algo word 30 (15; chip type 14: 20)
    uint8_t enroll_token_check;     // 88: enrolment token check on (1)
    uint8_t forbidden_duplicate_finger;  // 89: algo word 31 (1)
    uint8_t byte_90;
    uint8_t byte_91;
    uint32_t word_23;               // 92 (0)
    uint32_t auth_retries;          // 96: word 24, retries in image and FIDO authentication (1)
    uint32_t ff_auth_retries;       // 100: word 25, retries in FF authentication (1)
    uint32_t template_order;        // 104: word 26, algo word 32 (0)
    // 108-120: words 27-30, force FDT down after finger-up in FF (108), image
    // (112), navigation (116) and key (120) mode when 1.
    uint32_t force_fdt_down_ff;     // 108 (0)
    uint32_t force_fdt_down_image;  // 112 (1)
    uint32_t force_fdt_down_nav;    // 116 (0)
    uint32_t force_fdt_down_key;    // 120 (1)
    uint8_t broken_check_enabled;   // 124: broken-sensor check on (0)
    uint8_t byte_125;
    uint16_t under_saturated_limit;  // 126: limit of under-saturated pixels
    uint16_t limit_128;            // 128: second limit of the broken-sensor check
    uint16_t half_130;
    uint32_t frame_count;           // 132: word 33, frames of the bad-point test (5)
    uint32_t word_34;               // 136 (1200)
    // 140-152: words 35-38, finger down/up pairing; any set makes a chip reset
    // end a pending pairing.
    uint32_t pair_enroll_image;     // 140: enrolment and image authentication (1)
    uint32_t pair_ff;               // 144: FF authentication (0)
    uint32_t pair_nav;              // 148: navigation (0)
    uint32_t pair_keys;             // 152: keys (1)
    uint8_t byte_156;               // 156 (1)
    uint8_t byte_157;
    uint8_t byte_158;
    uint8_t byte_159;
    uint32_t irq_steps_in_one_command;  // 160: word 40, an interrupt's steps in one IRQ command (1)
    uint8_t dump_performance;       // 164: record performance timings (1)
    uint8_t byte_165;               // 165 (1)
    uint8_t hbd_supported;          // 166: heart-beat detection supported; algo byte 100 (0)
    uint8_t byte_167;               // 167 (0)
    uint8_t byte_168;               // 168 (0)
    uint8_t hw_encrypt;             // 169: hardware encryption of the sensor link (0)
    uint8_t byte_170;
    uint8_t byte_171;
};
static_assert(sizeof(pv_config_t) == PV_CONFIG_SIZE, "configuration record size");
static_assert(offsetof(pv_config_t, nav_mode) == 20);
static_assert(offsetof(pv_config_t, nav_config) == 24);
static_assert(offsetof(pv_config_t, nav_config) + 7 * 4 == 52);
static_assert(offsetof(pv_config_t, enroll_samples) == 68);
static_assert(offsetof(pv_config_t, enroll_token_check) == 88);
static_assert(offsetof(pv_config_t, word_23) == 92);
static_assert(offsetof(pv_config_t, force_fdt_down_ff) == 108);
static_assert(offsetof(pv_config_t, broken_check_enabled) == 124);
static_assert(offsetof(pv_config_t, under_saturated_limit) == 126);
static_assert(offsetof(pv_config_t, limit_128) == 128);
static_assert(offsetof(pv_config_t, frame_count) == 132);
static_assert(offsetof(pv_config_t, pair_enroll_image) == 140);
static_assert(offsetof(pv_config_t, byte_156) == 156);
static_assert(offsetof(pv_config_t, irq_steps_in_one_command) == 160);
static_assert(offsetof(pv_config_t, dump_performance) == 164);
static_assert(offsetof(pv_config_t, hw_encrypt) == 169);

extern pv_config_t g_config;

// Words the algorithm adapter fills when the configuration's dump-performance
// switch (byte 164) is set: 0 quality, 1 valid area, 2 match score, 3 feature
// count, 4 increase rate, 5 overlay, 9-11 stage times, 12 update flag,
// 18 liveness value.
inline constexpr uint32_t PV_DUMP_PERFORMANCE_WORDS = 19;
extern uint32_t g_dump_performance[PV_DUMP_PERFORMANCE_WORDS];

// Time of the previous pv_get_time_delta call, in microseconds.
extern uint64_t g_start_time;

// The record as the normal world reads it (DETECT_SENSOR): 172 bytes,
// each field little-endian at its offset.
void pv_config_pack(const pv_config_t* config, uint8_t* out);
// The reverse: each field from its little-endian bytes (172 of them); the
// bytes between fields are left as they were.
void pv_config_unpack(const uint8_t* in, pv_config_t* config);

// Clears the record, sets chip type 14 and applies its defaults.
void pv_config_init();
// Writes the defaults of every field for a chip type; chip_type,
// chip_series, the navigation-frames word (byte 52) and the unnamed bytes
// keep their values, and so do the type-dependent limits of types that
// have none.
void pv_config_init_by_chip_type(uint32_t chip_type);
