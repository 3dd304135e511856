// The application state of the main commands, the work buffers, and the
// create and destroy entry points.
#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "pv_algo.h"
#include "pv_broken/pv_broken.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_user/pv_user.h"
#include "pv_user_internal.h"

// Holds the globals the command handlers share, reads and writes payload fields, and brings the
// application up and down. Creation runs in a fixed order: configuration, sensor, work buffers,
// then the SPI function table. An error at a later step leaves the buffers in place for the next
// create or for destroy. The saturation check reads the image buffer that creation allocated and
// passes when there is none.
uint64_t g_challenge = 0;
uint64_t g_user_id = 0;
uint64_t g_authenticator_id = 0;
uint64_t g_operation_id = 0;
uint8_t g_set_active_group_flag = 0;
uint32_t g_screen_on_flag = 0;

uint8_t* g_image_data = nullptr;
uint8_t* g_nav_data = nullptr;
uint8_t* g_hbd_data = nullptr;

uint32_t pv_ta_exit(const char* function, uint32_t err) { return pv_log_exit(PV_TA_LOG_PREFIX, function, err); }

// Assembles the value byte by byte, so neither alignment nor host byte order matters: bytes 78 56
// 34 12 give 0x12345678. The caller guarantees four readable bytes at the offset.
uint32_t pv_ta_rd32(const uint8_t* payload, uint32_t at) {
    const uint8_t* p = payload + at;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t pv_ta_rd64(const uint8_t* payload, uint32_t at) {
    return static_cast<uint64_t>(pv_ta_rd32(payload, at)) | static_cast<uint64_t>(pv_ta_rd32(payload, at + 4)) << 32;
}

void pv_ta_wr32(uint8_t* payload, uint32_t at, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) payload[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The low word goes first, the layout pv_ta_rd64 expects.
void pv_ta_wr64(uint8_t* payload, uint32_t at, uint64_t value) {
    pv_ta_wr32(payload, at, static_cast<uint32_t>(value));
    pv_ta_wr32(payload, at + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t pv_ta_create_entry_point() {
    pv_config_init();
    uint32_t err = pv_sensor_init();
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    // Allocated only while still null, so a create repeated after a failure reuses the block
    // instead of leaking it.
    if (g_image_data == nullptr) g_image_data = static_cast<uint8_t*>(pv_malloc(PV_TA_WORK_BUFFER_SIZE));
    if (g_base_data == nullptr) g_base_data = static_cast<pv_base_data_t*>(pv_malloc(sizeof(pv_base_data_t)));
    if (g_image_data == nullptr || g_base_data == nullptr) {
        pv_log_line("%s[%s] malloc failed err=%s, errno=%d", PV_TA_LOG_PREFIX, __func__,
                    pv_strerror(PV_ERROR_OUT_OF_MEMORY), static_cast<int>(PV_ERROR_OUT_OF_MEMORY));
        return pv_ta_exit(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    // One buffer serves the image, navigation and heart-beat data.
    g_nav_data = g_image_data;
    g_hbd_data = g_image_data;
    err = pv_spi_function_init(&g_spi_function);
    if (err == PV_SUCCESS && g_spi_function.fw_cfg_init != nullptr) err = g_spi_function.fw_cfg_init();
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    return PV_SUCCESS;
}

void pv_ta_destroy_entry_point() {
    if (g_spi_function.destroy != nullptr) g_spi_function.destroy();
    // The navigation and heart-beat pointers alias this block, so it is freed once and all three
    // are cleared.
    pv_free(g_image_data);
    g_image_data = nullptr;
    g_nav_data = nullptr;
    g_hbd_data = nullptr;
    pv_free(g_base_data);
    g_base_data = nullptr;
    pv_algo_destroy();
    if (g_config.broken_check_enabled != 0) pv_broken_check_destroy();
}

uint32_t pv_ta_pixel_under_saturated_check() {
    constexpr uint16_t kUnderSaturated = 200;
    if (g_image_data == nullptr) return PV_SUCCESS;
    uint32_t pixels = g_sensor.pixel_count;
    // Each pixel takes two bytes; the clamp keeps index 2 * i + 1 inside the buffer whatever count
    // the sensor reports.
    if (pixels > PV_TA_WORK_BUFFER_SIZE / 2) pixels = PV_TA_WORK_BUFFER_SIZE / 2;
    uint32_t count = 0;
    for (uint32_t i = 0; i < pixels; ++i) {
        // Low byte first: C7 00 is 199 and counts, C8 00 is 200 and does not.
        const uint16_t v = static_cast<uint16_t>(g_image_data[2 * i] | g_image_data[2 * i + 1] << 8);
        count += v < kUnderSaturated;
    }
    // A count equal to the limit still passes.
    if (count > g_config.under_saturated_limit) {
        pv_log_line("%s[%s] too much under saturated pixels, under_saturated_pixel_count=%u", PV_TA_LOG_PREFIX,
                    __func__, count);
        return PV_ERROR_TOO_MUCH_UNDER_SATURATED_PIXELS;
    }
    return PV_SUCCESS;
}
