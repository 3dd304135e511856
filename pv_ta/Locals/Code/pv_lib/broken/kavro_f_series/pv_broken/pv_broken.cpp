// The broken-sensor check.
#include "pv_broken/pv_broken.h"

#include <cstring>

#include "pv_algo.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_spi/pv_irq.h"
#include "pv_state/pv_state.h"
#include "zqtime/time_client.h"

// Judges one image by measuring it against up to two extra frames that the sensor takes with
// altered DAC settings. The image handler switches the DAC, polls for the frame, stores it in the
// shared image record and has the algorithm compute a level, then restores the normal DAC.
// Initialisation must come first, because the handler refuses to run without both the function
// table and the work area held here. The image record belongs to the application and must exist as
// well.
pv_spi_function_t* g_broken_check_spi_function = nullptr;
uint8_t* g_broken_check = nullptr;

namespace {

constexpr const char* kPrefix = "[PV_TA][E][pv_broken]";
#define BROKEN_LOG(fmt, fn, ...) pv_log_line("[PV_TA][E][pv_broken][%s]" fmt, fn, ##__VA_ARGS__)

constexpr uint32_t kDacNext = 0;    // the next broken-check DAC set
constexpr uint32_t kDacNormal = 1;  // back to the normal DAC

uint32_t exitWith(const char* fn, uint32_t err) { return pv_log_exit(kPrefix, fn, err); }

// Writes the low byte first whatever the alignment of the target: 22180 (0x56A4) becomes A4 56 00
// 00.
void putU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool isAuthenticate(uint32_t operation) {
    return operation == PV_OPERATION_AUTHENTICATE_IMAGE || operation == PV_OPERATION_AUTHENTICATE_FF ||
           operation == PV_OPERATION_AUTHENTICATE_FIDO;
}

// One check frame into its areas of the image record, then the level of
// the image against it (the work area keeps what earlier frames marked).
uint32_t measureWithFrame(uint32_t number, const uint16_t* image, uint32_t* level) {
    uint8_t* record = g_image_data;
    uint8_t* raw = record + (number == 1 ? PV_BROKEN_RAW_1 : PV_BROKEN_RAW_2);
    auto* pixels = reinterpret_cast<uint16_t*>(record + (number == 1 ? PV_BROKEN_PIXELS_1 : PV_BROKEN_PIXELS_2));
    uint32_t raw_length = 0, pixel_count = 0;
    uint32_t err = pv_broken_polling_image(raw, &raw_length, pixels, &pixel_count);
    if (err != PV_SUCCESS) return err;
    putU32(record + PV_IMAGE_RECORD_RAW_LENGTH, raw_length);
    putU32(record + PV_IMAGE_RECORD_PIXEL_COUNT, pixel_count);
    putU32(record + PV_BROKEN_FRAME_NUMBER, number);
    return pv_algo_check_sensor_broken(image, pixels, g_broken_check, level);
}

}  // namespace

uint32_t pv_broken_check_init(pv_spi_function_t* table) {
    const char* fn = __func__;
    if (table == nullptr) {
        BROKEN_LOG(" invalid parameters", fn);
        return exitWith(fn, PV_ERROR_BAD_PARAMS);
    }
    if (g_broken_check == nullptr) {
        g_broken_check = static_cast<uint8_t*>(pv_malloc(PV_BROKEN_WORK_AREA_SIZE));
        if (g_broken_check == nullptr) {
            BROKEN_LOG("memory malloc failed.", fn);
            return exitWith(fn, PV_ERROR_OUT_OF_MEMORY);
        }
    }
    // Runs for a reused area too, so a repeated init starts from zeros without allocating again.
    std::memset(g_broken_check, 0, PV_BROKEN_WORK_AREA_SIZE);
    g_broken_check_spi_function = table;
    return PV_SUCCESS;
}

uint32_t pv_broken_check_destroy() {
    pv_free(g_broken_check);
    // The null pointer makes the image handler refuse work until the next init, which then
    // allocates a new area.
    g_broken_check = nullptr;
    return PV_SUCCESS;
}

uint32_t pv_broken_check_on_up_irq() { return PV_SUCCESS; }

uint32_t pv_broken_polling_image(uint8_t* raw, uint32_t* raw_length, uint16_t* pixels, uint32_t* pixel_count) {
    const char* fn = __func__;
    pv_spi_function_t* t = g_broken_check_spi_function;
    if (t == nullptr || raw == nullptr || raw_length == nullptr || pixels == nullptr || pixel_count == nullptr) {
        BROKEN_LOG(" invalid parameters", fn);
        return exitWith(fn, PV_ERROR_BAD_PARAMS);
    }
    uint32_t err = PV_SUCCESS;
    for (uint32_t attempt = 0; attempt < PV_BROKEN_POLL_ATTEMPTS; ++attempt) {
        // The sleep comes before the first query, so a frame costs at least 5 ms; ten attempts
        // sleep 50 ms in all.
        zq_msleep(PV_BROKEN_POLL_SLEEP_MS);
        uint32_t type = 0;
        err = t->get_irq_type(&type);
        // Errors do not end the poll. Each attempt overwrites err, so after the last one the
        // caller gets only that attempt's error.
        if (err != PV_SUCCESS) continue;
        if ((type & PV_IRQ_IMAGE_MASK) == 0) {
            // Without the check frame no verdict can be given.
            err = PV_ERROR_SENSOR_BROKEN_CHECK_NEXT_FRAME;
            continue;
        }
        // The check frame is always read: the image's raw data is not it.
        err = t->pre_get_image();
        if (err == PV_SUCCESS) err = t->get_image(raw, raw_length);
        if (err == PV_SUCCESS) err = t->post_get_image(pixels, pixel_count);
        // The interrupt is cleared only once the frame is fetched and split; a failed fetch leaves
        // it uncleared and uses up an attempt. The result of the clear ends the poll either way.
        if (err == PV_SUCCESS) return t->clear_irq(type);
    }
    return exitWith(fn, err);
}

uint32_t pv_broken_check_on_image_irq(const uint16_t* pixels, uint32_t, uint8_t* payload, uint32_t operation) {
    const char* fn = __func__;
    if (g_broken_check == nullptr || g_broken_check_spi_function == nullptr) {
        BROKEN_LOG("pv broken module not succesfully initialized.", fn);
        return PV_ERROR_OUT_OF_MEMORY;
    }
    if (pixels == nullptr || g_image_data == nullptr) {
        BROKEN_LOG(" invalid parameters", fn);
        return exitWith(fn, PV_ERROR_BAD_PARAMS);
    }
    pv_spi_function_t* t = g_broken_check_spi_function;
    // Marks must carry over from the first check frame to the second, but not from one image to
    // the next.
    std::memset(g_broken_check, 0, PV_BROKEN_WORK_AREA_SIZE);
    const bool authenticate = isAuthenticate(operation);
    const bool enroll = operation == PV_OPERATION_ENROLL;
    // For operations that are neither enrolment nor authentication the limit chosen here has no
    // effect on the outcome.
    const uint32_t limit = authenticate ? g_config.limit_128 : g_config.under_saturated_limit;
    uint32_t level = 0;
    uint32_t err = t->update_dac_for_sensor_broken_check(kDacNext, 1);
    if (err == PV_SUCCESS) err = measureWithFrame(1, pixels, &level);
    // A level within the limit after the first frame needs no second frame;
    // other operations always take both and are never marked.
    if (err == PV_SUCCESS && !((authenticate || enroll) && level <= limit)) {
        err = t->update_dac_for_sensor_broken_check(kDacNext, 1);
        if (err == PV_SUCCESS) err = measureWithFrame(2, pixels, &level);
        // The second level alone decides. With a limit of 500, levels 800 then 450 set no flag,
        // while 800 then 501 do. A null payload drops the verdict, and a broken sensor still
        // returns PV_SUCCESS.
        if (err == PV_SUCCESS && level > limit && payload != nullptr) {
            if (authenticate) payload[PV_PAYLOAD_BROKEN_IN_AUTHENTICATE] = 1;
            if (enroll) payload[PV_PAYLOAD_BROKEN_IN_ENROLL] = 1;
        }
    }
    // Reached after failures too, so that later images are not captured with a check DAC set.
    t->update_dac_for_sensor_broken_check(kDacNormal, 0);
    return err != PV_SUCCESS ? exitWith(fn, err) : PV_SUCCESS;
}
