// Base frames and calibration objects.
#include "pv_base/pv_base.h"

#include <cstring>

#include "fp_core/cpl.h"
#include "fp_core/finger_down.h"
#include "nav/pv_nav.h"
#include "pv_algo.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"

// Rows fill from index 0 within one base cycle; the newest set is at g_fdt_base_frame_count - 1,
// and rows from the count upwards are stale.
uint16_t g_fdt_base_data[PV_BASE_FDT_SETS][PV_BASE_FDT_VALUES] = {};
uint8_t g_fdt_base_frame_count = 0;
// Set once two classified finger-base images in succession support the base. While it is 0, a
// finger-up, a pre-enroll or a reverse interrupt starts another cycle.
uint8_t g_is_base_data_ok = 0;
// Goes from 0 to 1 at the first classified finger-base image and stays there until a reset; it
// marks that a previous state exists to compare with.
uint8_t g_base_data_check_count = 0;
// Chosen by base_update_all for the whole cycle and read again by both base operations, which run
// later through the state machine.
uint8_t g_need_update_fdt_base = 0;
// Armed by the finger-down interrupt and cleared by the first frame that follows, so only that
// frame is tested for drift.
uint8_t g_need_check_temperature_change = 0;
// The previous and current states hold the merged verdict of the navigation and image frames; the
// two states after them hold the verdict of each frame alone.
uint32_t g_pre_fdt_state = PV_BASE_FDT_UNCLASSIFIED;
uint32_t g_cur_fdt_state = PV_BASE_FDT_UNCLASSIFIED;
uint32_t g_nav_fdt_state = PV_BASE_FDT_UNCLASSIFIED;
uint32_t g_image_fdt_state = PV_BASE_FDT_UNCLASSIFIED;

namespace {

constexpr const char* kPrefix = "[PV_TA][E][pv_base]";
// The format must be a string literal, since it is joined to the prefix at compile time; the ##
// drops the comma when there are no further arguments.
#define BASE_LOG(fmt, fn, ...) pv_log_line("[PV_TA][E][pv_base][%s]" fmt, fn, ##__VA_ARGS__)

constexpr const char* kCalibrationObject = "pv_calibration.so";
constexpr const char* kFdtObject = "pv_fdt_base.so";
constexpr const char* kNavObject = "pv_nav_base.so";
// The calibration decoder's code for a record of another sensor (it has no name).
constexpr uint32_t kCalibrationOfAnotherSensor = 1082;

// Logs the error and hands back the logger's return value, so a caller can log and return in one
// statement.
uint32_t exitWith(const char* fn, uint32_t err) { return pv_log_exit(kPrefix, fn, err); }

void crc32Prefix(const uint8_t* content, uint32_t length, uint8_t out[PV_BASE_CRC_PREFIX]) {
    uint32_t context = 0;
    pv_algo_crc32_init(&context);
    pv_algo_crc32_update(&context, content, static_cast<int32_t>(length));
    pv_algo_crc32_final(&context, out);
}

// Stored frames and value sets are 16-bit words, little-endian.
void packWords(const uint16_t* words, uint32_t count, uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
        // Low byte first: 0x1234 is stored as 0x34, 0x12. Shifting instead of copying memory keeps
        // the stored form independent of the processor's byte order.
        out[2 * i] = static_cast<uint8_t>(words[i]);
        out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
}
// The inverse of packWords. It reads 2 * count bytes without a length of its own, so callers check
// the object's size first.
void unpackWords(const uint8_t* bytes, uint32_t count, uint16_t* out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

// Saves 16-bit words under a CRC prefix.
uint32_t saveWordsWithCrc(const char* name, const uint16_t* words, uint32_t count) {
    // Unusable input is passed on as a null content, so that save_so_content_with_crc does the
    // logging and the rejection. The limit keeps 2 * count below 2^31: it neither wraps nor turns
    // negative in the signed length of the CRC call, and leaves room for the prefix.
    if (words == nullptr || count == 0 || count > UINT32_MAX / 4) return save_so_content_with_crc(name, nullptr, 0);
    auto* bytes = static_cast<uint8_t*>(pv_malloc(2 * count));
    if (bytes == nullptr) {
        BASE_LOG(" fail to allocate (%u bytes)", "save_so_content_with_crc", 2 * count);
        return exitWith("save_so_content_with_crc", PV_ERROR_OUT_OF_MEMORY);
    }
    packWords(words, count, bytes);
    const uint32_t err = save_so_content_with_crc(name, bytes, 2 * count);
    pv_free(bytes);
    return err;
}

// The image base frame into the base record.
uint32_t holdImageBase(const char* fn, const uint16_t* pixels, uint32_t count) {
    // The count is checked against the record's capacity before copying; on a refusal the base
    // held so far stays as it was.
    if (g_base_data == nullptr || pixels == nullptr || count > PV_BASE_FRAME_MAX_PIXELS) {
        BASE_LOG(" invalid base frame, count=%u", fn, count);
        return PV_ERROR_BAD_PARAMS;
    }
    std::memmove(g_base_data->frame, pixels, size_t{count} * 2);
    g_base_data->pixel_count = count;
    return PV_SUCCESS;
}

// Forgets the confirmed base and tells the sensor layer so. It leaves the FDT sets and the refresh
// request alone; both callers follow it with base_update_all, which sets the count and the request
// anew.
void base_reset_fdt_check_state() {
    g_is_base_data_ok = g_fdt_base_frame_count = g_base_data_check_count = 0;
    g_pre_fdt_state = g_cur_fdt_state = g_nav_fdt_state = g_image_fdt_state = PV_BASE_FDT_UNCLASSIFIED;
    g_spi_function.set_data_base_status(0);
}

uint32_t base_get_fdt_base() {
    const char* fn = "base_get_fdt_base";
    // A full cycle with refresh takes three sets: one at its start, one in the navigation-base
    // operation and one in the finger-base operation. A fourth would go to row 0 and bring the
    // count back to 1.
    if (g_fdt_base_frame_count >= PV_BASE_FDT_SETS) g_fdt_base_frame_count = 0;
    uint16_t* values = nullptr;
    uint32_t count = 0;
    uint32_t err = g_spi_function.get_fdt_base(&values, &count);
    // A missing or short set counts as a failure, because the copy below takes 12 values
    // regardless of the reported count.
    if (err == PV_SUCCESS && (values == nullptr || count < PV_BASE_FDT_VALUES)) err = PV_ERROR_GENERIC;
    if (err != PV_SUCCESS) {
        // A failed read empties the history. If it happens in the navigation operation, the finger
        // operation's set is then the first one, has no partner, and its check gives
        // PV_ERROR_BAD_PARAMS.
        g_fdt_base_frame_count = 0;
        return exitWith(fn, err);
    }
    std::memcpy(g_fdt_base_data[g_fdt_base_frame_count], values, sizeof g_fdt_base_data[0]);
    ++g_fdt_base_frame_count;
    return PV_SUCCESS;
}

// The two newest sets must agree within the chip's threshold in every area.
uint32_t base_check_fdt_base_validation() {
    const char* fn = "base_check_fdt_base_validation";
    const uint32_t n = g_fdt_base_frame_count;
    if (n < 2) {
        BASE_LOG(" bad parameters, g_fdt_base_frame_count=%u", fn, n);
        return PV_ERROR_BAD_PARAMS;
    }
    uint16_t threshold = 0;
    const uint32_t err = g_spi_function.get_fdt_threshold(&threshold);
    if (err != PV_SUCCESS) return exitWith(fn, err);
    for (uint32_t i = 0; i < PV_BASE_FDT_VALUES; ++i) {
        // Widened to int before subtracting, so that a falling value gives a negative difference.
        const int diff = static_cast<int>(g_fdt_base_data[n - 1][i]) - static_cast<int>(g_fdt_base_data[n - 2][i]);
        // A difference equal to the threshold already fails: with a threshold of 20, 500 against
        // 481 passes and 500 against 480 does not. The first failing area ends the check.
        if ((diff < 0 ? -diff : diff) >= threshold) {
            BASE_LOG(" FDT base check failed on block=%d", fn, static_cast<int>(i));
            return PV_ERROR_INVALID_BASE;
        }
    }
    return PV_SUCCESS;
}

// Takes an FDT set and checks it against the one before.
uint32_t takeCheckedFdtSet() {
    const uint32_t err = base_get_fdt_base();
    // A set that fails the comparison stays in its row and is still counted, so the next set is
    // compared with it and not with an older one.
    return err != PV_SUCCESS ? err : base_check_fdt_base_validation();
}

// A new base cycle: the navigation base first; the finger base follows
// through the state machine.
uint32_t base_update_all(uint8_t update_fdt, pv_state_payload_t* payload) {
    const char* fn = "base_update_all";
    // Sets of an earlier cycle must not be compared with those of this one.
    g_fdt_base_frame_count = 0;
    g_need_update_fdt_base = update_fdt;
    if (update_fdt != 0) {
        // This first set has no predecessor and is therefore not checked; it is the reference for
        // the navigation operation's set. If it cannot be read, the cycle does not start and the
        // payload asks for a reset.
        const uint32_t err = base_get_fdt_base();
        if (err != PV_SUCCESS) {
            if (payload != nullptr) payload->reset_flag = 1;
            return exitWith(fn, err);
        }
    }
    return pv_state_execute_operation(PV_OPERATION_NAV_BASE, payload);
}

uint32_t classify(uint32_t data_type, const uint16_t* pixels) {
    // Preset to touch, so that a classification that leaves the code unwritten reads as a finger.
    // Callers act only on a weak change and then leave the base alone.
    uint32_t code = FDT_EVENT_TOUCH;
    pv_fdt_get_event_type(data_type, pixels, &code);
    return code;
}

// A finger-down whose frame shows no finger: the base has drifted.
uint32_t onFrameAfterDown(const char* fn, uint32_t data_type, const uint16_t* pixels, pv_state_payload_t* payload) {
    if (g_need_check_temperature_change == 0) return PV_SUCCESS;
    // Cleared before the frame is judged, so later frames of the same press are not tested,
    // whatever the verdict.
    g_need_check_temperature_change = 0;
    if (classify(data_type, pixels) != FDT_EVENT_WEAK_CHANGE) return PV_SUCCESS;
    // With paired navigation events, the pair opened by this false finger-down is ended before the
    // new cycle starts.
    if (data_type == FDT_DATA_NAV && g_config.pair_nav != 0) pv_state_require_down_and_up_in_pairs_end(payload);
    base_reset_fdt_check_state();
    // The result is not passed on: the caller is told that the press was invalid whether or not
    // the new cycle could start.
    base_update_all(1, payload);
    return exitWith(fn, PV_ERROR_INVALID_FINGER_PRESS);
}

uint32_t onUpOrPreEnroll(const char* fn, pv_state_payload_t* payload) {
    g_need_check_temperature_change = 0;
    // Both the algorithm's calibration and the confirmed base are needed to skip the work.
    // Otherwise the frames are renewed, but the FDT values are not, as the argument 0 shows.
    if (pv_algo_get_calibration_state() != 0 && g_is_base_data_ok != 0) return PV_SUCCESS;
    const uint32_t err = base_update_all(0, payload);
    return err != PV_SUCCESS ? exitWith(fn, err) : PV_SUCCESS;
}

void base_load_calibration() {
    const char* fn = "base_load_calibration";
    uint8_t* record = nullptr;
    uint32_t length = 0;
    uint32_t err = pv_so_load_persistent_object(kCalibrationObject, &record, &length);
    if (err != PV_SUCCESS) {
        // Without a stored record the algorithm starts from its initial calibration values;
        // start-up goes on, and the error is only logged.
        pv_algo_init_calibration_kr_and_framenum();
        exitWith(fn, err);
        return;
    }
    err = pv_algo_load_calibration(record, length);
    pv_free(record);
    if (err == PV_SUCCESS) {
        uint16_t* b = nullptr;
        uint32_t n = 0;
        // A decoded record also carries the image base, which is copied into the base record. If
        // that copy fails the stored object is kept, since the record itself was readable.
        err = pv_algo_get_base_b(&b, &n);
        if (err == PV_SUCCESS) err = holdImageBase(fn, b, n);
        if (err != PV_SUCCESS) exitWith(fn, err);
        return;
    }
    // A record of another sensor: its bases are of that sensor too.
    if (err == kCalibrationOfAnotherSensor) {
        pv_so_delete_persistent_object(kNavObject);
        pv_so_delete_persistent_object(kFdtObject);
    }
    // Any record the decoder refuses is deleted, so the next start does not meet it again. The
    // navigation and FDT objects go with it only when the record belongs to another sensor.
    pv_so_delete_persistent_object(kCalibrationObject);
    pv_algo_init_calibration_kr_and_framenum();
    exitWith(fn, err);
}

// Only a whole set is applied: exactly the prefix and 12 values.
void base_load_fdt_base() {
    const char* fn = "base_load_fdt_base";
    uint8_t* object = nullptr;
    uint32_t length = 0;
    uint32_t err = load_so_content_with_crc(kFdtObject, &object, &length);
    if (err == PV_SUCCESS) {
        // The only accepted size is 4 + 2 * 12 = 28 bytes. The CRC shows that the content is
        // intact, not that it holds the right number of values.
        if (length != PV_BASE_FDT_OBJECT_SIZE) {
            BASE_LOG(" invalid fdt base length=%u", fn, length);
            err = PV_ERROR_CORRUPT_CONTENT;
        } else {
            uint16_t values[PV_BASE_FDT_VALUES];
            unpackWords(object + PV_BASE_CRC_PREFIX, PV_BASE_FDT_VALUES, values);
            err = g_spi_function.update_fdt_keybase(values, PV_BASE_FDT_VALUES);
        }
        pv_free(object);
    }
    if (err != PV_SUCCESS) exitWith(fn, err);
}

void base_load_nav_base() {
    const char* fn = "base_load_nav_base";
    uint8_t* object = nullptr;
    uint32_t length = 0;
    uint32_t err = load_so_content_with_crc(kNavObject, &object, &length);
    if (err == PV_SUCCESS) {
        // The expected size comes from the connected sensor. For a navigation area of 10 by 20,
        // for example, the object must have 2 * 200 + 4 = 404 bytes.
        const uint32_t pixels = g_sensor.nav_rows * g_sensor.nav_cols;
        if (pixels != 0 && length == 2 * pixels + PV_BASE_CRC_PREFIX) {
            auto* frame = static_cast<uint16_t*>(pv_malloc(2 * pixels));
            if (frame == nullptr) {
                err = PV_ERROR_OUT_OF_MEMORY;
            } else {
                unpackWords(object + PV_BASE_CRC_PREFIX, pixels, frame);
                err = pv_nav_set_base(frame, pixels);
                pv_free(frame);
            }
        } else {
            // An intact object of the wrong size cannot fit this sensor on a later start either,
            // so it is removed.
            pv_so_delete_persistent_object(kNavObject);
            err = PV_ERROR_CORRUPT_CONTENT;
        }
        pv_free(object);
    }
    if (err != PV_SUCCESS) exitWith(fn, err);
}

}  // namespace

uint32_t save_so_content_with_crc(const char* name, const uint8_t* content, uint32_t length) {
    const char* fn = __func__;
    // The upper bound keeps length plus the prefix from wrapping to a small allocation.
    if (name == nullptr || content == nullptr || length == 0 || length > UINT32_MAX - PV_BASE_CRC_PREFIX) {
        BASE_LOG(" invalid parameters", fn);
        return exitWith(fn, PV_ERROR_BAD_PARAMS);
    }
    auto* object = static_cast<uint8_t*>(pv_malloc(length + PV_BASE_CRC_PREFIX));
    if (object == nullptr) {
        BASE_LOG(" fail to allocate (%u bytes)", fn, length + PV_BASE_CRC_PREFIX);
        return exitWith(fn, PV_ERROR_OUT_OF_MEMORY);
    }
    // The CRC covers the content alone and is written into the first four bytes; loading
    // recomputes it over the same range.
    crc32Prefix(content, length, object);
    std::memcpy(object + PV_BASE_CRC_PREFIX, content, length);
    const uint32_t err = pv_so_save_persistent_object(name, object, length + PV_BASE_CRC_PREFIX);
    pv_free(object);
    if (err != PV_SUCCESS) {
        BASE_LOG(" save so (%s) failed", fn, name);
        return exitWith(fn, err);
    }
    return PV_SUCCESS;
}

uint32_t load_so_content_with_crc(const char* name, uint8_t** buffer, uint32_t* length) {
    const char* fn = __func__;
    if (name == nullptr || buffer == nullptr || length == nullptr) {
        BASE_LOG(" invalid parameters", fn);
        return exitWith(fn, PV_ERROR_BAD_PARAMS);
    }
    uint8_t* object = nullptr;
    uint32_t size = 0;
    uint32_t err = pv_so_load_persistent_object(name, &object, &size);
    if (err != PV_SUCCESS) return exitWith(fn, err);
    const char* check = "check_crc32";
    // Fewer than 4 bytes cannot hold the prefix, and the subtraction below would wrap. An object
    // of exactly 4 bytes goes on to the comparison with empty content, so callers must still check
    // the length.
    if (size <= 3) {
        BASE_LOG(" invalid parameters. buf=%s, buf_len=%u", check, shown(object), size);
        err = PV_ERROR_BAD_PARAMS;
    } else {
        uint8_t crc[PV_BASE_CRC_PREFIX];
        crc32Prefix(object + PV_BASE_CRC_PREFIX, size - PV_BASE_CRC_PREFIX, crc);
        if (std::memcmp(crc, object, PV_BASE_CRC_PREFIX) != 0) {
            BASE_LOG(" crc32 check failed", check);
            BASE_LOG(" save crc32=0x%02X, 0x%02X, 0x%02X, 0x%02X", check, object[0], object[1], object[2], object[3]);
            BASE_LOG(" calculated crc32=0x%02X, 0x%02X, 0x%02X, 0x%02X", check, crc[0], crc[1], crc[2], crc[3]);
            err = PV_ERROR_CORRUPT_CONTENT;
        }
    }
    // On failure the object is freed here and the caller's two outputs stay untouched. The error
    // is logged twice, under the check's name and under this function's.
    if (err != PV_SUCCESS) {
        pv_free(object);
        exitWith(check, err);
        return exitWith(fn, err);
    }
    *buffer = object;
    *length = size;
    return PV_SUCCESS;
}

uint32_t pv_base_save_calibration() {
    const char* fn = __func__;
    uint8_t* record = nullptr;
    uint32_t length = 0;
    uint32_t err = pv_algo_save_calibration(&record, &length);
    // The record is stored as the algorithm delivers it, without the CRC prefix used for the other
    // two objects, which is why base_load_calibration loads it directly.
    if (err == PV_SUCCESS) err = pv_so_save_persistent_object(kCalibrationObject, record, length);
    // The record comes from the algorithm and is released with cpl_free, not with the pv_free that
    // matches this file's own allocations.
    cpl_free(record);
    return err != PV_SUCCESS ? exitWith(fn, err) : PV_SUCCESS;
}

uint32_t pv_base_init_finished(pv_state_payload_t* payload) {
    // The calibration must be loaded first: if it belongs to another sensor, its loader deletes
    // the other two objects before they could be applied. A failed load is logged and does not
    // stop the start; only the base cycle's error is returned.
    base_load_calibration();
    base_load_fdt_base();
    base_load_nav_base();
    const uint32_t err = base_update_all(1, payload);
    return err != PV_SUCCESS ? exitWith(__func__, err) : PV_SUCCESS;
}

uint32_t pv_base_update_finger_base(uint16_t* pixels, uint32_t count, pv_state_payload_t* payload) {
    const char* fn = __func__;
    uint32_t err = PV_SUCCESS;
    // The newest FDT set is kept only once it agrees with the one before.
    bool fdt_set_valid = false;
    if (g_need_update_fdt_base != 0) {
        // The third set of the cycle, compared with the one from the navigation operation. If it
        // fails, the image is neither classified nor used for calibration, and nothing is saved.
        err = takeCheckedFdtSet();
        fdt_set_valid = err == PV_SUCCESS;
    }
    if (err == PV_SUCCESS) {
        // Reset first, so that a classification that writes nothing is recognised below and does
        // not reuse the last image's state.
        g_image_fdt_state = PV_BASE_FDT_UNCLASSIFIED;
        pv_fdt_get_event_type(FDT_DATA_IMAGE, pixels, &g_image_fdt_state);
        if (g_image_fdt_state != PV_BASE_FDT_UNCLASSIFIED) {
            g_pre_fdt_state = g_cur_fdt_state;
            const uint32_t image = g_image_fdt_state, nav = g_nav_fdt_state;
            // The two frames are merged with the more finger-like verdict winning: touch, then
            // touch above, then weak change. No change in the image with a weak change in
            // navigation gives weak change. If the navigation frame was not classified, the image
            // decides alone.
            if (image == FDT_EVENT_TOUCH || nav == FDT_EVENT_TOUCH) {
                g_cur_fdt_state = FDT_EVENT_TOUCH;
            } else if (image == FDT_EVENT_TOUCH_ABOVE || nav == FDT_EVENT_TOUCH_ABOVE) {
                g_cur_fdt_state = FDT_EVENT_TOUCH_ABOVE;
            } else {
                g_cur_fdt_state = image != FDT_EVENT_WEAK_CHANGE && nav != FDT_EVENT_WEAK_CHANGE ? image : FDT_EVENT_WEAK_CHANGE;
            }
            if (g_base_data_check_count == 0) {
                // The first classified image cannot confirm anything. After a reset, a first
                // no-change image only sets the count; a second one finds no change as both
                // previous and current state and confirms the base. A previous touch or
                // unclassified state does not count.
                g_base_data_check_count = 1;
            } else if (g_cur_fdt_state == FDT_EVENT_NO_CHANGE &&
                       (g_pre_fdt_state == FDT_EVENT_WEAK_CHANGE || g_pre_fdt_state == FDT_EVENT_NO_CHANGE ||
                        g_pre_fdt_state == FDT_EVENT_TOUCH_ABOVE)) {
                g_is_base_data_ok = 1;
                g_spi_function.set_data_base_status(1);
            }
        }
        // An unclassified image is accepted too; only a touch keeps it out. The image becomes the
        // held base only after calibration has taken it, and the record is saved last, so that it
        // contains this calibration. A failed save does not fail the operation.
        if (g_image_fdt_state != FDT_EVENT_TOUCH) {
            err = pv_algo_calibration(pixels, count);
            if (err == PV_SUCCESS) err = holdImageBase(fn, pixels, count);
            if (err == PV_SUCCESS) pv_base_save_calibration();
        }
    }
    if (err == PV_SUCCESS && g_nav_fdt_state != FDT_EVENT_TOUCH) {
        uint16_t* base = nullptr;
        uint32_t pixels_held = 0;
        // The base is read back from the navigation module, which the navigation operation filled
        // earlier in the cycle. A failure here is logged but leaves the operation's result
        // unchanged.
        const uint32_t nav_err = pv_nav_get_base(&base, &pixels_held);
        if (nav_err != PV_SUCCESS)
            exitWith("base_save_nav_base", nav_err);
        else
            saveWordsWithCrc(kNavObject, base, pixels_held);
    }
    // This depends on the FDT check alone, so an agreeing set is stored and applied even when the
    // calibration of the image failed. A passed check means at least two sets, so the index below
    // is valid.
    if (g_need_update_fdt_base != 0 && fdt_set_valid) {
        uint16_t* newest = g_fdt_base_data[g_fdt_base_frame_count - 1];
        saveWordsWithCrc(kFdtObject, newest, PV_BASE_FDT_VALUES);
        g_spi_function.update_fdt_keybase(newest, PV_BASE_FDT_VALUES);
    }
    // Reported on failure as well, so that the state machine does not stay in this operation.
    pv_state_operation_done(payload);
    return err != PV_SUCCESS ? exitWith(fn, err) : PV_SUCCESS;
}

uint32_t pv_base_update_nav_base(const uint16_t* pixels, uint32_t count, pv_state_payload_t* payload) {
    // The second set of the cycle, compared with the one base_update_all took. If it fails, the
    // frame is not used and g_nav_fdt_state keeps its earlier value, but the finger-base operation
    // still follows.
    const uint32_t fdt = g_need_update_fdt_base != 0 ? takeCheckedFdtSet() : PV_SUCCESS;
    if (fdt == PV_SUCCESS) {
        g_nav_fdt_state = PV_BASE_FDT_UNCLASSIFIED;
        pv_fdt_get_event_type(FDT_DATA_NAV, pixels, &g_nav_fdt_state);
        // A frame with a finger in it would make a wrong reference, so the previous navigation
        // base stays in use.
        if (g_nav_fdt_state != FDT_EVENT_TOUCH) pv_nav_set_base(pixels, count);
    }
    const uint32_t err = pv_state_execute_operation(PV_OPERATION_FINGER_BASE, payload);
    return err != PV_SUCCESS ? exitWith(__func__, err) : PV_SUCCESS;
}

uint32_t pv_base_check_finger_long_press(pv_state_payload_t* payload) {
    const uint32_t err = pv_state_execute_operation(PV_OPERATION_CHECK_FINGER_LONG_PRESS, payload);
    return err != PV_SUCCESS ? exitWith(__func__, err) : PV_SUCCESS;
}

uint32_t pv_base_do_finger_long_press_check(const uint16_t* pixels, uint32_t, pv_state_payload_t* payload) {
    g_need_check_temperature_change = 0;
    const uint32_t code = classify(FDT_DATA_IMAGE, pixels);
    // The check ends before the new cycle starts, so that its end does not
    // end the cycle's navigation-base operation.
    pv_state_operation_done(payload);
    // Only a weak change means that no finger is there and the base has drifted; with any other
    // verdict the current base is kept.
    if (code != FDT_EVENT_WEAK_CHANGE) return PV_SUCCESS;
    base_reset_fdt_check_state();
    const uint32_t err = base_update_all(1, payload);
    return err != PV_SUCCESS ? exitWith(__func__, err) : PV_SUCCESS;
}

uint32_t pv_base_on_down_irq() {
    // Only arms the test; the verdict falls in onFrameAfterDown, when the image or navigation
    // frame of this press arrives.
    g_need_check_temperature_change = 1;
    return PV_SUCCESS;
}

uint32_t pv_base_on_up_irq(pv_state_payload_t* payload) { return onUpOrPreEnroll(__func__, payload); }
uint32_t pv_base_on_pre_enroll(pv_state_payload_t* payload) { return onUpOrPreEnroll(__func__, payload); }

uint32_t pv_base_on_image_irq(const uint16_t* pixels, uint32_t, pv_state_payload_t* payload) {
    return onFrameAfterDown(__func__, FDT_DATA_IMAGE, pixels, payload);
}

uint32_t pv_base_on_nav_irq(const uint16_t* pixels, uint32_t, pv_state_payload_t* payload) {
    return onFrameAfterDown(__func__, FDT_DATA_NAV, pixels, payload);
}

uint32_t pv_base_on_fdt_reverse_irq(pv_state_payload_t* payload) {
    // A confirmed base is left alone. Otherwise a cycle without FDT refresh starts, and its error
    // is not reported to the caller.
    if (g_is_base_data_ok == 0) base_update_all(0, payload);
    return PV_SUCCESS;
}

// Accepts the interrupt without changing any state.
uint32_t pv_base_on_temperature_change_irq() { return PV_SUCCESS; }

// An unclassified state also counts as valid, so this is true before the first image and after a
// reset.
bool pv_base_is_finger_base_vaild() { return g_image_fdt_state != FDT_EVENT_TOUCH; }
bool pv_base_is_nav_base_vaild() { return g_nav_fdt_state != FDT_EVENT_TOUCH; }

// Unlike base_reset_fdt_check_state, this also clears the value sets and both request flags, and
// it does not call the sensor layer, whose own base status stays as it is.
void pv_base_reset() {
    std::memset(g_fdt_base_data, 0, sizeof g_fdt_base_data);
    g_fdt_base_frame_count = g_is_base_data_ok = g_base_data_check_count = 0;
    g_need_update_fdt_base = g_need_check_temperature_change = 0;
    g_pre_fdt_state = g_cur_fdt_state = g_nav_fdt_state = g_image_fdt_state = PV_BASE_FDT_UNCLASSIFIED;
}
