// The handlers of the operations an interrupt can reach: enrolment,
// authentication (with the hardware auth token of a match), navigation, base
// updates, keys and the factory tests.
#include <cstring>

#include "bad_point/pv_bad_point_test.h"
#include "nav/pv_nav.h"
#include "pixel_test/pv_pixel_test.h"
#include "pv_algo.h"
#include "pv_algo_records.h"
#include "pv_algo_test.h"
#include "pv_base/pv_base.h"
#include "pv_broken/pv_broken.h"
#include "pv_command/pv_command.h"
#include "pv_fido/pv_fido.h"
#include "pv_frr_far/pv_frr_far.h"
#include "pv_irq/pv_irq.h"
#include "pv_irq_internal.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_names.h"
#include "pv_platform/pv_platform.h"
#include "pv_spi/pv_irq.h"
#include "pv_dispatch/pv_nav_record.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_user/pv_user.h"
#include "fp_core/finger_down.h"

namespace {

// The switch in irq_handle_operation compares these with the number from
// pv_state_get_current_operation, so the values have to stay equal to those of the state code.
enum : uint32_t {
    kOpEnroll = 0,
    kOpAuthImage = 1,
    kOpAuthFf = 2,
    kOpAuthSleep = 3,
    kOpAuthFido = 4,
    kOpFingerBase = 5,
    kOpNav = 6,
    kOpNavBase = 7,
    kOpLongPress = 8,
    kOpHomeKey = 9,
    kOpMenuKey = 10,
    kOpBackKey = 11,
    kOpPixelOpen1 = 24,
    kOpPixelOpen2 = 25,
    kOpBadPoint = 26,
    kOpPerformance = 27,
    kOpSpiPerformance = 28,
    kOpSpiTransfer = 29,
    kOpFrrFarBase = 30,
    kOpFrrFarEnroll = 31,
    kOpFrrFarAuthenticate = 32,
    kOpTestEnroll = 33,
    kOpTestAuthenticate = 34,
    kOpRawData = 38,
    kOpSensorValidity = 39,
    kOpResetPin = 40,
    kOpDataNoise = 43,
    kOpNone = 44,
};



// The comparison is strict, so saving starts with a count of 20.
constexpr uint32_t kCalibrationImages = 19;

bool has(uint32_t type, uint32_t bit) { return (type & bit) != 0; }

// Keeps the low 32 bits of the timestamp, so the value wraps around; an unsigned difference of two
// readings is still right if fewer than 2^32 ticks lie between them.
uint32_t micros() {
    uint64_t t = 0;
    pv_get_timestamp(&t);
    return static_cast<uint32_t>(t);
}

// Leaves the payload untouched when performance dumping is off. The field has 76 bytes, which is
// room for 19 words.
void copy_timings(uint8_t* payload) {
    if (g_config.dump_performance == 0)
        return;
    for (uint32_t i = 0; i < PV_DUMP_PERFORMANCE_WORDS; ++i)
        pv_put_u32(payload + PV_IRQ_TIMINGS + 4 * i, g_dump_performance[i]);
}

// Writes each pixel low byte first, whatever the byte order of the processor: 0x1234 becomes 0x34,
// 0x12. The copy takes 2 * count bytes from the given offset, so the count from split() decides
// how far it reaches into the payload.
void copy_raw_image(uint8_t* payload, uint32_t at) {
    const uint32_t count = irq_pixel_count();
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t v = irq_pixels()[i];
        payload[at + 2 * i] = static_cast<uint8_t>(v);
        payload[at + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// Runs after live enrolment and authentication interrupts. A failed save is logged and does not
// touch the handler's result, so a match or an enrolled sample is not lost over it.
void save_calibration_when_due() {
    if (pv_algo_get_preprocess_times() > kCalibrationImages && pv_base_is_finger_base_vaild())
        irq_fail("pv_base_save_calibration", pv_base_save_calibration());
}

// The hardware auth token of a match: version 0 and the fingerprint type
// are the application's own, so that the normal world cannot label a match
// as another kind of authentication.
uint32_t fill_auth_token(uint8_t* payload) {
    uint8_t* token = payload + PV_IRQ_AUTH_TOKEN;
    uint64_t now = 0;
    // Without a time no token is begun, and the token field keeps what it held.
    if (pv_get_timestamp(&now) != PV_SUCCESS)
        return PV_ERROR_GENERIC;
    // Byte 0 is the version, bytes 1 to 8 the operation id, 9 to 16 the user id and 17 to 24 the
    // authenticator id. Bytes 25 to 28 hold the type with the high byte first, so type 2 is 0, 0,
    // 0, 2.
    token[0] = 0;
    pv_put_u64(token + 1, g_operation_id);
    pv_put_u64(token + 9, g_user_id);
    pv_put_u64(token + 17, g_authenticator_id);
    token[25] = 0;
    token[26] = 0;
    token[27] = 0;
    token[28] = static_cast<uint8_t>(PV_HW_AUTH_FINGERPRINT);
    pv_put_u64(token + PV_AUTH_TOKEN_TIME_OFFSET, now);
    // Comes last, once all the fields above are in place; a field changed after this call would no
    // longer agree with the authentication code.
    const uint32_t err = pv_generate_hmac_authenticate(token);
    // A token that could not be completed is wiped, so the normal world gets zeros and not filled
    // fields without a valid code.
    if (err != PV_SUCCESS)
        std::memset(token, 0, PV_AUTH_TOKEN_SIZE);
    return err;
}

// Builds the FIDO result of a match from the stored challenge and aaid. Only a successful match
// leads here, which is why the result is the constant 1.
uint32_t fido_token(uint8_t* payload, int32_t score) {
    pv_fido_uvt_input_t in{};
    in.result = 1;
    in.final_challenge_length = static_cast<uint16_t>(g_authenticator_fido.final_challenge_length);
    // The whole field is copied whatever the length is; the length set above tells how much of it
    // counts.
    std::memcpy(in.final_challenge, g_authenticator_fido.final_challenge, PV_FIDO_FIELD_MAX);
    in.aaid_length = static_cast<uint16_t>(g_authenticator_fido.aaid_length);
    std::memcpy(in.aaid, g_authenticator_fido.aaid, PV_FIDO_FIELD_MAX);
    in.user_id = static_cast<uint32_t>(g_user_id);
    in.authenticator_id = static_cast<uint32_t>(g_authenticator_id);
    in.timestamp = micros();
    // Scales the score from 256 parts to a percentage, rounding down, with negative scores taken
    // as 0: 128 gives 50, 255 gives 99 and 256 gives 100.
    in.score = static_cast<uint8_t>((100 * (score < 0 ? 0 : score)) / 256);
    // Goes in as the room for the token and comes back as its length.
    uint32_t length = PV_FIDO_WORK_BUFFER;
    const uint32_t err = fido_generate_uvt(&in, payload + PV_IRQ_FIDO_TOKEN, &length);
    // A length of 0 tells the reader that there is no token, even if the buffer was partly
    // written.
    pv_put_u32(payload + PV_IRQ_FIDO_LENGTH, err == PV_SUCCESS ? length : 0);
    return err;
}

// A finger that leaves before any image was counted gives 1. The count is the one dispatch()
// clears at finger down and raises with each image.
uint32_t up_without_image(uint8_t* payload) {
    payload[PV_IRQ_UP_WITHOUT_IMAGE] = g_image_count == 0 ? 1 : 0;
    return pv_base_on_up_irq(state_payload(payload));
}

// The image base of the sensor (5) and of the FRR/FAR harness (30).
uint32_t finger_base(uint32_t op, uint32_t type, uint8_t* payload) {
    if (op != kOpFingerBase && op != kOpFrrFarBase) {
        pv_log_line("%s[%s] did not process such a operation=%s, operation_code=%d", PV_IRQ_LOG, "irq_finger_base",
                    pv_stroperation(op), op);
        return PV_SUCCESS;
    }
    if (!has(type, PV_IRQ_IMAGE_MASK))
        return PV_SUCCESS;
    if (op == kOpFingerBase)
        return irq_fail("irq_finger_base",
                        pv_base_update_finger_base(irq_pixels(), irq_pixel_count(), state_payload(payload)));
    // In the harness a failed calibration image keeps the operation and resumes sampling, so that
    // another image can be tried. A good one is copied out, and then the sensor moves to its
    // default operation.
    uint32_t err = pv_frr_far_calibration(irq_pixels(), irq_pixel_count());
    if (err != PV_SUCCESS) {
        g_spi_function.data_sample_resume();
        return irq_fail("irq_finger_base", err);
    }
    copy_raw_image(payload, PV_IRQ_FRR_FAR_IMAGE);
    err = pv_state_execute_operation(pv_state_get_default_operation(), state_payload(payload));
    return irq_fail("irq_finger_base", err);
}

// Live FRR/FAR samples: enrolment (31) or greedy authentication (32) into
// the record at 312, with the raw image beside it.
uint32_t frr_far_record(uint32_t op, uint32_t type, uint8_t* payload) {
    const char* name = op == kOpFrrFarEnroll ? "irq_test_frr_far_record_enroll" : "irq_test_frr_far_record_authenticate";
    uint8_t* record = payload + PV_IRQ_FRR_FAR_RECORD;
    uint32_t err = PV_SUCCESS;
    if (has(type, PV_IRQ_IMAGE_MASK)) {
        err = op == kOpFrrFarEnroll
                  ? pv_frr_far_enroll(irq_pixels(), irq_pixel_count(), record)
                  : pv_frr_far_authenticate_with_greedy_strategy(irq_pixels(), irq_pixel_count(), record);
        // The raw image is copied and the record dumped only for a sample that was processed
        // without error.
        if (err == PV_SUCCESS) {
            copy_raw_image(payload, PV_IRQ_FRR_FAR_IMAGE);
            err = pv_frr_far_dump_info(record);
        }
    }
    // Finger up is handled even if the image failed, because the base code has to learn of it. Of
    // two errors the image's is returned, as it came first; the bad point and performance tests do
    // the same.
    if (has(type, PV_IRQ_FINGER_UP_MASK)) {
        const uint32_t up = up_without_image(payload);
        if (err == PV_SUCCESS)
            err = up;
    }
    return irq_fail(name, err);
}

// Handles down, frames and up in that order, since one interrupt may carry several of them. The
// first error stops the stages after it.
uint32_t navigation(uint32_t type, uint8_t* payload) {
    uint32_t err = PV_SUCCESS;
    if (has(type, PV_IRQ_FINGER_DOWN_MASK)) {
        if (g_config.pair_nav != 0)
            pv_state_require_down_and_up_in_pairs_begin();
        // A new touch resumes sampling and then stops the detection that was running, before
        // frames from this interrupt are looked at.
        err = g_spi_function.data_sample_resume();
        if (err == PV_SUCCESS)
            err = pv_nav_stop();
    }
    if (err == PV_SUCCESS && has(type, PV_IRQ_NAV_MASK)) {
        uint32_t code = 0;
        err = pv_nav_detect(irq_nav_frames(), pv_get_u32(g_nav_data + PV_NAV_WORD_OFFSET),
                            payload[PV_IRQ_NAV_FINGER_UP], irq_nav_frame_count(), &code);
        // Stored even when detection fails, so the field does not keep the code of an earlier
        // interrupt.
        pv_put_u32(payload + PV_IRQ_NAV_CODE, code);
        // Navigation is completed once a code is found or the chip reports the finger gone. With
        // neither, the detector goes on with the next frames.
        if (err == PV_SUCCESS && (payload[PV_IRQ_NAV_FINGER_UP] != 0 || code != 0))
            err = g_spi_function.nav_complete();
    }
    // With pairing on, ending the pair takes the place of the base code's own finger-up handling.
    if (err == PV_SUCCESS && has(type, PV_IRQ_FINGER_UP_MASK))
        err = g_config.pair_nav != 0 ? pv_state_require_down_and_up_in_pairs_end(state_payload(payload))
                                     : pv_base_on_up_irq(state_payload(payload));
    return irq_fail("irq_nav", err);
}

// Key operations need the sensor only for pairing, so without it their interrupts are ignored. If
// down and up arrive together, the pair begins and ends in this order, within one call.
uint32_t keys(uint32_t type, uint8_t* payload) {
    if (g_config.pair_keys == 0)
        return PV_SUCCESS;
    if (has(type, PV_IRQ_FINGER_DOWN_MASK))
        pv_state_require_down_and_up_in_pairs_begin();
    if (has(type, PV_IRQ_FINGER_UP_MASK))
        return pv_state_require_down_and_up_in_pairs_end(state_payload(payload));
    return PV_SUCCESS;
}

uint32_t pixel_open(uint32_t op, uint32_t type, uint8_t* payload) {
    if (!has(type, PV_IRQ_IMAGE_MASK))
        return PV_SUCCESS;
    pv_put_u32(payload + PV_IRQ_PIXEL_OPEN_IMAGES, g_image_count);
    uint32_t err = PV_SUCCESS;
    // The test needs two images. The first is taken with the normal setting; then the DAC is
    // changed and the second operation started, whose image comes through the other branch and
    // yields the verdict.
    if (op == kOpPixelOpen1) {
        err = pv_pixel_test_step1(irq_pixels(), irq_pixel_count());
        if (err == PV_SUCCESS)
            err = g_spi_function.update_dac_for_sensor_pixel_open_test(0, 1);
        if (err == PV_SUCCESS) {
            // Marks the changed setting before the second operation starts and stays 0 until that
            // operation's image has been handled.
            g_is_normal_cfg = 0;
            err = pv_state_execute_operation(kOpPixelOpen2, state_payload(payload));
        }
    } else {
        err = pv_pixel_test_step2(irq_pixels(), irq_pixel_count());
        uint32_t bad = 0;
        if (err == PV_SUCCESS)
            err = pv_pixel_test(&bad);
        if (err == PV_SUCCESS)
            pv_put_u32(payload + PV_IRQ_PIXEL_OPEN_RESULT, bad);
        // Run whatever the test steps returned, so a failed test does not leave the sensor on the
        // test setting. An error of the test itself takes precedence over one from this call.
        const uint32_t dac = g_spi_function.update_dac_for_sensor_pixel_open_test(1, 0);
        g_is_normal_cfg = 1;
        if (err == PV_SUCCESS)
            err = dac;
    }
    return irq_fail("irq_test_pixel_open", err);
}

uint32_t bad_point(uint32_t type, uint8_t* payload) {
    uint32_t err = PV_SUCCESS;
    if (has(type, PV_IRQ_IMAGE_MASK)) {
        // This test takes its length in bytes, two for each pixel, unlike the other tests, which
        // take the pixel count.
        err = pv_bad_point_test_on_image_irq(irq_pixels(), 2 * irq_pixel_count(), payload);
        // The done byte alone ends the operation, even when the test returned an error; while it
        // is 0 the test waits for more images.
        if (payload[PV_IRQ_BAD_POINT_DONE] != 0)
            pv_state_cancel_test_operation(state_payload(payload));
    }
    if (has(type, PV_IRQ_FINGER_UP_MASK)) {
        const uint32_t up = up_without_image(payload);
        if (err == PV_SUCCESS)
            err = up;
    }
    return irq_fail("irq_test_bad_point", err);
}

uint32_t performance(uint32_t type, uint8_t* payload) {
    uint32_t err = PV_SUCCESS;
    if (has(type, PV_IRQ_IMAGE_MASK)) {
        // The time since the image was prepared; word 6 of the record, which
        // the stages leave free.
        const uint32_t delta = pv_get_time_delta();
        uint32_t record[PV_PERF_WORDS] = {};
        err = pv_algo_test_performance(irq_pixels(), irq_pixel_count(), record);
        for (uint32_t i = 0; i < PV_PERF_WORDS; ++i)
            pv_put_u32(payload + PV_IRQ_PERFORMANCE + 4 * i, record[i]);
        // Must follow the loop: word 6 of the record lies at 92 + 4 * 6 = 116, this same offset,
        // and copying a record that long would overwrite the delta.
        pv_put_u32(payload + PV_IRQ_PERFORMANCE_DELTA, delta);
    }
    if (has(type, PV_IRQ_FINGER_UP_MASK)) {
        const uint32_t up = up_without_image(payload);
        if (err == PV_SUCCESS)
            err = up;
    }
    return irq_fail("irq_test_performance", err);
}

uint32_t spi_performance(uint32_t type, uint8_t* payload) {
    if (!has(type, PV_IRQ_IMAGE_MASK))
        return PV_SUCCESS;
    pv_put_u32(payload + PV_IRQ_SPI_IMAGE_TIME, pv_get_time_delta());
    // The two time stamps enclose a single get_mode call, so their difference is the cost of one
    // short transfer. Anything added between them would be counted in.
    pv_put_u32(payload + PV_IRQ_SPI_MODE_START, micros());
    uint32_t mode = 0;
    const uint32_t err = g_spi_function.get_mode(&mode);
    pv_put_u32(payload + PV_IRQ_SPI_MODE_END, micros());
    pv_put_u32(payload + PV_IRQ_SPI_FIRST_WORD, irq_pixels()[0]);
    // One image is enough; the test ends whether or not get_mode succeeded.
    pv_state_cancel_test_operation(state_payload(payload));
    return irq_fail("irq_test_spi_performance", err);
}

uint32_t raw_data(uint32_t type, uint8_t* payload) {
    if (!has(type, PV_IRQ_IMAGE_MASK))
        return PV_SUCCESS;
    const uint32_t err = pv_algo_test_raw_data(irq_pixels(), irq_pixel_count(), payload + PV_IRQ_RAW_DATA_RECORD);
    // After a failure sampling resumes so that another image can arrive, and no pixels are copied.
    // After a success the operation is left running.
    if (err != PV_SUCCESS) {
        g_spi_function.data_sample_resume();
        return irq_fail("irq_test_raw_data", err);
    }
    copy_raw_image(payload, PV_IRQ_RAW_DATA_IMAGE);
    return PV_SUCCESS;
}

uint32_t sensor_validity(uint32_t type, uint8_t* payload) {
    // This handler checks no type bit: any interrupt that arrives in this operation starts the
    // test, with the chip's interrupt cleared beforehand.
    g_spi_function.clear_irq(type);
    // The verdict goes only into the payload. The return value is that of ending the operation, so
    // an invalid sensor still answers with success.
    payload[PV_IRQ_SENSOR_VALID] = g_spi_function.test_sensor_validity() == PV_SUCCESS ? 1 : 0;
    return pv_state_cancel_prior_test_operation(state_payload(payload));
}

uint32_t data_noise(uint32_t type, uint8_t* payload) {
    if (!has(type, PV_IRQ_IMAGE_MASK))
        return PV_SUCCESS;
    pv_log_line("%s[%s] g_frame_num = %d", PV_IRQ_LOG, "irq_test_data_noise", g_frame_num);
    // Without a stored base the test gets a null frame and a count of 0.
    const uint16_t* base = g_base_data != nullptr ? g_base_data->frame : nullptr;
    const uint32_t base_count = g_base_data != nullptr ? g_base_data->pixel_count : 0;
    const uint32_t err = pv_algo_test_data_noise(irq_pixels(), irq_pixel_count(), base, base_count,
                                                 payload + PV_IRQ_NOISE_RECORD, g_frame_num);
    // The frame index is not advanced after an error, so the next image is taken as the same frame
    // again.
    if (err != PV_SUCCESS) {
        g_spi_function.data_sample_resume();
        return irq_fail("irq_test_data_noise", err);
    }
    // Until the test reports that it is done, each image raises the index and asks for another.
    // The last one does neither, but its pixels are still copied below.
    if (payload[PV_IRQ_NOISE_DONE] == 0) {
        g_frame_num += 1;
        g_spi_function.data_sample_resume();
    }
    copy_raw_image(payload, PV_IRQ_NOISE_IMAGE);
    return PV_SUCCESS;
}

}  // namespace

uint32_t irq_enroll(uint8_t* payload) {
    // The operation at entry, not the current one: the handler may end the operation on its last
    // sample and still needs to know which it was.
    const uint32_t op = pv_get_u32(payload + PV_IRQ_OPERATION);
    const uint32_t type = pv_get_u32(payload + PV_IRQ_TYPE);
    uint32_t err = PV_SUCCESS;
    if (has(type, PV_IRQ_FINGER_DOWN_MASK) && g_config.pair_enroll_image != 0)
        pv_state_require_down_and_up_in_pairs_begin();
    if (has(type, PV_IRQ_IMAGE_MASK)) {
        // Restarts the interval here, so time spent before the handler is not counted in what
        // follows.
        if (g_config.dump_performance != 0)
            pv_get_time_delta();
        uint16_t* pixels = irq_pixels();
        const uint32_t count = irq_pixel_count();
        err = pv_base_on_image_irq(pixels, count, state_payload(payload));
        // Checked in live enrolment only. The verdict comes from the payload byte and not from the
        // return value, and a broken sensor keeps the sample from reaching the algorithm.
        if (err == PV_SUCCESS && g_config.broken_check_enabled != 0 && op == kOpEnroll) {
            // A failing check is logged; the enrolment goes on.
            irq_fail("pv_broken_check_on_image_irq", pv_broken_check_on_image_irq(pixels, count, payload, op));
            if (payload[PV_PAYLOAD_BROKEN_IN_ENROLL] != 0) {
                pv_log_line("%s[%s] sensor is broken. err=%s, errno=%d", PV_IRQ_LOG, "irq_enroll",
                            pv_strerror(PV_ERROR_SENSOR_IS_BROKEN), PV_ERROR_SENSOR_IS_BROKEN);
                err = PV_ERROR_SENSOR_IS_BROKEN;
            }
        }
        int32_t quality = 0, area = 0;
        // Quality and area go no further here, but an error from this call keeps the image out of
        // the template.
        if (err == PV_SUCCESS)
            err = pv_algo_get_acquired_info(pixels, count, op, &quality, &area);
        if (err == PV_SUCCESS) {
            uint32_t group = 0, finger = 0, duplicate = 0;
            // The configured number of samples is the starting value, cut to 16 bits; the enrol
            // call replaces it with what is left.
            uint16_t remaining = static_cast<uint16_t>(g_config.enroll_samples & 0xFFFF);
            pv_put_u32(payload + PV_IRQ_RESULT_REMAINING, remaining);
            err = op == kOpTestEnroll ? pv_algo_test_enroll(&group, &finger, &remaining, &duplicate)
                                      : pv_algo_enroll(&group, &finger, &remaining, &duplicate);
            // Written before the error is looked at, so a refused sample still reports how many
            // remain and whether the finger is a duplicate.
            pv_put_u32(payload + PV_IRQ_RESULT_FINGER, finger);
            pv_put_u32(payload + PV_IRQ_RESULT_GROUP, group);
            pv_put_u32(payload + PV_IRQ_RESULT_REMAINING, remaining);
            pv_put_u32(payload + PV_IRQ_RESULT_WORD_3, duplicate);
            // No samples left means the finger is complete, and the operation ends here. The
            // result is then that of the cancel, so a failed cancel is reported even though the
            // last sample was taken.
            if (err == PV_SUCCESS && remaining == 0)
                err = op == kOpTestEnroll ? pv_state_cancel_test_operation(state_payload(payload))
                                          : pv_state_cancel_operation(state_payload(payload));
        }
        copy_timings(payload);
    }
    if (has(type, PV_IRQ_FINGER_UP_MASK)) {
        // The pair is closed first and its status ignored; the base code is then told of the
        // finger up in either case.
        if (g_config.pair_enroll_image != 0)
            pv_state_require_down_and_up_in_pairs_end(state_payload(payload));
        const uint32_t up = up_without_image(payload);
        if (err == PV_SUCCESS)
            err = up;
    }
    return irq_fail("irq_enroll", err);
}

uint32_t irq_authenticate(uint8_t* payload, uint32_t* switch_mode_flag) {
    if (switch_mode_flag == nullptr) {
        pv_log_line("%s[%s] bad paramter, switch_mode_flag is NULL.", PV_IRQ_LOG, "irq_authenticate");
        return PV_ERROR_BAD_PARAMS;
    }
    const uint32_t op = pv_get_u32(payload + PV_IRQ_OPERATION);
    const uint32_t type = pv_get_u32(payload + PV_IRQ_TYPE);
    // Operation 1 shares the pairing switch of enrolment, and operation 2 has its own. FIDO and
    // test authentication are not paired here.
    const bool paired = (op == kOpAuthImage && g_config.pair_enroll_image != 0) || (op == kOpAuthFf && g_config.pair_ff != 0);
    uint32_t err = PV_SUCCESS;
    if (has(type, PV_IRQ_FINGER_DOWN_MASK)) {
        // A touch starts with no failed matches and with template updates allowed. Both values
        // last over the images of the touch, so a retry sees what the first attempt left.
        g_authenticate_fail_count = 0;
        g_study_enable_flag = 1;
        if (paired)
            pv_state_require_down_and_up_in_pairs_begin();
    }
    if (has(type, PV_IRQ_IMAGE_MASK)) {
        uint16_t* pixels = irq_pixels();
        const uint32_t count = irq_pixel_count();
        err = pv_base_on_image_irq(pixels, count, state_payload(payload));
        // Done only before the first failure of a touch, so retries keep the first verdict. A
        // broken sensor does not fail the match here; it only withholds the template update.
        if (err == PV_SUCCESS && g_config.broken_check_enabled != 0 && g_authenticate_fail_count == 0 &&
            op != kOpTestAuthenticate) {
            irq_fail("pv_broken_check_on_image_irq", pv_broken_check_on_image_irq(pixels, count, payload, op));
            g_study_enable_flag = payload[PV_PAYLOAD_BROKEN_IN_AUTHENTICATE] == 0 ? 1 : 0;
        }
        int32_t quality = 0, area = 0, score = 0;
        if (err == PV_SUCCESS)
            err = pv_algo_get_acquired_info(pixels, count, op, &quality, &area);
        uint32_t group = 0, finger = 0;
        if (err == PV_SUCCESS) {
            uint8_t save_flag = 0, stitch_flag = 0;
            err = op == kOpTestAuthenticate
                      ? pv_algo_test_authenticate(g_study_enable_flag, &group, &finger, &quality, &area, &score)
                      : pv_algo_authenticate(g_study_enable_flag, &group, &finger, &save_flag, &stitch_flag, &quality,
                                             &area, &score);
            // Written for a failed match as well, so quality and score can be read in both cases.
            pv_put_u32(payload + PV_IRQ_RESULT_FINGER, finger);
            pv_put_u32(payload + PV_IRQ_RESULT_GROUP, group);
            pv_put_u32(payload + PV_IRQ_RESULT_WORD_3, static_cast<uint32_t>(quality));
            pv_put_u32(payload + PV_IRQ_RESULT_WORD_4, static_cast<uint32_t>(score));
            if (err == PV_SUCCESS) {
                g_authenticate_last_result = 1;
                // The operation ends as soon as the match is known, before a token is made, so a
                // token error does not leave it running.
                if (op == kOpAuthImage || op == kOpAuthFf)
                    pv_state_cancel_operation(state_payload(payload));
                else
                    pv_state_cancel_test_operation(state_payload(payload));
                pv_sync_auth_result_notify();
                copy_timings(payload);
                // Operations 1 and 2 get the hardware token, 4 the FIDO token and 34 none. If the
                // token cannot be made, its error replaces the success of the match.
                if (op == kOpAuthImage || op == kOpAuthFf)
                    err = fill_auth_token(payload);
                else if (op == kOpAuthFido)
                    err = fido_token(payload, score);
                g_spi_function.data_sample_suspend();
            } else {
                // A failed match: with the finger still down, a strict safe
                // class allows the configured retries before reporting.
                g_authenticate_last_result = 0;
                uint32_t allowance = 0;
                // Retries need a safe class above 1. With auth_retries = 2, failures 1 and 2 may
                // be retried and failure 3 is reported; in a lower class the allowance is 0 and
                // the first failure is reported.
                if (pv_algo_get_safe_class() > 1)
                    allowance = op == kOpAuthFf ? g_config.ff_auth_retries
                                : (op == kOpAuthImage || op == kOpAuthFido) ? g_config.auth_retries : 0;
                g_authenticate_fail_count += 1;
                // Starts as missing, so a used-up allowance, or a check that sets nothing, leads
                // to the final report.
                uint32_t event = FDT_EVENT_MISSING;
                if (g_authenticate_fail_count <= allowance)
                    pv_fdt_get_event_type(FDT_DATA_IMAGE, pixels, &event);
                if (event == FDT_EVENT_TOUCH) {
                    // The finger is still down: sampling resumes, and clearing the flag keeps
                    // dispatch() from switching the mode, so the next image belongs to the same
                    // touch.
                    err = PV_ERROR_MATCH_FAIL_AND_RETRY;
                    g_spi_function.data_sample_resume();
                    *switch_mode_flag = 0;
                } else {
                    g_spi_function.data_sample_suspend();
                    // Sent only for a final result; a retry has not settled anything yet.
                    pv_sync_auth_result_notify();
                }
            }
        }
    }
    if (has(type, PV_IRQ_FINGER_UP_MASK)) {
        if (paired)
            pv_state_require_down_and_up_in_pairs_end(state_payload(payload));
        // Unlike up_without_image, this also gives 1 when the touch had a failed match: one image
        // and no failure gives 0, one image and one failure gives 1.
        payload[PV_IRQ_UP_WITHOUT_IMAGE] = g_image_count > 0 && g_authenticate_fail_count == 0 ? 0 : 1;
        const uint32_t up = pv_base_on_up_irq(state_payload(payload));
        if (err == PV_SUCCESS)
            err = up;
    }
    // A retry is an expected outcome, so this function adds no log line for it.
    return err == PV_ERROR_MATCH_FAIL_AND_RETRY ? err : irq_fail("irq_authenticate", err);
}

// Chooses the handler by operation; most handlers then check the type bits themselves and return
// success for an interrupt that holds nothing for them. dispatch() switches the mode afterwards
// whatever is returned, unless the flag was cleared.
uint32_t irq_handle_operation(uint32_t op, uint32_t type, uint8_t* payload, uint32_t* switch_mode_flag) {
    uint32_t err = PV_SUCCESS;
    switch (op) {
    case kOpEnroll:
        err = irq_enroll(payload);
        // Done after the handler, whose result is kept. The test operations 33 and 34 use the same
        // handlers further down but do not save calibration.
        save_calibration_when_due();
        return err;
    case kOpAuthImage:
    case kOpAuthFf:
    case kOpAuthFido:
        err = irq_authenticate(payload, switch_mode_flag);
        save_calibration_when_due();
        return err;
    case kOpFingerBase:
    case kOpFrrFarBase:
        return finger_base(op, type, payload);
    case kOpFrrFarEnroll:
    case kOpFrrFarAuthenticate:
        return frr_far_record(op, type, payload);
    case kOpNav:
        return navigation(type, payload);
    case kOpNavBase:
        // Without the navigation bit split() has not run for this interrupt, so there are no new
        // frames to take as a base.
        if (!has(type, PV_IRQ_NAV_MASK))
            return PV_SUCCESS;
        return irq_fail("irq_nav_base", pv_base_update_nav_base(irq_nav_frames(), g_nav_base_pixel_count, state_payload(payload)));
    case kOpLongPress:
        if (!has(type, PV_IRQ_IMAGE_MASK))
            return PV_SUCCESS;
        // Finger-up detection is requested only after the press check succeeded.
        err = pv_base_do_finger_long_press_check(irq_pixels(), irq_pixel_count(), state_payload(payload));
        if (err == PV_SUCCESS)
            err = g_spi_function.detect_finger_up();
        return irq_fail("irq_check_finger_long_press", err);
    case kOpHomeKey:
    case kOpMenuKey:
    case kOpBackKey:
        return keys(type, payload);
    case kOpPixelOpen1:
    case kOpPixelOpen2:
        return pixel_open(op, type, payload);
    case kOpBadPoint:
        return bad_point(type, payload);
    case kOpPerformance:
        return performance(type, payload);
    case kOpSpiPerformance:
        return spi_performance(type, payload);
    case kOpSpiTransfer:
        // The test is the transfer itself, so the pixels are not looked at and the result is that
        // of suspending the sampling.
        return has(type, PV_IRQ_IMAGE_MASK) ? g_spi_function.data_sample_suspend() : PV_SUCCESS;
    case kOpTestEnroll:
        return irq_enroll(payload);
    case kOpTestAuthenticate:
        return irq_authenticate(payload, switch_mode_flag);
    case kOpRawData:
        return raw_data(type, payload);
    case kOpSensorValidity:
        return sensor_validity(type, payload);
    case kOpResetPin:
        // The reset interrupt is what the test waits for, so its arrival ends the operation; other
        // interrupts leave it waiting.
        return has(type, PV_IRQ_RESET_MASK) ? irq_fail("irq_test_reset_pin", pv_state_cancel_test_operation(state_payload(payload)))
                                            : PV_SUCCESS;
    case kOpDataNoise:
        return data_noise(type, payload);
    case kOpNone:
        return PV_SUCCESS;
    // An operation without a handler is logged with its interrupt type and answered with success,
    // so an unexpected interrupt does not fail the command.
    default:
        pv_log_line("%s[%s] irq_type=%s, irq_type=0x%08x when operation=%s, operation=%d", PV_IRQ_LOG, "irq_process",
                    pv_strirq(type), type, pv_stroperation(op), op);
        return PV_SUCCESS;
    }
}
