// The kavro chip handle, the variants' configuration tables, detection,
// initialisation, OTP and the chip-state primitive.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"
#include "kavro_f_series/kavro_utils.h"

inline constexpr uint32_t KAVRO_BLOCKS = 9;
inline constexpr uint32_t KAVRO_BLOCK_SIZE = 528;  // u16 start, u16 length, 524 bytes
inline constexpr uint32_t KAVRO_TABLE_SIZE = KAVRO_BLOCKS * KAVRO_BLOCK_SIZE;
inline constexpr uint32_t KAVRO_OTP_SIZE = 32;
inline constexpr uint32_t KAVRO_OTP_ATTEMPTS = 9;

// Blocks of a configuration table.
enum : uint32_t {
    KAVRO_BLOCK_FF = 0,
    KAVRO_BLOCK_MANUAL_FDT = 1,
    KAVRO_BLOCK_FDT_DOWN = 2,
    KAVRO_BLOCK_FDT_UP = 3,
    KAVRO_BLOCK_IMAGE = 4,
    KAVRO_BLOCK_NAV_FDT_DOWN = 5,
    KAVRO_BLOCK_NAV_FDT_UP = 6,
    KAVRO_BLOCK_NAV = 7,
    KAVRO_BLOCK_NAV_BASE = 8,
};

// Chip states.
enum : uint32_t {
    KAVRO_STATE_SLEEP = 0,
    KAVRO_STATE_FF = 1,
    KAVRO_STATE_IMAGE = 2,
    KAVRO_STATE_FDT_DOWN = 3,
    KAVRO_STATE_FDT_UP = 4,
    KAVRO_STATE_IDLE = 5,
    KAVRO_STATE_NAV = 6,
    KAVRO_STATE_NAV_BASE = 7,
};

// Variant ids (chip id bits 8-23).
enum : uint32_t {
    KAVRO_ID_F = 0x2202,
    KAVRO_ID_L = 0x2205,
    KAVRO_ID_E = 0x2207,
    KAVRO_ID_G = 0x2208,
    KAVRO_ID_K = 0x220A,
    KAVRO_ID_FN = 0x220C,
    KAVRO_ID_H = 0x220D,
    KAVRO_ID_J = 0x220E,
};

using kavro_otp_op_t = uint32_t (*)(const uint8_t* otp);

struct kavro_vendor_params_t {
    uint32_t vendor_id;
    uint16_t orientation;
    uint16_t second;
};

struct kavro_chip_handle_t {
    uint32_t mode;
    uint32_t cur_chip_state;
    uint32_t next_chip_state;
    uint32_t switch_pending;
    uint32_t sample_suspended;
    kavro_split_op_t raw_data_split;
    kavro_otp_op_t update_dac_register_from_opt;
    kavro_otp_op_t update_config_array_from_opt;
    kavro_otp_op_t calculate_otp_crc;
    kavro_otp_op_t check_ft_test_info;
    uint32_t image_interleave;
    uint32_t image_lines;
    uint32_t nav_interleave;
    uint32_t nav_lines;
    uint32_t chip_id;
    uint16_t vendor_id;
    uint8_t otp_info[KAVRO_OTP_SIZE];
    uint8_t* config;
    kavro_vendor_params_t vendor_params;
    uint8_t broken_check_enabled;
    uint8_t broken_dac_toggle;
    uint16_t dac_set_a[4];
    uint16_t dac_set_b[4];
    uint32_t otp_valid;
    uint32_t data_base_status;
    uint32_t image_speed;
    uint32_t nav_speed;
    uint32_t finger_up_confirmed;
    uint32_t pending_finger_up;
    uint16_t pixel_open_dac[4];
    uint32_t scan_mode;
    uint16_t normal_dac[4];
    uint32_t fdt_no_delta;
    uint32_t pixel_dac_step;
    uint32_t encrypt_enabled;
    uint32_t encrypt_seed;
    uint16_t fdt_values[12];  // the last get_fdt_base measurement
    // Frame reads: the buffers last read into, the navigation bytes received
    // and not yet split, and the image read length.
    uint8_t* raw_image;
    uint8_t* raw_nav;
    uint32_t nav_received;
    uint32_t image_read_length;
};

extern kavro_chip_handle_t g_kavro_chip_handle;

// The variants' writable configuration tables.
extern uint8_t g_kavro_e_config[KAVRO_TABLE_SIZE];
extern uint8_t g_kavro_f_config[KAVRO_TABLE_SIZE];
extern uint8_t g_kavro_fn_config[KAVRO_TABLE_SIZE];
extern uint8_t g_kavro_g_config[KAVRO_TABLE_SIZE];
extern uint8_t g_kavro_h_config[KAVRO_TABLE_SIZE];
extern uint8_t g_kavro_j_config[KAVRO_TABLE_SIZE];
extern uint8_t g_kavro_k_config[KAVRO_TABLE_SIZE];
extern uint8_t g_kavro_l_config[KAVRO_TABLE_SIZE];
// Rebuilds every table from its rows (the tables are patched in place at run time).
void kavro_config_tables_reset();
// Value of a register in a block of a table; false when the block does not cover it.
bool kavro_config_value(const uint8_t* table, uint32_t block, uint16_t reg, uint16_t* value);
void kavro_update_config_array_by_word(uint8_t* table, uint16_t reg, uint16_t value);
void kavro_update_config_arrays(uint16_t reg, uint16_t value);
// Sets a register in one block; false when the block does not cover it.
bool kavro_config_set(uint8_t* table, uint32_t block, uint16_t reg, uint16_t value);
// The high byte of a register in a block of the bound table (0 when the
// block does not cover it), and its update keeping the low byte.
uint8_t kavro_config_high_byte(uint32_t block, uint16_t reg);
void kavro_config_set_high_byte(uint32_t block, uint16_t reg, uint8_t value);
// One block's start register and byte length.
uint16_t kavro_block_start(const uint8_t* table, uint32_t block);
uint16_t kavro_block_length(const uint8_t* table, uint32_t block);

// The chip-state primitive: idle first (unless idle), the block (or a clear
// of every interrupt), the default DAC while the OTP is not valid, then the
// command. The caller records the new state.
uint32_t kavro_set_mode(uint32_t block, uint8_t command);
// kavro_set_mode's block argument for a change that writes no block.
inline constexpr uint32_t KAVRO_NO_BLOCK = KAVRO_BLOCKS;

// The variant (chip id bits 8-23) of the detected chip.
uint32_t kavro_variant();
bool kavro_has_dac_groups();
// The SPI deglitch bypass of the chip's link (every variant but f).
uint32_t kavro_enable_spi_bypass_deglitch();

// Logical interrupt status bits; kavro_get_irq_bit_mask maps a mask of them
// to the variant's bits of register 0x0126.
enum : uint32_t {
    KAVRO_IRQ_IDLE_TIMER = 1u << 0,
    KAVRO_IRQ_FINGER_DOWN = 1u << 1,
    KAVRO_IRQ_FRAME_DONE = 1u << 2,
    KAVRO_IRQ_FRAME_READY = 1u << 3,
    KAVRO_IRQ_ESD = 1u << 4,
    KAVRO_IRQ_ADC_FIFO_FULL = 1u << 5,
    KAVRO_IRQ_ADC_FIFO_HALF = 1u << 6,
    KAVRO_IRQ_FDT_REVERSE = 1u << 7,
    KAVRO_IRQ_FINGER_UP = 1u << 9,
    KAVRO_IRQ_RESET = 1u << 10,
};
uint32_t kavro_get_irq_bit_mask(uint32_t logical);

// Frames.
kavro_split_op_t kavro_split_for(uint32_t variant);
uint32_t pv_kavro_get_image(uint8_t* raw, uint32_t* length);
uint32_t pv_kavro_post_get_image(uint16_t* pixels, uint32_t* count);
uint32_t pv_kavro_get_nav_base_image(uint8_t* raw, uint32_t* length);
uint32_t pv_kavro_post_get_nav_base_image(uint16_t* pixels, uint32_t* count);
uint32_t pv_kavro_get_nav_image(uint8_t* raw, uint32_t* length);
uint32_t pv_kavro_post_get_nav_image(uint16_t* frames, uint32_t* pixels_per_frame, uint8_t* frame_count,
                                     uint8_t* finger_up);
// Navigation frames lie in the output area at this stride (pixels).
inline constexpr uint32_t KAVRO_NAV_FRAME_STRIDE = 9504;

// Modes and interrupts.
uint32_t kavro_set_image_mode();
uint32_t pv_kavro_set_mode(uint32_t mode);
uint32_t pv_kavro_switch_mode();
uint32_t pv_kavro_get_mode(uint32_t* mode);
uint32_t pv_kavro_detect_finger_up();
uint32_t pv_kavro_nav_complete();
uint32_t pv_kavro_data_sample_suspend();
uint32_t pv_kavro_data_sample_resume();
uint32_t pv_kavro_set_data_base_status(uint32_t status);
uint32_t pv_kavro_get_irq_type(uint32_t* type);
uint32_t pv_kavro_clear_irq(uint32_t type);

// Finger-detect thresholds, DAC sets and read speeds.
inline constexpr uint32_t KAVRO_FDT_AREAS = 12;
// One manual measurement into values[12]; leaves the chip idle (state 5).
uint32_t kavro_read_fdt_base(uint16_t* values);
uint32_t kavro_update_fdt_down_base();
uint32_t kavro_update_fdt_up_base(uint32_t remeasure);
uint32_t kavro_set_sensor_dac_value(const uint16_t* dac4, uint32_t trigger);
uint32_t pv_kavro_get_fdt_base(uint16_t** values, uint32_t* count);
uint32_t pv_kavro_get_fdt_threshold(uint16_t* threshold);
uint32_t pv_kavro_update_fdt_base(uint16_t* values, uint32_t count);
uint32_t pv_kavro_chip_config_init();
uint32_t pv_kavro_f_series_get_speed(uint32_t type, uint32_t* speed);
uint32_t pv_kavro_update_dac_for_sensor_pixel_open_test(uint32_t which, uint32_t trigger);
uint32_t pv_kavro_update_dac_for_sensor_broken_check(uint32_t which, uint32_t trigger);
uint32_t pv_kavro_start_sensor_broken_check();
uint32_t pv_kavro_stop_sensor_broken_check();

// Chip operations.
uint32_t pv_kavro_detect_sensor();
uint32_t pv_kavro_chip_init(uint8_t* request, uint8_t* second, uint8_t* hal_otp, uint32_t* hal_otp_length);
uint32_t pv_kavro_get_chip_id(uint8_t* buffer, uint32_t length);
uint32_t pv_kavro_get_vendor_id(uint8_t* buffer, uint32_t length);
uint32_t pv_kavro_get_orientation(uint16_t* first, uint16_t* second);
uint32_t pv_kavro_get_sensor_id(uint8_t* buffer, uint32_t length);
uint32_t pv_kavro_get_sensor_otp_info(uint8_t* buffer, uint32_t length);
uint32_t pv_kavro_test_sensor_validity();
uint32_t pv_kavro_init_finished();
uint32_t pv_kavro_pre_get_image();
uint32_t pv_kavro_pre_get_nav_image();
uint32_t pv_kavro_pre_get_nav_base_image();
uint32_t pv_kavro_esd_check(uint8_t* flag);

// OTP.
uint8_t kavro_otp_crc8(const uint8_t* data, uint32_t length);
uint32_t kavro_read_otp_info(uint8_t* out);
uint32_t kavro_check_otp_crc(uint32_t attempts, uint8_t* out);
uint32_t kavro_efglfn_calculate_otp_crc(const uint8_t* otp);
uint32_t kavro_kjh_calculate_otp_crc(const uint8_t* otp);
uint32_t kavro_efglfn_check_ft_test_info(const uint8_t* otp);
uint32_t kavro_kjh_check_ft_test_info(const uint8_t* otp);
uint32_t kavro_common_update_dac_register_from_opt(const uint8_t* otp);
uint32_t kavro_f_update_config_array_from_opt(const uint8_t* otp);
uint32_t pv_kavro_save_otp_info(const uint8_t* otp);
