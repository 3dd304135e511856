// Defaults of the product configuration, per chip type.
#include <cstring>

#include "pv_platform/pv_config.h"

namespace {

constexpr uint32_t kDefaultChipType = 14;

// Navigation words 6-12 (bytes 24-48); word 13, the frames per navigation
// event, belongs to the sensor geometry.
constexpr uint32_t kNavDefaults[PV_CONFIG_NAV_WORDS - 1] = {0, 1, 1, 2, 1, 0, 0};

// Both ends count: types 7 and 14 are inside the range, 6 and 15 are not.
bool isKavro(uint32_t type) { return type >= 7 && type <= 14; }

}  // namespace

// Clears the whole record first, so a field that gets no default below reads 0 instead of a
// leftover.
void pv_config_init() {
    std::memset(&g_config, 0, sizeof g_config);
    // Set here because pv_config_init_by_chip_type does not write chip_type; a caller that
    // switches type has to store the new one itself.
    g_config.chip_type = kDefaultChipType;
    pv_config_init_by_chip_type(kDefaultChipType);
}

// Works on the shared g_config in place and without clearing it: settings changed since start fall
// back to their defaults, while a field not assigned here keeps its value.
void pv_config_init_by_chip_type(uint32_t type) {
    pv_config_t& c = g_config;
    c.max_fingers = 32;
    c.max_fingers_per_user = 5;
    c.home_key_default = 0;
    c.ff_enabled = 1;
    c.power_key_no_finger = 0;
    // No navigation until the normal world asks for it: the navigation
    // detector refuses Z alone, the old default.
    c.nav_mode = 0;
    // Stops one short of PV_CONFIG_NAV_WORDS, so the last navigation word stays as it was.
    for (uint32_t i = 0; i < PV_CONFIG_NAV_WORDS - 1; ++i) c.nav_config[i] = kNavDefaults[i];
    c.word_14 = 1;
    c.word_15 = 0;
    c.word_16 = 2000;
    c.enroll_samples = 8;
    c.valid_image_quality_threshold = 25;
    c.valid_image_area_threshold = type == 14 ? 75 : 65;
    c.duplicate_finger_overlay_score = 70;
    c.increase_rate_between_stitch_info = type == 14 ? 20 : 15;
    c.enroll_token_check = 1;
    c.forbidden_duplicate_finger = 1;
    c.word_23 = 0;
    c.auth_retries = 1;
    c.ff_auth_retries = 1;
    c.template_order = 0;
    c.force_fdt_down_ff = 0;
    c.force_fdt_down_image = 1;
    c.force_fdt_down_nav = 0;
    c.force_fdt_down_key = 1;
    // For a type outside the range these fields keep what they held, which is 0 right after
    // pv_config_init. Inside it, type 14 gets 300 and 150, type 10 gets 400 and 200, and the rest
    // get 600 and 300.
    if (isKavro(type)) {
        c.broken_check_enabled = 0;
        if (type == 14) {
            c.under_saturated_limit = 300;
            c.limit_128 = 150;
        } else if (type == 10) {
            c.under_saturated_limit = 400;
            c.limit_128 = 200;
        } else {
            c.under_saturated_limit = 600;
            c.limit_128 = 300;
        }
    }
    c.frame_count = 5;
    c.word_34 = 1200;
    c.pair_enroll_image = 1;
    c.pair_ff = 0;
    c.pair_nav = 0;
    c.pair_keys = 1;
    c.byte_156 = 1;
    c.irq_steps_in_one_command = 1;
    c.dump_performance = 1;
    c.byte_165 = 1;
    c.hbd_supported = 0;
    c.byte_167 = 0;
    c.byte_168 = 0;
    c.hw_encrypt = 0;
}

namespace {

// The record's fields by width: the runs of words, the single bytes and the
// three half-words.
struct FieldRun {
    // Byte offset of the run's first field, the same in pv_config_t and in the packed form.
    uint32_t offset;
    uint32_t count;
    // Bytes per field; packing and unpacking treat anything but 4 and 2 as a single byte.
    uint32_t width;
};
// The runs must match the layout of pv_config_t and follow each other without a gap: 17 words from
// byte 20 end at 20 + 17 * 4 = 88, where the next run starts. The last run ends at byte 171, so a
// packed record takes 172 bytes.
constexpr FieldRun kConfigFields[] = {
    {0, 4, 4},   {16, 4, 1},  {20, 17, 4}, {88, 4, 1},  {92, 8, 4},   {124, 2, 1},
    {126, 3, 2}, {132, 6, 4}, {156, 4, 1}, {160, 1, 4}, {164, 8, 1},
};

}  // namespace

void pv_config_pack(const pv_config_t* config, uint8_t* out) {
    const auto* in = reinterpret_cast<const uint8_t*>(config);
    for (const FieldRun& run : kConfigFields) {
        for (uint32_t i = 0; i < run.count; ++i) {
            const uint32_t at = run.offset + i * run.width;
            uint32_t value = 0;
            if (run.width == 4) {
                uint32_t v;
                std::memcpy(&v, in + at, 4);
                value = v;
            } else if (run.width == 2) {
                uint16_t v;
                std::memcpy(&v, in + at, 2);
                value = v;
            } else {
                value = in[at];
            }
            // Low byte first whatever the host's byte order: 2000 (0x7D0) in a word becomes D0 07
            // 00 00.
            for (uint32_t b = 0; b < run.width; ++b) out[at + b] = static_cast<uint8_t>(value >> (8 * b));
        }
    }
}

// The inverse of pv_config_pack over the same table, so a field added there is covered in both
// directions.
void pv_config_unpack(const uint8_t* in, pv_config_t* config) {
    auto* out = reinterpret_cast<uint8_t*>(config);
    for (const FieldRun& run : kConfigFields) {
        for (uint32_t i = 0; i < run.count; ++i) {
            const uint32_t at = run.offset + i * run.width;
            uint32_t value = 0;
            // The cast comes before the shift because a byte of 0x80 or more, promoted to int and
            // shifted by 24, would reach the sign bit.
            for (uint32_t b = 0; b < run.width; ++b) value |= static_cast<uint32_t>(in[at + b]) << (8 * b);
            if (run.width == 4) {
                std::memcpy(out + at, &value, 4);
            } else if (run.width == 2) {
                const uint16_t v = static_cast<uint16_t>(value);
                std::memcpy(out + at, &v, 2);
            } else {
                out[at] = static_cast<uint8_t>(value);
            }
        }
    }
}
