// The chip operation table: every sensor action of the application is a call
// through one slot. pv_spi_function_init fills every slot with a chip-neutral
// default that does nothing and returns 0 (slots 60-62 have none), then lets
// the chip family overwrite the slots it implements. Every slot returns
// PV_SUCCESS or a PV_ERROR_* code.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"

inline constexpr uint32_t PV_SPI_FUNCTION_SLOTS = 66;

struct pv_spi_function_t {
    uint32_t (*get_chip_id)(uint8_t* buffer, uint32_t length);  // 0
    uint32_t (*get_fw_version)(uint8_t* buffer, uint32_t length);  // 1
    uint32_t (*get_vendor_id)(uint8_t* buffer, uint32_t length);  // 2
    uint32_t (*get_production_date)();  // 3
    uint32_t (*get_sensor_id)(uint8_t* buffer, uint32_t length);  // 4
    uint32_t (*get_sensor_otp_info)(uint8_t* buffer, uint32_t length);  // 5
    uint32_t (*get_product_info)();  // 6
    uint32_t (*write_product_info)(uint8_t value);  // 7
    uint32_t (*chip_init)(uint8_t* download_request, uint8_t* second, uint8_t* area, uint32_t* length);  // 8
    uint32_t (*erase_fw)();  // 9
    uint32_t (*download_fw)(uint8_t* payload);  // 10
    uint32_t (*download_cfg)(uint32_t kind);  // 11
    uint32_t (*fw_cfg_init)();  // 12
    uint32_t (*chip_config_init)();  // 13
    uint32_t (*init_finished)();  // 14
    uint32_t (*pre_get_image)();  // 15
    uint32_t (*get_image)(uint8_t* raw, uint32_t* length);  // 16
    uint32_t (*post_get_image)(uint16_t* pixels, uint32_t* pixel_count);  // 17
    uint32_t (*pre_get_nav_image)();  // 18
    uint32_t (*get_nav_image)(uint8_t* raw, uint32_t* length);  // 19
    uint32_t (*post_get_nav_image)(uint16_t* frames, uint32_t* pixels_per_frame, uint8_t* frame_count, uint8_t* finger_up);  // 20
    uint32_t (*pre_get_nav_base)();  // 21
    uint32_t (*get_nav_base)(uint8_t* raw, uint32_t* length);  // 22
    uint32_t (*post_get_nav_base)(uint16_t* pixels, uint32_t* pixel_count);  // 23
    uint32_t (*nav_complete)();  // 24
    uint32_t (*esd_check)(uint8_t* flag);  // 25
    uint32_t (*data_sample_suspend)();  // 26
    uint32_t (*data_sample_resume)();  // 27
    uint32_t (*set_mode)(uint32_t mode);  // 28
    uint32_t (*get_mode)(uint32_t* mode);  // 29
    uint32_t (*start_sensor_broken_check)();  // 30
    uint32_t (*stop_sensor_broken_check)();  // 31
    uint32_t (*update_dac_for_sensor_broken_check)(uint32_t which, uint32_t trigger);  // 32
    uint32_t (*update_dac_for_sensor_pixel_open_test)(uint32_t which, uint32_t trigger);  // 33
    uint32_t (*get_irq_type)(uint32_t* type);  // 34
    uint32_t (*clear_irq)(uint32_t type);  // 35
    uint32_t (*switch_mode)();  // 36
    uint32_t (*aes_set)();  // 37
    uint32_t (*update_fdt_keybase)(uint16_t* values, uint32_t count);  // 38
    uint32_t (*get_orientation)(uint16_t* first, uint16_t* second);  // 39
    uint32_t (*get_gsc)();  // 40
    uint32_t (*get_hbd)();  // 41
    uint32_t (*get_hbd_base)();  // 42
    uint32_t (*test_download_fw)(uint8_t* data, uint32_t length);  // 43
    uint32_t (*test_download_cfg)(uint8_t* data, uint32_t length);  // 44
    uint32_t (*test_download_fwcfg)(uint8_t* firmware, uint32_t firmware_length, uint8_t* config, uint32_t config_length);  // 45
    uint32_t (*test_read_cfg)(uint8_t* first, uint8_t* second);  // 46
    uint32_t (*test_read_fw)(uint8_t* first, uint8_t* second);  // 47
    uint32_t (*detect_finger_up)();  // 48
    uint32_t (*get_fdt_base)(uint16_t** values, uint32_t* count);  // 49
    uint32_t (*get_fdt_threshold)(uint16_t* threshold);  // 50
    uint32_t (*update_fdt_down_up_base)();  // 51
    uint32_t (*test_sensor_validity)();  // 52
    uint32_t (*set_data_base_status)(uint32_t status);  // 53
    uint32_t (*get_sensor_status)();  // 54
    uint32_t (*write_byte)(uint16_t address, uint8_t value);  // 55
    uint32_t (*read_byte)(uint16_t address, uint8_t* value);  // 56
    uint32_t (*update_temprature_dac)();  // 57
    uint32_t (*update_dac_offset_by_mean)();  // 58
    uint32_t (*detect_sensor)();  // 59
    uint32_t (*read_register)(uint16_t address, uint32_t length, uint8_t* buffer);  // 60
    uint32_t (*write_register)(uint16_t address, uint32_t length, uint8_t* buffer);  // 61
    uint32_t (*get_speed)(uint32_t irq_type, uint32_t* speed);  // 62
    uint32_t (*judge_finger_stable)();  // 63
    uint32_t (*destroy)();  // 64
    uint32_t (*enable_hw_encrypt)(uint32_t enable);  // 65
};
static_assert(sizeof(pv_spi_function_t) == PV_SPI_FUNCTION_SLOTS * sizeof(void*), "one pointer per slot");

// The application's one table, all null until pv_spi_function_init.
extern pv_spi_function_t g_spi_function;

// Stores the defaults (slots 60-62 keep what they hold), then the chip
// family's operations; PV_ERROR_BAD_PARAMS for a null table.
uint32_t pv_spi_function_init(pv_spi_function_t* table);
// Overwrites the slots the kavro family implements; PV_ERROR_BAD_PARAMS for a null table.
uint32_t pv_spi_function_customize(pv_spi_function_t* table);
// Sum of the bytes modulo 65536 (0 for length 0).
uint32_t pv_spi_cal_checksum(const uint8_t* buffer, uint32_t length);
