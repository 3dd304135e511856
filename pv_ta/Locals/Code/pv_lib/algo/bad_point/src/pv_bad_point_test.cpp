// The bad-point test's state between the test command and the image
// interrupts, the frame store and the hand-over of the result.
#include "bad_point/pv_bad_point_test.h"

#include <cstring>

#include "bad_point/pv_bad_point_test_common.h"
#include "bad_point/qarnel_flat.h"
#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"

// Holds the single state of a running bad-point test and moves it from setup to result. Init
// checks the sensor and chip settings, fits the buffers and stores the series' algorithm in
// get_consistency. One base frame is saved, then each image interrupt posts a test frame and
// resumes the sensor until the configured number is reached. The last frame runs the algorithm,
// copies the record into the payload and ends with the state being destroyed. The frame counts
// live in the parameter record, where the algorithm reads them.
pv_bad_point_test_info_t* g_bad_point_test_info = nullptr;

namespace {

constexpr uint32_t kQarnelSeries = 0;
constexpr uint32_t kMaxSeries = 2;
constexpr uint32_t kSquareSensorRows = 96;
constexpr uint32_t kMaxPixels = 0xFFFF;  // pixel_count is 16 bits

// chip_code of the kavro consistency by chip type 7-17; other types leave it.
constexpr int kFirstCodedChip = 7;
// The index is the chip type minus 7: type 8 takes entry 1, code 0, and type 17 takes entry 10,
// code 6. Codes 0, 2 and 6, here types 8 and 15 to 17, are the ones KavroRun::regionOnly()
// selects.
constexpr int32_t kChipCodes[] = {4, 0, 1, 7, 3, 5, 8, 9, 2, 2, 6};

uint32_t logExit(const char* function, uint32_t status) {
    pv_corlith_log("[PV_TA][E][pv_bad_point_test][%s] exit. err=%s, errno=%d", function, pv_strerror(status),
                   static_cast<int>(status));
    return status;
}

void logFail(const char* function, uint32_t status) {
    pv_corlith_log("[PV_TA][E][pv_bad_point_test][%s], FAIL, err=%s, errno=%d", function, pv_strerror(status),
                   static_cast<int>(status));
}

template <class T>
T* allocate(uint64_t count) {
    // The size is worked out in 64 bits and refused above 32 bits, because the allocator takes a
    // 32-bit size and the cast would otherwise cut it to a smaller buffer.
    const uint64_t bytes = count * sizeof(T);
    if (count == 0 || bytes > 0xFFFFFFFFull) return nullptr;
    return static_cast<T*>(pv_malloc_with_default_value(static_cast<uint32_t>(bytes), 0));
}

template <class T>
void release(T*& p) {
    // Clearing the pointer matters: fitBuffers and init take null as the sign that a buffer has to
    // be allocated again.
    pv_free(p);
    p = nullptr;
}

// Where the series' parameter record keeps the two counts.
uint32_t& baseCount(pv_bad_point_test_info_t* s) {
    // Returned by reference, so that an increment by the caller lands in the record handed to the
    // algorithm.
    return s->chip_series == kQarnelSeries ? s->params->qarnel.base_count : s->params->kavro.base_count;
}
uint32_t& testCount(pv_bad_point_test_info_t* s) {
    return s->chip_series == kQarnelSeries ? s->params->qarnel.test_count : s->params->kavro.test_count;
}

// Makes the buffers of the state fit `pixels` per frame and `frames` test frames.
bool fitBuffers(pv_bad_point_test_info_t* s, uint32_t pixels, uint32_t frames) {
    // Buffers of an unchanged size are reused from the previous test. The test block depends on
    // both sizes and goes when either changes; the pointer table depends on the frame count alone.
    // On false some buffers may already exist, and the caller has to destroy the state.
    if (s->params == nullptr) s->params = allocate<pv_bad_point_params>(1);
    if (s->result == nullptr) s->result = allocate<pv_bad_point_result>(1);
    if (s->params == nullptr || s->result == nullptr) return false;
    if (s->frame_pixels != pixels) {
        release(s->base_frame);
        release(s->test_block);
        release(s->result->bad_map);
    }
    if (s->frame_count != frames) {
        release(s->test_frames);
        release(s->test_block);
    }
    s->frame_pixels = pixels;
    s->frame_count = frames;
    if (s->base_frame == nullptr) s->base_frame = allocate<uint16_t>(pixels);
    if (s->test_frames == nullptr) s->test_frames = allocate<uint16_t*>(frames);
    if (s->test_block == nullptr) s->test_block = allocate<uint16_t>(uint64_t{frames} * pixels);
    if (s->base_frame == nullptr || s->test_frames == nullptr || s->test_block == nullptr) return false;
    // The table is refilled on every call, since the block or the table may be new. With 9216
    // pixels per frame, frame 2 starts at element 18432.
    for (uint32_t i = 0; i < frames; ++i) s->test_frames[i] = s->test_block + uint64_t{i} * pixels;
    return true;
}

}  // namespace

uint32_t pv_bad_point_test_init(const pv_spi_function_t* chip_ops) {
    const uint32_t rows = g_sensor.rows, cols = g_sensor.cols, frames = g_config.frame_count;
    const uint32_t series = g_config.chip_series;
    const uint64_t pixels = uint64_t{rows} * cols;
    uint32_t refusal = PV_SUCCESS;
    if (series > kMaxSeries) {
        refusal = PV_ERROR_UNSUPPORT_CHIP;  // no consistency algorithm for it
    } else if (pixels == 0 || pixels > kMaxPixels || frames == 0 || uint64_t{frames} * pixels * 2 > 0xFFFFFFFFull) {
        refusal = PV_ERROR_BAD_PARAMS;
    } else if (series == kQarnelSeries) {
        // The qarnel measurement reads the frames of its two sensors' sizes.
        const int square = rows == kSquareSensorRows ? 1 : 0;
        if (rows != static_cast<uint32_t>(QARNEL_ROWS[square]) || cols != static_cast<uint32_t>(QARNEL_COLS[square]))
            refusal = PV_ERROR_BAD_PARAMS;
    }
    // A refusal also drops the state of an earlier test, so frames arriving afterwards find no
    // state and are rejected.
    if (refusal != PV_SUCCESS) {
        logFail(__func__, refusal);
        pv_bad_point_test_destroy();
        return refusal;
    }

    if (g_bad_point_test_info == nullptr) g_bad_point_test_info = allocate<pv_bad_point_test_info_t>(1);
    pv_bad_point_test_info_t* s = g_bad_point_test_info;
    if (s == nullptr || !fitBuffers(s, static_cast<uint32_t>(pixels), frames)) {
        logFail(__func__, PV_SUCCESS);  // the allocation's null result
        logFail(__func__, PV_ERROR_OUT_OF_MEMORY);
        pv_bad_point_test_destroy();
        return PV_ERROR_OUT_OF_MEMORY;
    }
    s->pixel_count = static_cast<uint16_t>(pixels);
    s->chip_ops = chip_ops;
    // A record last filled for the other series starts cleared.
    if ((s->chip_series == kQarnelSeries) != (series == kQarnelSeries)) std::memset(s->params, 0, sizeof(*s->params));
    s->chip_series = series;

    uint32_t status;
    if (series == kQarnelSeries) {
        pv_qarnel_consistency_params& q = s->params->qarnel;
        // The algorithm expects an array of frame pointers; the address of this one field serves
        // as an array of length 1. It also stays valid if the base frame is allocated again later.
        q.base_frames = &s->base_frame;
        q.test_frames = s->test_frames;
        q.base_count = q.test_count = 0;
        q.square_sensor = rows == kSquareSensorRows ? 1 : 0;
        status = pv_qarnel_m_bad_point_test_api_init(&s->get_consistency);
    } else {
        pv_kavro_consistency_params& k = s->params->kavro;
        k.rows = static_cast<int32_t>(rows);
        k.cols = static_cast<int32_t>(cols);
        const auto type = static_cast<int64_t>(g_config.chip_type) - kFirstCodedChip;
        if (type >= 0 && type < static_cast<int64_t>(sizeof(kChipCodes) / sizeof(kChipCodes[0]))) k.chip_code = kChipCodes[type];
        k.base_frames = &s->base_frame;
        k.test_frames = s->test_frames;
        k.base_count = k.test_count = 0;
        if (s->result->bad_map == nullptr) {
            // Allocated here and not in fitBuffers, because only the kavro branch needs the map.
            // fitBuffers releases it when the frame size changes.
            s->result->bad_map = allocate<uint8_t>(pixels * 2);
            if (s->result->bad_map == nullptr) {
                logFail(__func__, PV_SUCCESS);
                logFail(__func__, PV_ERROR_OUT_OF_MEMORY);
                pv_bad_point_test_destroy();
                return PV_ERROR_OUT_OF_MEMORY;
            }
        }
        status = pv_kavro_bad_point_test_api_init(&s->get_consistency);
    }
    if (status != PV_SUCCESS) {
        logFail(__func__, status);
        pv_bad_point_test_destroy();
    }
    return status;
}

uint32_t pv_bad_point_test_save_base_frame_data(const uint16_t* frame, uint32_t length) {
    pv_bad_point_test_info_t* s = g_bad_point_test_info;
    // The length is counted in pixels, not bytes. A longer frame is accepted and its tail ignored.
    if (frame == nullptr || s == nullptr || s->pixel_count > length) {
        pv_corlith_log("[PV_TA][E][pv_bad_point_test][%s] invalid parameters", __func__);
        return logExit(__func__, PV_ERROR_BAD_PARAMS);
    }
    uint32_t& kept = baseCount(s);
    if (kept != 0) return PV_SUCCESS;  // only the first base frame counts
    if (s->base_frame == nullptr) {
        s->base_frame = allocate<uint16_t>(s->frame_pixels);
        if (s->base_frame == nullptr) {
            logFail(__func__, PV_ERROR_OUT_OF_MEMORY);
            return logExit(__func__, PV_ERROR_OUT_OF_MEMORY);
        }
    }
    std::memcpy(s->base_frame, frame, size_t{s->pixel_count} * 2);
    kept = 1;
    return PV_SUCCESS;
}

uint32_t pv_bad_point_test_post_frame_data(const uint16_t* frame, uint32_t length, uint8_t* payload) {
    pv_bad_point_test_info_t* s = g_bad_point_test_info;
    if (frame == nullptr || payload == nullptr || s == nullptr || s->pixel_count > length) {
        pv_corlith_log("[PV_TA][E][pv_bad_point_test][%s], err=%s, errno=%d", __func__, pv_strerror(PV_ERROR_BAD_PARAMS),
                       static_cast<int>(PV_ERROR_BAD_PARAMS));
        return logExit(__func__, PV_ERROR_BAD_PARAMS);
    }
    uint32_t& kept = testCount(s);
    if (kept < s->frame_count) {
        std::memcpy(s->test_frames[kept], frame, size_t{s->pixel_count} * 2);
        // With three frames configured, the first two calls return here with the payload
        // untouched; the third fills slot 2, raises the count to 3 and goes on to the measurement.
        if (++kept < s->frame_count) return PV_SUCCESS;
    }
    // Set before the algorithm runs, so a failed measurement ends the test as well. The record is
    // then copied out whatever the status, and the caller has to look at the returned status.
    payload[PV_BAD_POINT_PAYLOAD_DONE] = 1;
    const uint32_t status = s->get_consistency(s->params, s->result);
    // The record's bad_map word is 0: the map's address stays in the secure world.
    std::memcpy(payload + PV_BAD_POINT_PAYLOAD_RESULT, s->result->record, PV_BAD_POINT_RESULT_SIZE);
    if (status != PV_SUCCESS) {
        pv_corlith_log("[PV_TA][E][pv_bad_point_test][%s] get_consistency err=%s, errno=%d", __func__, pv_strerror(status),
                       static_cast<int>(status));
        logExit(__func__, status);
    }
    return status;
}

uint32_t pv_bad_point_test_on_image_irq(const uint16_t* frame, uint32_t length, uint8_t* payload) {
    pv_bad_point_test_info_t* s = g_bad_point_test_info;
    if (s == nullptr) {
        pv_corlith_log("[PV_TA][E][pv_bad_point_test][%s]bad point module not succesfully initialized.", __func__);
        return PV_ERROR_OUT_OF_MEMORY;
    }
    const uint32_t status = pv_bad_point_test_post_frame_data(frame, length, payload);
    if (status != PV_SUCCESS) pv_corlith_log("[PV_TA][E][pv_bad_point_test][%s] failed to post frame", __func__);
    // The flag is only ever set by the post call, so the payload has to arrive with it at 0. After
    // the destroy, s points to freed memory and must not be used below. A rejected frame leaves
    // the flag at 0, and the sensor is resumed for another one.
    if (payload != nullptr && payload[PV_BAD_POINT_PAYLOAD_DONE] != 0) {
        pv_bad_point_test_destroy();
    } else if (s->chip_ops != nullptr && s->chip_ops->data_sample_resume != nullptr) {
        s->chip_ops->data_sample_resume();  // the sensor delivers the next frame
    }
    if (status != PV_SUCCESS) logExit(__func__, status);
    return status;
}

void pv_bad_point_test_destroy() {
    pv_bad_point_test_info_t* s = g_bad_point_test_info;
    if (s == nullptr) return;
    release(s->params);
    // The map hangs off the result, so it has to go first. The entries of test_frames point into
    // test_block and are not freed one by one.
    if (s->result != nullptr) release(s->result->bad_map);
    release(s->result);
    release(s->base_frame);
    release(s->test_block);
    release(s->test_frames);
    pv_free(s);
    g_bad_point_test_info = nullptr;
}
