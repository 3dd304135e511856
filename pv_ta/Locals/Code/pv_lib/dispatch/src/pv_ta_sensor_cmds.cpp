// Sensor bring-up: DETECT_SENSOR, INIT, DOWNLOAD_FW, DOWNLOAD_CFG and
// INIT_FINISHED.
#include <cstring>

#include "pv_algo.h"
#include "pv_base/pv_base.h"
#include "pv_broken/pv_broken.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "nav/pv_nav.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_platform.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_bridge.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"
#include "pv_ta_handlers.h"
#include "pv_user/pv_user.h"

// Copy of the chip's 32 OTP bytes, refreshed by init_algo_module each time initialisation
// finishes.
uint8_t g_sensor_otp_info[32] = {};

namespace {

constexpr uint32_t kConfigOut = 56;
// INIT's payload fields, back to back from the end of the head: bytes 56 to 58 single flags, 60 to
// 75 four geometry words, 76 to 91 the vendor id, 92 to 123 the OTP bytes and 124 to 127 their
// length. Moving one shifts what the client reads.
constexpr uint32_t kInitDownloadRequest = 56;
constexpr uint32_t kInitSecond = 57;
constexpr uint32_t kInitGeometryByte = 58;
constexpr uint32_t kInitGeometryWords = 60;
constexpr uint32_t kInitVendorId = 76;
constexpr uint32_t kInitOtp = 92;
constexpr uint32_t kInitOtpLength = 124;
constexpr uint32_t kIdLength = 16;
constexpr uint32_t kOrientationFirst = 56;
constexpr uint32_t kOrientationSecond = 58;
constexpr char kAuthTokenObject[] = "auth_token.so";

uint32_t fail(const char* function, uint32_t err) { return pv_log_exit(PV_TA_LOG, function, err); }

// The chip-init results that end INIT; any other does not.
bool ends_init(uint32_t err) {
    // Other chip-init errors let INIT go on, and its result then comes from the navigation setup
    // alone.
    return err == PV_ERROR_OUT_OF_MEMORY || err == PV_ERROR_SPI_COMMUNICATION || err == PV_ERROR_SENSOR_NOT_AVAILABLE ||
           err == PV_ERROR_GET_OTP_INFO_FAILED;
}

// The authenticator-version hook informs nobody in this build.
void pv_ta_set_authenticator_version(uint32_t) {}

// Restores the user and authenticator ids from the stored object. It returns nothing: a phone
// without the object only gets a log line and INIT carries on.
void load_auth_token() {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (pv_so_load_persistent_object(kAuthTokenObject, &bytes, &length) == PV_SUCCESS) {
        pv_so_load_auth_token(&g_user_id, &g_authenticator_id, bytes, length);
        // The loader hands over a buffer that this function must free once the ids have been taken
        // from it.
        pv_free(bytes);
        return;
    }
    pv_log_line("%s[%s] Load secure id failed", PV_TA_LOG, "pv_ta_load_auth_token");
}

// Sets up the navigation module in three steps: sensor geometry, mode, then the eight tuning
// words. The first failure ends the sequence and is logged twice, once with its step and once as
// the exit.
uint32_t nav_init() {
    constexpr const char* name = "pv_ta_nav_init";
    uint32_t err = pv_nav_init(g_config.chip_series, g_config.chip_type, g_sensor.nav_rows, g_sensor.nav_cols,
                               g_sensor.nav_frames);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] navigation init fail, err = %d", PV_TA_LOG, name, static_cast<int>(err));
        return fail(name, err);
    }
    err = pv_nav_set_mode(g_config.nav_mode);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] navigation set mode fail, err = %d", PV_TA_LOG, name, static_cast<int>(err));
        return fail(name, err);
    }
    // The eighth word, w[7], is also the frame limit that DETECT_NAV_EVENT reads.
    const uint32_t* w = g_config.nav_config;
    err = pv_nav_set_config(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] navigation set config fail, err = %d", PV_TA_LOG, name, static_cast<int>(err));
        return fail(name, err);
    }
    return PV_SUCCESS;
}

// Builds the algorithm's configuration block by byte offset: two sensor words at 0 and 4, three
// 16-byte ids at 8, 24 and 40, the OTP bytes at 56 to 87, and the shared settings from 88.
uint32_t init_algo_module(uint8_t* payload) {
    constexpr const char* name = "pv_ta_init_algo_module";
    uint8_t config[PV_ALGO_CONFIG_SIZE] = {};
    pv_put_u32(config + 0, g_sensor.algo_sensor_code);
    pv_put_u32(config + 4, g_sensor.algo_sensor_param);
    // The results of these four calls are not checked. The block starts zeroed, so an id that is
    // not written stays all zero.
    g_spi_function.get_chip_id(config + 8, kIdLength);
    g_spi_function.get_vendor_id(config + 24, kIdLength);
    g_spi_function.get_sensor_id(config + 40, kIdLength);
    g_spi_function.get_sensor_otp_info(config + 56, sizeof g_sensor_otp_info);
    std::memcpy(g_sensor_otp_info, config + 56, sizeof g_sensor_otp_info);
    pv_ta_algo_config_fields(config);
    const uint32_t err = pv_algo_init(config);
    // A freshly initialised algorithm has no group chosen, so the flag is cleared even when
    // pv_algo_init fails.
    g_set_active_group_flag = 0;
    (void)payload;
    return err == PV_SUCCESS ? err : fail(name, err);
}

}  // namespace

// Fills only bytes 88 to 131 and leaves the rest of the block to the caller, which must supply at
// least 132 bytes. The value at 100 is a single byte; 101 to 103 are padding and keep what they
// held.
void pv_ta_algo_config_fields(uint8_t* config) {
    pv_put_u32(config + 88, g_config.chip_series);
    pv_put_u32(config + 92, g_config.max_fingers);
    pv_put_u32(config + 96, g_config.max_fingers_per_user);
    config[100] = g_config.hbd_supported;
    pv_put_u32(config + 104, g_config.enroll_samples);
    pv_put_u32(config + 108, g_config.valid_image_quality_threshold);
    pv_put_u32(config + 112, g_config.valid_image_area_threshold);
    pv_put_u32(config + 116, g_config.duplicate_finger_overlay_score);
    pv_put_u32(config + 120, g_config.increase_rate_between_stitch_info);
    pv_put_u32(config + 124, g_config.forbidden_duplicate_finger);
    pv_put_u32(config + 128, g_config.template_order);
}

uint32_t pv_ta_detect_sensor(uint8_t* payload) {
    constexpr const char* name = "pv_ta_detect_sensor";
    // The bus comes up before the chip is looked for.
    uint32_t err = pv_spi_init();
    if (err == PV_SUCCESS)
        err = g_spi_function.detect_sensor();
    if (err != PV_SUCCESS)
        return fail(name, err);
    // The order matters: detection comes before the chip type is used, the type selects the
    // settings, and only then are they packed for the client from byte 56.
    pv_config_init_by_chip_type(g_config.chip_type);
    pv_config_pack(&g_config, payload + kConfigOut);
    return PV_SUCCESS;
}

// Starts the chip, then reports its geometry, vendor id and OTP bytes to the client, restores the
// stored ids and sets up navigation. The report is complete before nav_init runs, so it is filled
// in even if that step fails.
uint32_t pv_ta_init(uint8_t* payload) {
    constexpr const char* name = "pv_ta_init";
    // The length goes both ways: the client's value is passed in, and the chip driver's value is
    // written back, also when the chip init fails.
    uint32_t otp_length = pv_get_u32(payload + kInitOtpLength);
    uint32_t err = g_spi_function.chip_init(payload + kInitDownloadRequest, payload + kInitSecond, payload + kInitOtp,
                                            &otp_length);
    pv_put_u32(payload + kInitOtpLength, otp_length);
    if (ends_init(err))
        return fail(name, err);
    // The chip init sets this byte when it wants firmware. The download's own result is not part
    // of INIT's result.
    if (payload[kInitDownloadRequest] != 0)
        g_spi_function.download_fw(payload);
    g_spi_function.get_vendor_id(payload + kInitVendorId, kIdLength);
    g_spi_function.enable_hw_encrypt(g_config.hw_encrypt);
    pv_put_u32(payload + kInitGeometryWords, g_sensor.rows);
    pv_put_u32(payload + kInitGeometryWords + 4, g_sensor.cols);
    pv_put_u32(payload + kInitGeometryWords + 8, g_sensor.nav_rows);
    pv_put_u32(payload + kInitGeometryWords + 12, g_sensor.nav_cols);
    payload[kInitGeometryByte] = g_sensor.raw_layout_flag;
    load_auth_token();
    err = nav_init();
    pv_ta_set_authenticator_version(PV_TA_AUTHENTICATOR_VERSION);
    return err == PV_SUCCESS ? err : fail(name, err);
}

uint32_t pv_ta_download_fw(uint8_t* payload) {
    constexpr const char* name = "pv_ta_download_fw";
    uint32_t err = g_spi_function.download_fw(payload);
    constexpr uint32_t kSeriesWithFirmware = 2;
    // For series 2 the current mode is set again after a successful download, unless no mode was
    // active.
    if (err == PV_SUCCESS && g_config.chip_series == kSeriesWithFirmware && pv_state_get_current_mode() != PV_MODE_NONE)
        err = g_spi_function.set_mode(pv_state_get_current_mode());
    return err == PV_SUCCESS ? err : fail(name, err);
}

uint32_t pv_ta_download_cfg(uint8_t*) {
    const uint32_t err = g_spi_function.download_cfg(0);
    return err == PV_SUCCESS ? err : fail("pv_ta_download_cfg", err);
}

// Brings up what needs a working chip, in order: finger index table, chip configuration,
// algorithm, orientation, AES and the optional broken-sensor check. A checked step that fails ends
// the command before the base cycle starts and before the chip is told that initialisation is
// over.
uint32_t pv_ta_init_finished(uint8_t* payload) {
    constexpr const char* name = "pv_ta_init_finished";
    uint32_t err = pv_ta_init_finger_index_hash_table();
    if (err != PV_SUCCESS)
        return fail(name, err);
    g_spi_function.chip_config_init();
    err = init_algo_module(payload);
    if (err != PV_SUCCESS)
        return fail(name, err);
    uint16_t first = 0, second = 0;
    g_spi_function.get_orientation(&first, &second);
    // Both values go out low byte first: 0x0102 becomes 02 at byte 56 and 01 at byte 57.
    payload[kOrientationFirst] = static_cast<uint8_t>(first);
    payload[kOrientationFirst + 1] = static_cast<uint8_t>(first >> 8);
    payload[kOrientationSecond] = static_cast<uint8_t>(second);
    payload[kOrientationSecond + 1] = static_cast<uint8_t>(second >> 8);
    err = g_spi_function.aes_set();
    if (err != PV_SUCCESS)
        return fail(name, err);
    if (g_config.broken_check_enabled != 0) {
        // The checker must exist before the sensor starts its check, and an error from either one
        // is the command's result.
        err = pv_broken_check_init(&g_spi_function);
        if (err == PV_SUCCESS)
            err = g_spi_function.start_sensor_broken_check();
        if (err != PV_SUCCESS)
            return fail(name, err);
    }
    // The chip is told that initialisation finished even when the base
    // cycle could not start; the base result is the command's.
    err = pv_base_init_finished(reinterpret_cast<pv_state_payload_t*>(payload));
    g_spi_function.init_finished();
    return err == PV_SUCCESS ? err : fail(name, err);
}
