// The FRR/FAR harness over the algorithm core.
#include "pv_frr_far/pv_frr_far.h"

#include <cstring>

#include "fp_core/calibration_block.h"
#include "fp_core/cpl.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/img_quality.h"
#include "fp_core/mat.h"
#include "fp_core/preprocess.h"
#include "fp_core/recognition.h"
#include "pv_algo.h"
#include "pv_command/pv_command.h"
#include "pv_platform/pv_log.h"

// Passed by address into every preprocessing run, which may change it. The value 1 means
// calibrated, and it alone decides whether a calibration pass succeeded. Init and cancel set it
// back to 0.
uint32_t g_frr_far_calibration_type = 0;
// Authentication uses this as an index into the threshold table without another check, so it must
// stay below 5. pv_frr_far_init tests the bound before storing it.
uint32_t g_frr_far_safe_class = 2;
// Read when a calibration pass makes the template. A new value has no effect on a template that
// already exists.
uint32_t g_frr_far_template_num = PV_FRR_FAR_DEFAULT_SLOTS;
uint32_t g_support_bio_assay = 0;

namespace {

constexpr const char* kLog = "[PV_TA][E][pv_frr_far]";
// Indexed by safe class: the default class 2 gives 0, class 4 gives 512.
constexpr uint32_t g_safe_class_threshold[PV_FRR_FAR_SAFE_CLASSES] = {2, 1, 0, 256, 512};
// The calibration block holds one 16-bit gain for each pixel, low byte first, from this byte on.
constexpr uint32_t kGainOffset = 4;
constexpr uint16_t kUnitGain = 8192;
// The gains must end before this offset. The two work images lie 19600 bytes apart, and the second
// has the same room before kLastWord: 137204 + 19600 = 156804.
constexpr uint32_t kWorkImageA = 117604;
constexpr uint32_t kWorkImageB = 137204;
constexpr uint32_t kLastWord = 156804;

// Owned by this harness: allocated in pv_frr_far_init, freed in pv_frr_far_cancel. Null means that
// no init has succeeded since the last cancel.
uint8_t* g_frr_far_calibration_params = nullptr;
// Made only by a calibration pass, so it is still null after an init. Enrolment adds samples to it
// and both authentications compare against it.
FingerTemplate* g_frr_far_temp_info = nullptr;

// Success passes through without a log line; other codes are logged with the function's name on
// the way out.
uint32_t fail(const char* function, uint32_t err) {
    return err == PV_SUCCESS ? err : pv_log_exit(kLog, function, err);
}

// The chip word carries the sensor size: columns in the top 9 bits, rows in the 9 bits below them.
// 0x421C0015 gives 112 rows and 132 columns.
uint32_t rows_of(uint32_t chip_info) { return (chip_info >> 14) & 0x1FF; }
uint32_t cols_of(uint32_t chip_info) { return chip_info >> 23; }

// Only the low 32 bits are kept. Subtracting two readings as unsigned numbers still gives the
// right span when the counter wraps once between them.
uint32_t now() {
    uint64_t t = 0;
    pv_get_timestamp(&t);
    return static_cast<uint32_t>(t);
}

void put_s32(uint8_t* record, uint32_t at, int32_t v) { pv_put_u32(record + at, static_cast<uint32_t>(v)); }

// The core takes the frame's length in bytes, hence twice the pixel count: 14784 pixels are 29568
// bytes. Calibration and ordinary preprocessing both come through here and share the same block
// and type.
uint32_t run_preprocess(uint16_t* frame, uint32_t pixel_count, Mat** image, int32_t* quality, int32_t* area) {
    return preProcess(image, frame, 2 * pixel_count, g_frr_far_calibration_params, g_algo_config.chip_info,
                      &g_frr_far_calibration_type, static_cast<int32_t>(g_algo_config.chip_info_ext), quality, area);
}

// Frees the image and the feature set on every path.
struct Work {
    Mat* image = nullptr;
    SubTemplate* feature = nullptr;
    // Callers can return early at any step without their own cleanup. The image pointer may still
    // be null here, when a step failed before an image was made.
    ~Work() {
        matFree(&image);
        if (feature != nullptr)
            freeFeature(&feature);
    }
};

void record_quality(uint8_t* record, int32_t quality, int32_t area) {
    put_s32(record, PV_FRR_FAR_QUALITY, quality);
    put_s32(record, PV_FRR_FAR_AREA, area);
}

// Preprocesses a frame for an operation on the working template: before a
// calibration pass the preprocessing's 1009; a template that could not be
// made after it, 1003.
uint32_t prepare(uint16_t* frame, uint32_t pixel_count, const uint8_t* record, Work& w, int32_t* quality, int32_t* area) {
    // Checked before the frame is processed, because the callers write their results into the
    // record afterwards.
    if (record == nullptr)
        return PV_ERROR_BAD_PARAMS;
    // The image goes straight into the Work object, so it is freed with it even if the
    // preprocessing reports a failure after making one.
    const uint32_t err = pv_frr_far_preprocess(frame, pixel_count, reinterpret_cast<void**>(&w.image), quality, area);
    if (err != PV_SUCCESS)
        return err;
    return g_frr_far_temp_info == nullptr ? PV_ERROR_BAD_PARAMS : PV_SUCCESS;
}

// The feature set of the image in `mode` (0 enrolment, 1 authentication),
// timed into the record; a core failure is logged and shows as no set (1012).
uint32_t extract(const char* name, Work& w, int32_t quality, int32_t area, int32_t mode, uint8_t* record) {
    const uint32_t start = now();
    const uint32_t status = getFeature(&w.feature, w.image, quality, area, mode, g_frr_far_temp_info);
    // Only authentication has its feature time recorded; enrolment leaves that word of the record
    // as it was.
    if (mode != 0)
        pv_put_u32(record + PV_FRR_FAR_TIME_FEATURE, now() - start);
    if (status != 0)
        pv_log_line("%s[%s] getFeature failed, status=%d", kLog, name, static_cast<int32_t>(status));
    // The set itself decides, not the status: a set that came with a non-zero status is still
    // used.
    return w.feature == nullptr ? PV_ERROR_ACQUIRED_IMAGER_DIRTY : PV_SUCCESS;
}

}  // namespace

uint32_t pv_frr_far_init(uint32_t safe_class, uint32_t template_num, uint32_t bio_assay) {
    constexpr const char* name = "pv_frr_far_init";
    // The safe class indexes the five recognition thresholds.
    if (safe_class >= PV_FRR_FAR_SAFE_CLASSES)
        return fail(name, PV_ERROR_BAD_PARAMS);
    // Comes after the bound check, so a refused safe class leaves a running session alone. It
    // frees the old block before its pointer is overwritten, and drops the old template, so a
    // calibration pass has to follow before samples can be enrolled.
    pv_frr_far_cancel();
    g_frr_far_calibration_params = static_cast<uint8_t*>(cpl_malloc(CALIB_BLOCK_SIZE, 0, "pv_frr_far", name, __LINE__));
    if (g_frr_far_calibration_params == nullptr) {
        pv_log_line("%s[%s] out of memory for g_frr_far_calibration_params", kLog, name);
        return fail(name, PV_ERROR_OUT_OF_MEMORY);
    }
    g_frr_far_calibration_type = 0;
    const uint32_t pixels = rows_of(g_algo_config.chip_info) * cols_of(g_algo_config.chip_info);
    // Every pixel starts with the gain 8192, stored as the bytes 0x00 and 0x20. A 112 x 132 sensor
    // fills bytes 4 to 29571. The second condition stops a larger sensor from running into the
    // first work image.
    for (uint32_t i = 0; i < pixels && kGainOffset + 2 * i + 2 <= kWorkImageA; ++i) {
        g_frr_far_calibration_params[kGainOffset + 2 * i] = static_cast<uint8_t>(kUnitGain);
        g_frr_far_calibration_params[kGainOffset + 2 * i + 1] = static_cast<uint8_t>(kUnitGain >> 8);
    }
    // With 8 configured samples, a count of 5 becomes 8 and 20 stays 20, while 0 and 50 both lead
    // to the default of 50.
    if (template_num < 1 || template_num > 49)
        g_frr_far_template_num = PV_FRR_FAR_DEFAULT_SLOTS;
    else
        g_frr_far_template_num = template_num > g_algo_config.enrolling_min_templates ? template_num
                                                                                      : g_algo_config.enrolling_min_templates;
    // Stored only once the block exists: when memory runs out, the class and the assay setting
    // keep their earlier values, although the old template is already gone.
    g_frr_far_safe_class = safe_class;
    g_support_bio_assay = bio_assay;
    return PV_SUCCESS;
}

uint32_t pv_frr_far_calibration(uint16_t* frame, uint32_t pixel_count) {
    constexpr const char* name = "pv_frr_far_calibration";
    if (frame == nullptr || pixel_count == 0)
        return fail(name, PV_ERROR_BAD_PARAMS);
    // Calibration may be the first call, or follow a cancel; it then initialises with the settings
    // last stored. Passing the slot count through init again keeps a default of 50, because 50 is
    // outside 1-49 and leads back to 50.
    if (g_frr_far_calibration_params == nullptr) {
        const uint32_t err = pv_frr_far_init(g_frr_far_safe_class, g_frr_far_template_num, g_support_bio_assay);
        if (err != PV_SUCCESS)
            return fail(name, err);
    }
    Mat* image = nullptr;
    int32_t quality = 0, area = 0;
    const uint32_t status = run_preprocess(frame, pixel_count, &image, &quality, &area);
    // Calibration wants only what the run leaves in the block and in the type, so the image is
    // dropped whatever the status.
    matFree(&image);
    if (status != 0)
        pv_log_line("%s[%s] preProcess failed, status=%d", kLog, name, static_cast<int32_t>(status));
    // The template is replaced on every pass, even one that doesn't reach calibration, so samples
    // enrolled earlier are lost.
    deleteTemp(&g_frr_far_temp_info);
    const uint32_t made = newTemp(&g_frr_far_temp_info, static_cast<int32_t>(g_frr_far_template_num), g_algo_config.chip_info);
    if (made != 0)
        pv_log_line("%s[%s] newTemp failed, status=%d", kLog, "pv_frr_far_temp_info_init", static_cast<int32_t>(made));
    if (g_frr_far_temp_info == nullptr) {
        pv_log_line("%s[%s] g_frr_far_temp_info out of memery", kLog, "pv_frr_far_temp_info_init");
        return fail(name, PV_ERROR_OUT_OF_MEMORY);
    }
    // Tested after the template is made, so running out of memory is reported ahead of a pass that
    // didn't calibrate. A preprocessing status alone is only logged.
    if (g_frr_far_calibration_type != 1) {
        pv_log_line("%s[%s] preProcess failed, g_frr_far_calibration_type=%d", kLog, name,
                    static_cast<int32_t>(g_frr_far_calibration_type));
        return fail(name, PV_ERROR_PREPROCESS_FAILED);
    }
    return PV_SUCCESS;
}

uint32_t pv_frr_far_preprocess(uint16_t* frame, uint32_t pixel_count, void** image, int32_t* quality, int32_t* area) {
    constexpr const char* name = "pv_frr_far_preprocess";
    if (frame == nullptr || image == nullptr || quality == nullptr || area == nullptr) {
        pv_log_line("%s[%s] invalid parameters", kLog, name);
        return fail(name, PV_ERROR_BAD_PARAMS);
    }
    // Turns the frame away before the core sees it, so the caller's image pointer stays as it was.
    // After an init the block exists but the type is 0, which is refused just the same.
    if (g_frr_far_calibration_type != 1 || g_frr_far_calibration_params == nullptr) {
        pv_log_line("%s[%s] invalid g_frr_far_calibration_type=%d", kLog, name,
                    static_cast<int32_t>(g_frr_far_calibration_type));
        return fail(name, PV_ERROR_PREPROCESS_FAILED);
    }
    Mat** slot = reinterpret_cast<Mat**>(image);
    const uint32_t status = run_preprocess(frame, pixel_count, slot, quality, area);
    if (status != 0)
        pv_log_line("%s[%s] preProcess failed, status=%d", kLog, name, static_cast<int32_t>(status));
    // The type is tested again because the run gets its address and may have changed it. A
    // non-zero status is no failure by itself as long as the type is still 1 and there is an
    // image. That image then belongs to the caller.
    if (g_frr_far_calibration_type != 1 || *slot == nullptr)
        return fail(name, PV_ERROR_PREPROCESS_FAILED);
    return PV_SUCCESS;
}

uint32_t pv_frr_far_enroll(uint16_t* frame, uint32_t pixel_count, uint8_t* record) {
    constexpr const char* name = "pv_frr_far_enroll";
    Work w;
    int32_t quality = 0, area = 0;
    uint32_t err = prepare(frame, pixel_count, record, w, &quality, &area);
    if (err != PV_SUCCESS)
        return fail(name, err);
    // Any non-zero byte skips both checks. The limits themselves pass: with a quality threshold of
    // 25, 25 is accepted and 24 refused. Quality is tested first, so a sample that misses both
    // limits is reported as dirty.
    if (record[PV_FRR_FAR_SKIP_CHECKS] == 0) {
        if (quality < g_algo_config.valid_image_quality_threshold) {
            pv_log_line("%s[%s] img_quality=%d, need large than valid_image_quality_threshold=%u", kLog, name, quality,
                        static_cast<uint32_t>(g_algo_config.valid_image_quality_threshold));
            return fail(name, PV_ERROR_ACQUIRED_IMAGER_DIRTY);
        }
        if (area < g_algo_config.valid_image_area_threshold) {
            pv_log_line("%s[%s] valid_area=%d, need large than valid_image_area_threshold=%u", kLog, name, area,
                        static_cast<uint32_t>(g_algo_config.valid_image_area_threshold));
            return fail(name, PV_ERROR_ACQUIRED_PARTIAL);
        }
    }
    // Written only after the checks, so a refused sample leaves the record's earlier quality and
    // area in place.
    record_quality(record, quality, area);
    err = extract(name, w, quality, area, 0, record);
    if (err != PV_SUCCESS)
        return fail(name, err);
    uint32_t progress = 0;
    const uint32_t reg = fingerFeatureRegister(&progress, w.feature, g_frr_far_temp_info, &g_algo_otp_descriptor);
    if (reg != 0)
        pv_log_line("%s[%s] fingerFeatureRegister failed, status=%d", kLog, name, static_cast<int32_t>(reg));
    // The index comes from the template's own count: after the third stored sample it is 2, and
    // with an empty template -1. A failed registration is logged and the call still returns
    // success, so the caller has to watch whether the index moves.
    put_s32(record, PV_FRR_FAR_INDEX, g_frr_far_temp_info->subTemplateCount - 1);
    return PV_SUCCESS;
}

uint32_t pv_frr_far_authenticate_with_greedy_strategy(uint16_t* frame, uint32_t pixel_count, uint8_t* record) {
    constexpr const char* name = "pv_frr_far_authenticate_with_greedy_strategy";
    Work w;
    int32_t quality = 0, area = 0;
    uint32_t start = now();
    uint32_t err = prepare(frame, pixel_count, record, w, &quality, &area);
    if (err != PV_SUCCESS)
        return fail(name, err);
    pv_put_u32(record + PV_FRR_FAR_TIME_PREPROCESS, now() - start);
    record_quality(record, quality, area);
    err = extract(name, w, quality, area, 1, record);
    if (err != PV_SUCCESS)
        return fail(name, err);
    int32_t score = 0, matches = 0, index = -1;
    start = now();
    const uint32_t status = fingerFeatureRecognitionNoStrategy(&score, w.feature, g_frr_far_temp_info,
                                                static_cast<int32_t>(g_safe_class_threshold[g_frr_far_safe_class]),
                                                &matches, 1, &index);
    pv_put_u32(record + PV_FRR_FAR_TIME_RECOGNITION, now() - start);
    if (status != 0)
        pv_log_line("%s[%s] fingerFeatureRecognitionNoStrategy failed, status=%d", kLog, name,
                    static_cast<int32_t>(status));
    // Both conditions are needed: one match with a score of 1 still counts as no match, and the
    // index becomes -1 whatever the core put there.
    const bool matched = matches >= 1 && score >= 2;
    if (!matched)
        pv_log_line("%s[%s] failed", kLog, name);
    put_s32(record, PV_FRR_FAR_INDEX, matched ? index : -1);
    // Success means that the comparison ran, not that the finger matched. The caller reads the
    // outcome from the index word.
    return PV_SUCCESS;
}

uint32_t pv_frr_far_authenticate(uint16_t* frame, uint32_t pixel_count, uint8_t* record) {
    constexpr const char* name = "pv_frr_far_authenticate";
    if (record == nullptr)
        return fail(name, PV_ERROR_BAD_PARAMS);
    // The mode is read from the record, so the null check has to come before it and can't be left
    // to prepare().
    const uint32_t mode = pv_get_u32(record + PV_FRR_FAR_MODE);
    if (mode != PV_FRR_FAR_MODE_PREPROCESS && mode != PV_FRR_FAR_MODE_STORED)
        return fail(name, PV_ERROR_BAD_PARAMS);
    Work w;
    int32_t quality = 0, area = 0;
    uint32_t start = now();
    if (mode == PV_FRR_FAR_MODE_PREPROCESS) {
        // Before a calibration pass this is the preprocessing's 1009.
        const uint32_t pre = prepare(frame, pixel_count, record, w, &quality, &area);
        if (pre != PV_SUCCESS)
            return fail(name, pre);
    } else {
        // A stored image was preprocessed earlier, so this mode ignores the frame and doesn't ask
        // for the calibration type. It still needs the template that a calibration pass makes.
        if (g_frr_far_temp_info == nullptr)
            return fail(name, PV_ERROR_BAD_PARAMS);
        const uint32_t loaded = fp_loadImage(&w.image, record + PV_FRR_FAR_IMAGE, cols_of(g_algo_config.chip_info),
                                             rows_of(g_algo_config.chip_info));
        if (loaded != 0)
            pv_log_line("%s[%s] fp_loadImage failed, status=%d", kLog, name, static_cast<int32_t>(loaded));
        if (w.image == nullptr)
            return fail(name, PV_ERROR_ACQUIRED_IMAGER_DIRTY);
        // The preprocessing run that would deliver these two values is left out in this mode, so
        // they are measured on the loaded image. The preprocessing time then covers loading and
        // measuring.
        img_quality(w.image, &quality, &area);
    }
    pv_put_u32(record + PV_FRR_FAR_TIME_PREPROCESS, now() - start);
    record_quality(record, quality, area);
    const uint32_t err = extract(name, w, quality, area, 1, record);
    if (err != PV_SUCCESS)
        return fail(name, err);
    int32_t score = 0, update = 0;
    start = now();
    const uint32_t status = fingerFeatureRecognition(&score, w.feature, g_frr_far_temp_info, g_safe_class_threshold[g_frr_far_safe_class],
                                      &update, 1, &g_algo_otp_descriptor);
    pv_put_u32(record + PV_FRR_FAR_TIME_RECOGNITION, now() - start);
    if (status != 0)
        pv_log_line("%s[%s] fingerFeatureRecognition failed, status=%d", kLog, name, static_cast<int32_t>(status));
    // Unlike the live variant, this one tells the outcome by its return code. The score starts at
    // 0, so a recognition that fails without setting it counts as no match.
    if (score > 0)
        return PV_SUCCESS;
    // Quality and area are looked at only after a failed match, to name the likely reason; a poor
    // image that matches still passes. With thresholds of 25 and 65, quality 20 and area 50 give
    // the dirty code, quality 30 and area 50 the partial one.
    if (quality < g_algo_config.valid_image_quality_threshold)
        return fail(name, PV_ERROR_ACQUIRED_IMAGER_DIRTY);
    if (area < g_algo_config.valid_image_area_threshold)
        return fail(name, PV_ERROR_ACQUIRED_PARTIAL);
    return fail(name, PV_ERROR_NOT_MATCH);
}

uint32_t pv_frr_far_dump_info(uint8_t* record) {
    if (record == nullptr)
        return fail("pv_frr_far_dump_info", PV_ERROR_BAD_PARAMS);
    // Without a block there is no image to copy: the call succeeds and the record stays unchanged.
    if (g_frr_far_calibration_params == nullptr)
        return PV_SUCCESS;
    uint32_t last = 0;
    // This word tells which work image was written last: zero picks the first, any other value the
    // second. The size copied is fixed at 14784 bytes, one byte per pixel of a 112 x 132 sensor.
    std::memcpy(&last, g_frr_far_calibration_params + kLastWord, 4);
    std::memcpy(record + PV_FRR_FAR_IMAGE, g_frr_far_calibration_params + (last != 0 ? kWorkImageB : kWorkImageA),
                PV_FRR_FAR_IMAGE_SIZE);
    return PV_SUCCESS;
}

// The template and its samples stay. Without a template there is nothing to drop, and the call
// still succeeds.
uint32_t pv_frr_far_delete_tran() {
    if (g_frr_far_temp_info != nullptr)
        DeleteTranM(g_frr_far_temp_info);
    return PV_SUCCESS;
}

uint32_t pv_frr_far_cancel() {
    deleteTemp(&g_frr_far_temp_info);
    cpl_free(g_frr_far_calibration_params);
    // A null pointer keeps a second cancel from freeing the block again, and makes the next
    // calibration pass initialise anew. The slot count and the safe class are kept for that.
    g_frr_far_calibration_params = nullptr;
    g_frr_far_calibration_type = 0;
    return PV_SUCCESS;
}
