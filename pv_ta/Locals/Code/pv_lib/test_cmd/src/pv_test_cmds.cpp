// The test command table: most commands select a test operation whose work
// happens at the next interrupts; the rest talk to the chip directly.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bad_point/pv_bad_point_test.h"
#include "pv_algo_test.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_frr_far/pv_frr_far.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_test_cmd/pv_test_cmd.h"
#include "pv_test_cmd_internal.h"
#include "pv_user/pv_user.h"

// Starts at 0, so on a kavro chip the commands listed in needs_engineering_sensor are refused
// until this is set.
uint8_t g_sensor_engineer_available = 0;

namespace {

using handler_fn = uint32_t (*)(uint8_t* payload);

// One row of the table. Handlers receive no length, so fields_end is their only guard against a
// short payload.
struct test_command {
    uint32_t id;
    // One past the last payload byte the handler uses. TEST_SPI has 200, for example, because its
    // chip id fills 184 to 199.
    uint32_t fields_end;
    handler_fn run;
};

// The limit for commands that use no fields of their own behind the head.
constexpr uint32_t kHead = PV_CMD_HEADER_SIZE;
constexpr uint32_t kChipSeriesKavro = 1;
constexpr uint32_t kIdLength = 16;

// The result tells only whether the operation was accepted, not how the test itself ends.
uint32_t run_operation(const char* function, uint32_t op, uint8_t* payload) {
    return test_result(function, pv_state_execute_operation(op, test_state_payload(payload)));
}

// The operation number is a template argument, so each instance is a plain function that fits
// handler_fn. All of them log under one name.
template <uint32_t Op>
uint32_t run_op(uint8_t* payload) {
    return run_operation("pv_ta_test_operation", Op, payload);
}

uint32_t cancel_test(uint8_t* payload) { return pv_state_cancel_test_operation(test_state_payload(payload)); }

// Three steps that each need the one before: set up the test, hand it the current base frame,
// select operation 26. Without a base frame there is nothing to compare against, and the command
// gives PV_ERROR_BAD_PARAMS.
uint32_t bad_point(uint8_t* payload) {
    uint32_t err = pv_bad_point_test_init(&g_spi_function);
    if (err == PV_SUCCESS)
        err = g_base_data == nullptr ? PV_ERROR_BAD_PARAMS
                                     : pv_bad_point_test_save_base_frame_data(g_base_data->frame, g_base_data->pixel_count);
    if (err == PV_SUCCESS)
        err = pv_state_execute_operation(26, test_state_payload(payload));
    // Any failed step tears the test down again; after success it stays set up for the operation's
    // later work.
    if (err != PV_SUCCESS)
        pv_bad_point_test_destroy();
    return test_result("pv_ta_test_bad_point", err);
}

// Configuration 1 must be on the chip before operation 24 is selected. If the download fails,
// neither the image count nor the current operation changes.
uint32_t pixel_open_step1(uint8_t* payload) {
    uint32_t err = g_spi_function.download_cfg(1);
    if (err == PV_SUCCESS) {
        g_image_count = 0;
        err = pv_state_execute_operation(24, test_state_payload(payload));
    }
    return test_result("pv_ta_test_pixel_open_step1", err);
}

// Counterpart of pixel_open_step1: puts configuration 0 back and ends the test operation. The
// cancel runs even when the download fails, so the state machine is not left in the test; the
// download's error is the one returned.
uint32_t pixel_open_finish(uint8_t* payload) {
    g_image_count = 0;
    const uint32_t err = g_spi_function.download_cfg(0);
    g_is_normal_cfg = 1;
    const uint32_t cancel = cancel_test(payload);
    return err != PV_SUCCESS ? err : cancel;
}

// Sampling resumes only after operation 27 is accepted, so a refused command does not start the
// sensor.
uint32_t performance(uint8_t* payload) {
    uint32_t err = pv_state_execute_operation(27, test_state_payload(payload));
    if (err == PV_SUCCESS)
        err = g_spi_function.data_sample_resume();
    return test_result("pv_ta_test_performance", err);
}

// Kavro chips answer with a 16-byte chip id at 184, the others with their firmware version at 56.
// Both ways end by cancelling the prior test operation, and a chip error takes precedence over a
// cancel error.
uint32_t spi(uint8_t* payload) {
    uint32_t err = PV_SUCCESS;
    if (g_config.chip_series == kChipSeriesKavro) {
        err = g_spi_function.get_chip_id(payload + 184, kIdLength);
        if (err != PV_SUCCESS)
            pv_log_line("%s[%s] get chip_id fail", PV_TEST_LOG, "pv_ta_test_spi");
    } else {
        // Read into a local buffer first, so a failed read leaves the version fields of the
        // payload untouched.
        uint8_t version[10] = {};
        err = g_spi_function.get_fw_version(version, sizeof version);
        if (err == PV_SUCCESS) {
            std::memcpy(payload + 56, version, 7);
            // The last three version bytes become text: 1, 2 and 3 give "1.2.3". The longest case,
            // "255.255.255", takes 12 bytes with its terminator and fits the 16 allowed here.
            std::snprintf(reinterpret_cast<char*>(payload + 63), 16, "%u.%u.%u", version[7], version[8], version[9]);
        }
    }
    const uint32_t cancel = pv_state_cancel_prior_test_operation(test_state_payload(payload));
    return test_result("pv_ta_test_spi", err != PV_SUCCESS ? err : cancel);
}

// Register reads and writes through the chip's window: at most 24 bytes, so
// that the data stays inside the command's fields.
uint32_t spi_rw(uint8_t* payload) {
    constexpr const char* name = "pv_ta_test_spi_rw";
    const uint32_t length = pv_get_u32(payload + 64);
    uint32_t err = PV_SUCCESS;
    if (length == 0 || length > PV_TEST_SPI_RW_MAX) {
        pv_log_line("%s[%s] failed, cause by params error.", PV_TEST_LOG, name);
        // A length of 0 moves nothing and is logged, yet counts as success; 25 or more gives
        // PV_ERROR_BAD_PARAMS. Both still reach the cancel below.
        err = length == 0 ? PV_SUCCESS : PV_ERROR_BAD_PARAMS;
    } else {
        // Only the low 16 bits of the address word count: 0x12345 addresses 0x2345.
        const uint16_t address = static_cast<uint16_t>(pv_get_u32(payload + 60));
        // Byte 56 selects the direction: 0 reads into the data at 68, any other value writes from
        // it. The chosen entry may be null, which is reported as PV_ERROR_GENERIC.
        auto op = payload[56] == 0 ? g_spi_function.read_register : g_spi_function.write_register;
        err = op != nullptr ? op(address, length, payload + 68) : PV_ERROR_GENERIC;
        if (err != PV_SUCCESS)
            pv_log_line("%s[%s] test spi read/write failed", PV_TEST_LOG, name);
    }
    const uint32_t cancel = pv_state_cancel_prior_test_operation(test_state_payload(payload));
    return test_result(name, err != PV_SUCCESS ? err : cancel);
}

// Kavro chips take operation 20; the other series share operation 16 with TEST_PIXEL_OPEN.
uint32_t pre_get_version(uint8_t* payload) {
    return run_operation("pv_ta_test_pre_get_version", g_config.chip_series == kChipSeriesKavro ? 20 : 16, payload);
}

uint32_t read_length(const uint8_t* payload, uint32_t at) { return pv_get_u32(payload + at); }

// The length comes from the payload, so it is held to the 43080 - 56 = 43024 bytes of the firmware
// area before the chip driver sees it.
uint32_t download_fw(uint8_t* payload) {
    const uint32_t length = read_length(payload, PV_TEST_FW_LENGTH);
    if (length > PV_TEST_FW_LENGTH - PV_TEST_FW_DATA)
        return test_result("pv_ta_test_download_fw", PV_ERROR_BAD_PARAMS);
    return test_result("pv_ta_test_download_fw", g_spi_function.test_download_fw(payload + PV_TEST_FW_DATA, length));
}

uint32_t download_cfg(uint8_t* payload) {
    // Set before the length check, so the flag is 1 in the returned head even when the download is
    // refused.
    payload[PV_CMD_HEADER_RESET_FLAG] = 1;
    const uint32_t length = read_length(payload, PV_TEST_CFG_LENGTH);
    // The configuration area holds 43340 - 43084 = 256 bytes.
    if (length > PV_TEST_CFG_LENGTH - PV_TEST_CFG_DATA)
        return test_result("pv_ta_test_download_cfg", PV_ERROR_BAD_PARAMS);
    return test_result("pv_ta_test_download_cfg", g_spi_function.test_download_cfg(payload + PV_TEST_CFG_DATA, length));
}

uint32_t download_fwcfg(uint8_t* payload) {
    const uint32_t fw = read_length(payload, PV_TEST_FW_LENGTH);
    const uint32_t cfg = read_length(payload, PV_TEST_CFG_LENGTH);
    // Both lengths are checked before anything is sent, so one bad length stops the whole download
    // and not just its own half.
    if (fw > PV_TEST_FW_LENGTH - PV_TEST_FW_DATA || cfg > PV_TEST_CFG_LENGTH - PV_TEST_CFG_DATA)
        return test_result("pv_ta_test_download_fwcfg", PV_ERROR_BAD_PARAMS);
    return test_result("pv_ta_test_download_fwcfg", g_spi_function.test_download_fwcfg(payload + PV_TEST_FW_DATA, fw,
                                                                                      payload + PV_TEST_CFG_DATA, cfg));
}

// The chip reports how much it read; the report is held to the area.
uint32_t read_into(const char* name, uint8_t* payload, uint32_t data, uint32_t length_at,
                   uint32_t (*op)(uint8_t*, uint8_t*)) {
    const uint32_t err = op(payload + data, payload + length_at);
    // Applied after failures as well, so the length handed back never exceeds the area: for a
    // configuration read, a report of 300 becomes 256.
    if (read_length(payload, length_at) > length_at - data)
        pv_put_u32(payload + length_at, length_at - data);
    return test_result(name, err);
}

uint32_t read_cfg(uint8_t* payload) {
    return read_into("pv_ta_test_read_cfg", payload, PV_TEST_CFG_DATA, PV_TEST_CFG_LENGTH, g_spi_function.test_read_cfg);
}

uint32_t read_fw(uint8_t* payload) {
    return read_into("pv_ta_test_read_fw", payload, PV_TEST_FW_DATA, PV_TEST_FW_LENGTH, g_spi_function.test_read_fw);
}

// Only kavro chips are really tested; the others report 1 at once, without selecting or cancelling
// an operation. On kavro the word at 56 is written only if the chip check itself was reached.
uint32_t sensor_validity(uint8_t* payload) {
    constexpr const char* name = "pv_ta_sensor_validity";
    if (g_config.chip_series != kChipSeriesKavro) {
        pv_put_u32(payload + 56, 1);
        return PV_SUCCESS;
    }
    // Cleared first so that a nonzero value after operation 39 can only come from that call; it
    // then counts as a failure and the chip check is skipped.
    payload[PV_CMD_HEADER_RESET_FLAG] = 0;
    uint32_t err = pv_state_execute_operation(39, test_state_payload(payload));
    if (err == PV_SUCCESS && payload[PV_CMD_HEADER_RESET_FLAG] != 0)
        err = PV_ERROR_GENERIC;
    if (err == PV_SUCCESS) {
        err = g_spi_function.test_sensor_validity();
        pv_put_u32(payload + 56, err == PV_SUCCESS ? 1 : 0);
    }
    const uint32_t cancel = pv_state_cancel_prior_test_operation(test_state_payload(payload));
    return test_result(name, err != PV_SUCCESS ? err : cancel);
}

uint32_t untrusted_enroll(uint8_t* payload) {
    // The algorithm has to be prepared before operation 33 is selected; if it refuses, no
    // enrolment operation starts.
    uint32_t err = pv_algo_test_pre_enroll();
    if (err == PV_SUCCESS)
        err = pv_state_execute_operation(33, test_state_payload(payload));
    return test_result("pv_ta_test_untrusted_enroll", err);
}

uint32_t untrusted_authenticate(uint8_t* payload) {
    // Stored before the operation is selected, so the id is in place when the authentication work
    // begins.
    g_operation_id = pv_get_u64(payload + 64);
    return run_operation("pv_ta_test_untrusted_authenticate", 34, payload);
}

uint32_t delete_untrusted(uint8_t*) {
    pv_algo_cancel_test_enroll();
    return PV_SUCCESS;
}

uint32_t hbd_calibration(uint8_t* payload) {
    // The order is the reverse of pixel_open_step1: the operation comes first, and configuration 3
    // is loaded only if it was accepted.
    uint32_t err = pv_state_execute_operation(37, test_state_payload(payload));
    if (err == PV_SUCCESS)
        err = g_spi_function.download_cfg(3);
    g_is_normal_cfg = 0;
    return test_result("pv_ta_test_hbd_calibration", err);
}

uint32_t prior_cancel(uint8_t* payload) {
    // Read before the cancel, which may change the current operation; the caller learns at 56 what
    // was running.
    pv_put_u32(payload + 56, pv_state_get_current_operation());
    return test_result("pv_ta_test_prior_cancel", pv_state_cancel_prior_test_operation(test_state_payload(payload)));
}

uint32_t noise(uint8_t* payload) {
    // The frame count must be in place before operation 43 can begin to collect frames.
    g_frame_num = pv_get_u32(payload + 64);
    return run_operation("pv_ta_test_data_noise", 43, payload);
}

// FRR/FAR play-back: the frame at 76 holds the sensor's pixel count of
// little-endian samples, inside the record.
constexpr uint32_t kPlayFrame = 76;

uint32_t frr_far_init(uint8_t* payload) {
    return test_result("pv_ta_test_frr_far_init",
                       pv_frr_far_init(pv_get_u32(payload + 64), pv_get_u32(payload + 68), pv_get_u32(payload + 72)));
}

// Copies the samples out of the payload into properly aligned 16-bit storage. The count comes from
// the detected sensor, not from the caller: 1000 pixels occupy bytes 76 to 2075. It fails when the
// sensor has no pixel count yet or the frame would run into the image area at PV_FRR_FAR_IMAGE.
bool play_frame(const uint8_t* payload, std::vector<uint16_t>* frame) {
    const uint32_t count = g_sensor.pixel_count;
    if (count == 0 || kPlayFrame + 2 * uint64_t{count} > PV_FRR_FAR_IMAGE)
        return false;
    frame->resize(count);
    for (uint32_t i = 0; i < count; ++i)
        (*frame)[i] = static_cast<uint16_t>(payload[kPlayFrame + 2 * i] | payload[kPlayFrame + 2 * i + 1] << 8);
    return true;
}

uint32_t play_base_frame(uint8_t* payload) {
    std::vector<uint16_t> frame;
    if (!play_frame(payload, &frame))
        return test_result("pv_ta_test_frr_far_play_base_frame", PV_ERROR_BAD_PARAMS);
    return test_result("pv_ta_test_frr_far_play_base_frame", pv_frr_far_calibration(frame.data(), frame.size()));
}

// Adds the debug information to the record in preprocess mode, even after a failed enrolment or
// authentication, and passes err through unchanged.
uint32_t dump_when_preprocessed(uint8_t* payload, uint32_t err) {
    if (pv_get_u32(payload + PV_FRR_FAR_MODE) == PV_FRR_FAR_MODE_PREPROCESS)
        pv_frr_far_dump_info(payload);
    return err;
}

uint32_t play_enroll(uint8_t* payload) {
    std::vector<uint16_t> frame;
    if (!play_frame(payload, &frame))
        return test_result("pv_ta_test_frr_far_play_enroll", PV_ERROR_BAD_PARAMS);
    // Has to be set before the call, since pv_frr_far_enroll receives the whole record.
    // play_authenticate leaves this byte as the caller sent it.
    payload[PV_FRR_FAR_SKIP_CHECKS] = 1;
    const uint32_t err = pv_frr_far_enroll(frame.data(), frame.size(), payload);
    return test_result("pv_ta_test_frr_far_play_enroll", dump_when_preprocessed(payload, err));
}

uint32_t play_authenticate(uint8_t* payload) {
    std::vector<uint16_t> frame;
    if (!play_frame(payload, &frame))
        return test_result("pv_ta_test_frr_far_play_authenticate", PV_ERROR_BAD_PARAMS);
    const uint32_t err = pv_frr_far_authenticate(frame.data(), frame.size(), payload);
    return test_result("pv_ta_test_frr_far_play_authenticate", dump_when_preprocessed(payload, err));
}

// Operation 13 is selected only if a recorded enrolment is current; played frames go to the
// harness without selecting an operation. The harness's pv_frr_far_delete_tran runs in both cases,
// also after an error.
uint32_t frr_far_enroll_finish(uint8_t* payload) {
    uint32_t err = PV_SUCCESS;
    if (pv_state_get_current_operation() == PV_OPERATION_TEST_FRR_FAR_ENROLL)
        err = pv_state_execute_operation(13, test_state_payload(payload));
    pv_frr_far_delete_tran();
    return test_result("pv_ta_test_frr_far_enroll_finish", err);
}

uint32_t frr_far_cancel(uint8_t* payload) {
    const uint32_t op = pv_state_get_current_operation();
    // Recording runs as a state operation and is cancelled there; otherwise the harness alone is
    // cancelled. The range test relies on the base frame, enrol and authenticate operations having
    // adjacent values.
    if (op >= PV_OPERATION_TEST_FRR_FAR_BASE && op <= PV_OPERATION_TEST_FRR_FAR_AUTHENTICATE)
        return pv_ta_test_cancel(payload);
    return pv_frr_far_cancel();
}

// TEST_PIXEL_OPEN_FINISH, TEST_BAD_POINT, TEST_PIXEL_OPEN_STEP1 and
// TEST_PERFORMANCE need the sensor's engineering support on the kavro family.
bool needs_engineering_sensor(uint32_t id) {
    // TEST_PIXEL_OPEN is not in the list, so it runs on kavro chips without engineering support.
    return id == PV_CMD_TEST_BAD_POINT || id == PV_CMD_TEST_PIXEL_OPEN_STEP1 || id == PV_CMD_TEST_PIXEL_OPEN_FINISH ||
           id == PV_CMD_TEST_PERFORMANCE;
}

// The search takes the first row with a matching id, so ids must be unique while their order is
// free. A handler that starts using a later field needs its fields_end raised too.
constexpr test_command kCommands[] = {
    {PV_CMD_TEST_BAD_POINT, kHead, bad_point},
    {PV_CMD_TEST_PIXEL_OPEN, kHead, run_op<16>},
    {PV_CMD_TEST_PIXEL_OPEN_STEP1, kHead, pixel_open_step1},
    {PV_CMD_TEST_PIXEL_OPEN_FINISH, kHead, pixel_open_finish},
    {PV_CMD_TEST_PERFORMANCE, kHead, performance},
    {PV_CMD_TEST_SPI_PERFORMANCE, kHead, run_op<28>},
    {PV_CMD_TEST_SPI_TRANSFER, kHead, run_op<29>},
    {PV_CMD_TEST_PRE_SPI, kHead, run_op<41>},
    {PV_CMD_TEST_SPI, 200, spi},
    {PV_CMD_TEST_SPI_RW, 68 + PV_TEST_SPI_RW_MAX, spi_rw},
    {PV_CMD_TEST_PRE_GET_VERSION, kHead, pre_get_version},
    {PV_CMD_TEST_FRR_FAR_INIT, 76, frr_far_init},
    {PV_CMD_TEST_FRR_FAR_RECORD_BASE_FRAME, kHead, run_op<30>},
    {PV_CMD_TEST_FRR_FAR_RECORD_ENROLL, kHead, run_op<31>},
    {PV_CMD_TEST_FRR_FAR_RECORD_AUTHENTICATE, kHead, run_op<32>},
    {PV_CMD_TEST_FRR_FAR_RECORD_AUTHENTICATE_FINISH, kHead, cancel_test},
    {PV_CMD_TEST_FRR_FAR_PLAY_BASE_FRAME, PV_FRR_FAR_RECORD_SIZE, play_base_frame},
    {PV_CMD_TEST_FRR_FAR_PLAY_ENROLL, PV_FRR_FAR_RECORD_SIZE, play_enroll},
    {PV_CMD_TEST_FRR_FAR_PLAY_AUTHENTICATE, PV_FRR_FAR_RECORD_SIZE, play_authenticate},
    {PV_CMD_TEST_FRR_FAR_ENROLL_FINISH, kHead, frr_far_enroll_finish},
    {PV_CMD_TEST_FRR_FAR_CANCEL, 60, frr_far_cancel},
    {PV_CMD_TEST_RESET_PIN, kHead, run_op<40>},
    {PV_CMD_TEST_DOWNLOAD_FW, PV_TEST_FW_LENGTH + 4, download_fw},
    {PV_CMD_TEST_DOWNLOAD_CFG, PV_TEST_CFG_LENGTH + 4, download_cfg},
    {PV_CMD_TEST_DOWNLOAD_FWCFG, PV_TEST_CFG_LENGTH + 4, download_fwcfg},
    {PV_CMD_TEST_SENSOR_VALIDITY, 60, sensor_validity},
    {PV_CMD_TEST_SET_CONFIG, 232, pv_ta_test_set_config},
    {PV_CMD_TEST_DRIVER_CMD, 232, pv_ta_test_driver_cmd},
    {PV_CMD_TEST_UNTRUSTED_ENROLL, kHead, untrusted_enroll},
    {PV_CMD_TEST_UNTRUSTED_AUTHENTICATE, 72, untrusted_authenticate},
    {PV_CMD_TEST_DELETE_UNTRUSTED_ENROLLED_FINGER, kHead, delete_untrusted},
    {PV_CMD_TEST_CHECK_FINGER_EVENT, kHead, run_op<35>},
    {PV_CMD_TEST_BIO_CALIBRATION, kHead, run_op<36>},
    {PV_CMD_TEST_HBD_CALIBRATION, kHead, hbd_calibration},
    {PV_CMD_TEST_CANCEL, 60, pv_ta_test_cancel},
    {PV_CMD_TEST_RAWDATA, kHead, run_op<38>},
    {PV_CMD_TEST_READ_CFG, PV_TEST_CFG_LENGTH + 4, read_cfg},
    {PV_CMD_TEST_READ_FW, PV_TEST_FW_LENGTH + 4, read_fw},
    {PV_CMD_TEST_PRIOR_CANCEL, 60, prior_cancel},
    {PV_CMD_TEST_NOISE, 68, noise},
};

}  // namespace

// Success passes through without a log line, so handlers can wrap their last call in this.
uint32_t test_result(const char* function, uint32_t err) {
    return err == PV_SUCCESS ? err : pv_log_exit(PV_TEST_LOG, function, err);
}

uint32_t pv_ta_run_test_cmd(uint32_t command, uint8_t* payload, uint32_t length, bool* known) {
    *known = false;
    for (const test_command& c : kCommands) {
        if (c.id != command)
            continue;
        *known = true;
        // Checked before the handler runs, because handlers read and write their fields without
        // checking again.
        if (length < c.fields_end)
            return PV_ERROR_BAD_PARAMS;
        // *known is already true here, so the caller can tell a refused sensor test from an id
        // that is not in the table.
        if (g_sensor_engineer_available == 0 && g_config.chip_series == kChipSeriesKavro &&
            needs_engineering_sensor(command))
            return PV_ERROR_SENSOR_TEST_FAILED;
        return c.run(payload);
    }
    return PV_ERROR_UNKNOWN_CMD;
}
