// The adapter's test and debug operations.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "fp_core/calibration_block.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/preprocess.h"
#include "fp_core/recognition.h"
#include "fp_core/stitch_painting.h"
#include "pv_algo_bytes.h"
#include "pv_algo_internal.h"
#include "pv_platform/pv_config.h"
#include "sensor_broken_level.h"

using namespace pv_algo_state;
using pv_algo_bytes::putLe16;
using pv_algo_bytes::putLe32;

namespace {

// Running sum of squared differences for each pixel, kept between calls of
// pv_algo_test_data_noise. There is one set of sums, so two noise runs cannot be interleaved.
uint32_t g_noise_diff[PV_ALGO_MAX_PIXELS];

// The working image the preprocessing selected (the second when the
// block's selector is set), or none without a block.
const uint8_t* selectedWorkImage() {
    // The block may not exist yet, so a caller has to test the result for null before copying from
    // it.
    if (g_calibration_params == nullptr) {
        return nullptr;
    }
    return *calibSelector(g_calibration_params) != 0 ? calibWork2(g_calibration_params)
                                                      : calibWork1(g_calibration_params);
}

// Writes 2 * n bytes to out, low byte first whatever the byte order of the CPU. For example,
// values[3] = 0x1234 lands as 0x34 at out[6] and 0x12 at out[7].
void copyWords(uint8_t* out, const uint16_t* values, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        putLe16(out + 2 * i, values[i]);
    }
}

// Clearing the whole field first pads short text with zeros and leaves an all-zero field when text
// is null. At most field - 1 characters are copied, so the last byte stays a terminator: a
// 70-character text in a 64-byte field keeps 63. The field must be at least 1, because field - 1
// is unsigned.
void copyText(uint8_t* out, const char* text, uint32_t field) {
    std::memset(out, 0, field);
    if (text != nullptr) {
        std::memcpy(out, text, std::min<size_t>(std::strlen(text), field - 1));
    }
}

}  // namespace

// Runs preprocessing on one frame and reports its quality, its area and the working image. The
// returned status comes from calibrationOutcome, and the record is filled before that status is
// known, so a failing call can still have written to it.
uint32_t pv_algo_test_raw_data(uint16_t* frame, uint32_t count, uint8_t* record) {
    if (frame == nullptr || count == 0 || record == nullptr) {
        PV_ALGO_ERR(__func__, "bad params, buf=%p, buf_len=%u", static_cast<void*>(frame), count);
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    Mat* image = nullptr;
    int32_t quality = 0;
    int32_t area = 0;
    runPreProcess(__func__, frame, count, &image, &quality, &area);
    // Only the two numbers are needed from this run. The picture in the record is taken from the
    // calibration block, so the Mat can go at once.
    matFree(&image);
    putLe32(record + PV_RAW_DATA_QUALITY_OFFSET, static_cast<uint32_t>(quality));
    putLe32(record + PV_RAW_DATA_AREA_OFFSET, static_cast<uint32_t>(area));
    if (const uint8_t* work = selectedWorkImage()) {
        // Copies PV_ALGO_MAX_PIXELS bytes whatever count was, so the record needs room for the
        // largest image. Without a calibration block this part of the record keeps its earlier
        // content.
        std::memcpy(record + PV_RAW_DATA_IMAGE_OFFSET, work, PV_ALGO_MAX_PIXELS);
    }
    return calibrationOutcome(__func__);
}

// Measures noise over a series of calls, one frame per call, with the sums held in g_noise_diff.
// The caller numbers frames from 1 without gaps, since frame_index serves as the restart signal
// and as the divisor of the mean. base may be longer than frame, but not shorter, because it is
// read at the same indices.
uint32_t pv_algo_test_data_noise(const uint16_t* frame, uint32_t frame_count, const uint16_t* base,
                                 uint32_t base_count, uint8_t* record, uint32_t frame_index) {
    // The accumulators hold one frame of the largest sensor.
    if (frame == nullptr || base == nullptr || record == nullptr || frame_count == 0 || base_count == 0 ||
        frame_count > base_count || frame_count > PV_ALGO_MAX_PIXELS) {
        PV_ALGO_ERR(__func__, "bad params, buf=%p, buf_len=%u, base=%p, base_len=%u", static_cast<const void*>(frame),
                    frame_count, static_cast<const void*>(base), base_count);
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Frame 1 begins a new series. Without this reset the sums of the previous series would be
    // carried into the new result.
    if (frame_index == 1) {
        std::memset(g_noise_diff, 0, sizeof g_noise_diff);
    }
    putLe32(record + PV_NOISE_INDEX_OFFSET, frame_index);
    for (uint32_t i = 0; i < frame_count; ++i) {
        const int32_t d = static_cast<int32_t>(frame[i]) - static_cast<int32_t>(base[i]);
        // Multiplying as unsigned avoids signed overflow and still gives the right square for a
        // negative difference: -3 becomes 4294967293, whose square modulo 2^32 is 9. The largest
        // difference, 65535, squares to 4294836225, which still fits in 32 bits.
        g_noise_diff[i] += static_cast<uint32_t>(d) * static_cast<uint32_t>(d);
    }
    // Until enough frames are in, only the index is written. The finished flag and the value keep
    // whatever the caller had in the record.
    if (frame_index < PV_NOISE_FIRST_RESULT_INDEX) {
        return PV_SUCCESS;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < frame_count; ++i) {
        // Takes the root of the mean square for each pixel separately, then adds the roots up for
        // averaging below.
        sum += pv_sqrt(g_noise_diff[i] / frame_index);
    }
    record[PV_NOISE_FINISHED_OFFSET] = 1;
    // The integer division comes before the multiplication, so the value is always a multiple of
    // 6. With two pixels whose roots are 3 and 2, the sum 5 gives 5 / 2 = 2, and 12 is stored.
    putLe32(record + PV_NOISE_VALUE_OFFSET, 6 * (sum / frame_count));
    return PV_SUCCESS;
}

// Times preprocessing, feature extraction, registration, a self match and a search of the enrolled
// fingers for one frame. Fields of steps that are not reached stay as the caller left them.
uint32_t pv_algo_test_performance(uint16_t* frame, uint32_t count, uint32_t* record) {
    if (frame == nullptr || count == 0 || record == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // The template is created on first use and kept across calls, so successive test frames
    // register into the same one until pv_algo_cancel_test_performance deletes it.
    if (g_test_performance_info == nullptr) {
        const uint32_t status = newTemp(&g_test_performance_info, PV_ALGO_TEMPLATE_SLOTS, g_algo_config.chip_info);
        if (status != 0) {
            PV_ALGO_ERR(__func__, "newTemp err status=0x%8X", status);
        }
        // The pointer, not the status, decides whether to go on; a failing status is only logged
        // above.
        if (g_test_performance_info == nullptr) {
            PV_ALGO_ERR(__func__, "finger_temp_info out of memory");
            return pv_algo_exit(__func__, PV_ERROR_OUT_OF_MEMORY);
        }
    }
    if (g_algo_config.support_bio_assay != 0) {
        record[PV_PERF_BIO_ASSAY_16] = g_dump_performance[16];
        record[PV_PERF_BIO_ASSAY_17] = g_dump_performance[17];
    }
    Mat* image = nullptr;
    int32_t quality = 0;
    int32_t area = 0;
    // The result is dropped on purpose: this call starts the interval, so that the next reading
    // covers preprocessing alone.
    pv_get_time_delta();
    uint32_t err = pv_algo_preprocess(frame, count, &image, &quality, &area);
    if (image == nullptr) {
        return err;
    }
    record[PV_PERF_QUALITY] = static_cast<uint32_t>(quality);
    record[PV_PERF_AREA] = static_cast<uint32_t>(area);
    record[PV_PERF_TIME_PREPROCESS] = pv_get_time_delta();
    SubTemplate* feature = nullptr;
    // Quality is checked before area, so a frame failing both is reported as dirty. A value equal
    // to its threshold passes: with a threshold of 15, 15 goes on and 14 is refused.
    if (quality < g_algo_config.valid_image_quality_threshold) {
        PV_ALGO_ERR(__func__, "img_quality=%d, need large than valid_image_quality_threshold=%u", quality,
                    static_cast<uint32_t>(g_algo_config.valid_image_quality_threshold));
        err = PV_ERROR_ACQUIRED_IMAGER_DIRTY;
    } else if (area < g_algo_config.valid_image_area_threshold) {
        PV_ALGO_ERR(__func__, "valid_area=%d, need large than valid_image_area_threshold=%u", area,
                    static_cast<uint32_t>(g_algo_config.valid_image_area_threshold));
        err = PV_ERROR_ACQUIRED_PARTIAL;
    } else {
        uint32_t status = getFeature(&feature, image, quality, area, 0, g_test_performance_info);
        if (status != 0) {
            PV_ALGO_ERR(__func__, "getFeature err status=0x%8X", status);
        }
        if (feature == nullptr) {
            PV_ALGO_ERR(__func__, "getFeature failed");
            err = PV_ERROR_ACQUIRED_IMAGER_DIRTY;
        }
    }
    if (feature != nullptr) {
        record[PV_PERF_TIME_FEATURE] = pv_get_time_delta();
        record[PV_PERF_FEATURE_COUNT] = static_cast<uint32_t>(feature->pointCount);
        uint32_t reg = 0;
        uint32_t status = fingerFeatureRegister(&reg, feature, g_test_performance_info, &g_algo_otp_descriptor);
        if (status != 0) {
            PV_ALGO_ERR(__func__, "fingerFeatureRegister err status=0x%8X", status);
        }
        // The registration result packs two numbers: the low byte is the increase rate, and the
        // top byte is subtracted from 100 to give the overlay. For example, 0x1E000005 gives a
        // rate of 5 and an overlay of 100 - 30 = 70.
        record[PV_PERF_INCREASE_RATE] = reg & 0xFFu;
        record[PV_PERF_OVERLAY] = 100u - (reg >> 24);
        record[PV_PERF_TIME_REGISTER] = pv_get_time_delta();
        int32_t score = 0;
        int32_t update = 0;
        // Matches the feature against the template it has just been registered into. A score of
        // zero or less is logged but does not change the returned status.
        fingerFeatureRecognition(&score, feature, g_test_performance_info, strategyWord(), &update, 1,
                                 &g_algo_otp_descriptor);
        if (score <= 0) {
            PV_ALGO_ERR(__func__, "fingerFeatureRecognition not match");
        }
        record[PV_PERF_TIME_SELF_MATCH] = pv_get_time_delta();
        // A test frame must not update an enrolled finger's template: study 0.
        for (FingerNode* n = g_finger_list.head; n != nullptr; n = n->next) {
            // Counts up from the value already in the record, so the caller must clear it
            // beforehand. The finger that matches is counted too, and the search stops there.
            ++record[PV_PERF_FINGERS_TRIED];
            score = 0;
            update = 0;
            status = fingerFeatureRecognition(&score, feature, n->finger_handle, strategyWord(), &update, 0,
                                              &g_algo_otp_descriptor);
            if (status != 0) {
                PV_ALGO_ERR(__func__, "fingerFeatureRecognition check update err status=0x%8X", status);
            }
            if (score > 0) {
                record[PV_PERF_UPDATE] = static_cast<uint32_t>(update);
                break;
            }
        }
        record[PV_PERF_TIME_SEARCH] = pv_get_time_delta();
    }
    // Reached by refused frames as well, in which case feature is still null here.
    matFree(&image);
    freeFeature(&feature);
    return err == PV_SUCCESS ? err : pv_algo_exit(__func__, err);
}

// The next performance test creates a fresh template only if the pointer is null, so it relies on
// deleteTemp clearing it through the address passed.
void pv_algo_cancel_test_performance() { deleteTemp(&g_test_performance_info); }

uint32_t pv_algo_test_pre_enroll() {
    // A node left by an earlier test enrolment is released first, so that starting again does not
    // leak it.
    if (g_test_enrolling_finger != nullptr) {
        PV_ALGO_ERR(__func__, "g_test_enrolling_finger is not NULL");
        releaseNode(&g_test_enrolling_finger);
    }
    return startEnrolment(&g_test_enrolling_finger, __func__);
}

uint32_t pv_algo_test_enroll(uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining, uint32_t* duplicate_id) {
    return enrollStep(kTestEnrolling, __func__, group_id, finger_id, remaining, duplicate_id);
}

// Drops both the slot's image and the test finger, which is also the finger
// pv_algo_test_authenticate matches against.
void pv_algo_cancel_test_enroll() {
    freeResultImage(kTestEnrolling);
    releaseNode(&g_test_enrolling_finger);
}

// Matches the image already held in the kTestAuthenticating slot against the test-enrolled finger
// alone, not against the enrolled list. Quality and area are reported even without a match; score
// and the two ids are written only on a match.
uint32_t pv_algo_test_authenticate(uint32_t study, uint32_t* group_id, uint32_t* finger_id, int32_t* quality,
                                   int32_t* area, int32_t* score) {
    pv_algo_result_t& r = g_results[kTestAuthenticating];
    if (r.mat == nullptr || group_id == nullptr || finger_id == nullptr || quality == nullptr || area == nullptr ||
        score == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    *quality = r.img_quality;
    *area = r.valid_area;
    SubTemplate* feature = authenticationFeatures(__func__, r, false, false);
    // This default stands for three cases: no test finger, a test finger not yet stored, and a
    // score of zero or less.
    uint32_t err = PV_ERROR_NOT_MATCH;
    if (feature == nullptr) {
        err = PV_ERROR_ACQUIRED_IMAGER_DIRTY;
    } else {
        FingerNode* f = g_test_enrolling_finger;
        if (f != nullptr && f->status != PV_FINGER_STATUS_STORED) {
            PV_ALGO_ERR(__func__, "invalid status=%d, finger_id=%u", static_cast<int>(f->status), f->finger_id);
        } else if (f != nullptr) {
            int32_t s = 0;
            int32_t update = 0;
            fingerFeatureRecognition(&s, feature, f->finger_handle, strategyWord(), &update,
                                     static_cast<int32_t>(study), &g_algo_otp_descriptor);
            if (s > 0) {
                // An untrusted test finger never stands as the identified finger.
                *score = s;
                r.match_score = s;
                r.match_finger_id = f->finger_id;
                r.update_flag = update;
                *group_id = g_finger_list.group_id;
                *finger_id = f->finger_id;
                // The stitch painting is refreshed only for update values of 2 and above; an
                // update of 1 is just recorded.
                if (update > 1) {
                    updateStitchPainting(f->finger_handle);
                }
                if (dumpPerformance()) {
                    setDumpWord(2, static_cast<uint32_t>(s));
                    setDumpWord(12, static_cast<uint32_t>(update));
                    setDumpWord(11, pv_get_time_delta());
                }
                err = PV_SUCCESS;
            }
        }
        // A match has already stored its time in word 11, so the status check keeps this second
        // reading to the unmatched case.
        if (err == PV_ERROR_NOT_MATCH && dumpPerformance()) {
            setDumpWord(11, pv_get_time_delta());
        }
    }
    // The image is used up whether or not it matched, so a new one must be placed in the slot
    // before the next call. The parameter check above returns earlier and leaves it in place.
    freeResultImage(kTestAuthenticating);
    freeFeature(&feature);
    return err == PV_SUCCESS ? err : pv_algo_exit(__func__, err);
}

void pv_algo_cancel_test_authenticate() { freeResultImage(kTestAuthenticating); }

uint32_t pv_algo_test_get_algo_version(uint8_t* algo_version, uint8_t* preprocess_version) {
    if (algo_version == nullptr || preprocess_version == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    FingerTemplate* t = nullptr;
    // getVersion needs a template to ask, so a temporary one is made just for this query.
    newTemp(&t, PV_ALGO_TEMPLATE_SLOTS, g_algo_config.chip_info);
    if (t == nullptr) {
        PV_ALGO_ERR(__func__, "out of memory");
        return pv_algo_exit(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    // The text is obtained through t, so it is copied out before t is deleted.
    copyText(algo_version, getVersion(t), PV_ALGO_VERSION_FIELD);
    deleteTemp(&t);
    return pv_algo_get_preprocess_version(preprocess_version);
}

// Writes the common part first, then the fields of the result slot that belongs to the operation.
// Fields that do not apply are left untouched, not zeroed.
uint32_t pv_algo_dump_algo_debug_info(uint32_t operation, uint8_t* dump) {
    if (dump == nullptr) {
        PV_ALGO_ERR(__func__, "bad params");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    pv_algo_get_preprocess_version(dump + PV_DUMP_PREPROCESS_VERSION_OFFSET);
    // Forces a terminator into the last byte of the version field, whatever the call above wrote
    // there.
    dump[PV_DUMP_PREPROCESS_VERSION_OFFSET + PV_PREPROCESS_VERSION_FIELD - 1] = 0;
    std::memcpy(dump + PV_DUMP_CHIP_ID_OFFSET, g_algo_config.chip_id, 16);
    std::memcpy(dump + PV_DUMP_VENDOR_ID_OFFSET, g_algo_config.vendor_id, 16);
    std::memcpy(dump + PV_DUMP_SENSOR_ID_OFFSET, g_algo_config.sensor_id, 16);
    if (void* block = g_calibration_params) {
        putLe32(dump + PV_DUMP_FRAME_NUM_OFFSET, *calibFrameNum(block));
        copyWords(dump + PV_DUMP_KR_OFFSET, calibKr(block), PV_ALGO_MAX_PIXELS);
        copyWords(dump + PV_DUMP_B_OFFSET, calibBase(block), PV_ALGO_MAX_PIXELS);
        copyWords(dump + PV_DUMP_IMAGE_OFFSET, calibImage(block), PV_ALGO_MAX_PIXELS);
        std::memcpy(dump + PV_DUMP_WORK1_OFFSET, calibWork1(block), PV_ALGO_MAX_PIXELS);
        std::memcpy(dump + PV_DUMP_WORK2_OFFSET, calibWork2(block), PV_ALGO_MAX_PIXELS);
        putLe32(dump + PV_DUMP_SELECTOR_OFFSET, *calibSelector(block));
    }
    const int slot = resultSlot(operation);
    if (slot < 0) {
        // Both cases return success with the common part filled; an operation without a slot is
        // merely logged unless it asked for the common dump.
        if (operation != PV_ALGO_OP_DUMP_COMMON) {
            PV_ALGO_ERR(__func__, "unsupport operation=%s, operation_code=%d", pv_stroperation(operation),
                        static_cast<int>(operation));
        }
        return PV_SUCCESS;
    }
    const pv_algo_result_t& r = g_results[slot];
    putLe32(dump + PV_DUMP_QUALITY_OFFSET, static_cast<uint32_t>(r.img_quality));
    putLe32(dump + PV_DUMP_AREA_OFFSET, static_cast<uint32_t>(r.valid_area));
    // Enrolment slots and authentication slots fill different fields, so a reader of the dump
    // needs the operation to know which ones are meaningful.
    if (slot == kEnrolling || slot == kTestEnrolling) {
        putLe32(dump + PV_DUMP_INCREASE_RATE_OFFSET, r.increase_rate);
        putLe32(dump + PV_DUMP_OVERLAY_OFFSET, r.overlay);
        putLe32(dump + PV_DUMP_ENROLL_FINGER_OFFSET, r.finger_id);
        putLe32(dump + PV_DUMP_DUPLICATE_FINGER_OFFSET, r.duplicate_finger_id);
    } else {
        putLe32(dump + PV_DUMP_MATCH_SCORE_OFFSET, static_cast<uint32_t>(r.match_score));
        putLe32(dump + PV_DUMP_MATCH_FINGER_OFFSET, r.match_finger_id);
        putLe32(dump + PV_DUMP_UPDATE_FLAG_OFFSET, static_cast<uint32_t>(r.update_flag));
    }
    return PV_SUCCESS;
}

// Checks the pointers and leaves the work to SensorBrokenLevelCalc, which receives map and level
// directly. Its status is returned unchanged on success, and a failure passes through
// pv_algo_exit.
uint32_t pv_algo_check_sensor_broken(const uint16_t* image, const uint16_t* check_frame, uint8_t* map,
                                     uint32_t* level) {
    if (image == nullptr || check_frame == nullptr || map == nullptr || level == nullptr) {
        PV_ALGO_ERR(__func__, "bad parameter");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // The level calculation reads the frame as signed 16-bit samples.
    const uint32_t status = SensorBrokenLevelCalc(reinterpret_cast<const int16_t*>(image), check_frame, map, level,
                                                  g_algo_config.chip_info, 0);
    return status == PV_SUCCESS ? status : pv_algo_exit(__func__, status);
}
