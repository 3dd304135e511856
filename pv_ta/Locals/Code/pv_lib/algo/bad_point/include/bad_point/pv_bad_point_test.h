// The factory bad-point test's front: it keeps the test's state between the
// test command and the image interrupts, collects the base frame and the
// test frames, runs the chip series' consistency algorithm on the last one,
// and hands the result and a completion flag back in the interrupt payload.
#pragma once

#include <cstdint>

#include "bad_point/pv_bad_point_types.h"
#include "pv_spi/pv_spi_function.h"

// Reply fields in the image interrupt's payload (byte offsets).
inline constexpr uint32_t PV_BAD_POINT_PAYLOAD_RESULT = 44840;  // 48 bytes: the result record
inline constexpr uint32_t PV_BAD_POINT_PAYLOAD_DONE = 44888;    // 1 once the consistency step has run

struct pv_bad_point_test_info_t {
    uint16_t pixel_count;   // rows x columns of the sensor
    uint16_t* base_frame;   // the kept base frame
    uint16_t** test_frames; // frame-count entries into test_block
    pv_bad_point_params* params;
    pv_bad_point_result* result;
    pv_get_consistency_fn get_consistency;
    const pv_spi_function_t* chip_ops;

    // What the buffers were made for, so that a set-up for another geometry
    // or frame count makes them anew.
    uint16_t* test_block;       // frame count x pixel_count pixels
    uint32_t frame_count;       // entries of test_frames
    uint32_t frame_pixels;      // pixels of base_frame, of each test frame and of result->bad_map
    uint32_t chip_series;       // series of the last set-up: which params layout holds the counts
};

// Null while no test is set up.
extern pv_bad_point_test_info_t* g_bad_point_test_info;

// Sets the test up for the configured chip (g_config, g_sensor), reusing the
// buffers of an earlier set-up of the same sizes; both counts restart at 0.
// PV_ERROR_UNSUPPORT_CHIP (1050) for a chip series above 2, PV_ERROR_BAD_PARAMS
// (1003) for a sensor of no pixels or more than 65535 (or, in series 0, not
// 68 x 118 or 96 x 96), or a frame count of 0 or one whose frames do not fit
// 32-bit sizes, PV_ERROR_OUT_OF_MEMORY (1001);
// every failure destroys the state.
uint32_t pv_bad_point_test_init(const pv_spi_function_t* chip_ops);
// Keeps the first base frame (`length` pixels); later ones are ignored with success.
uint32_t pv_bad_point_test_save_base_frame_data(const uint16_t* frame, uint32_t length);
// Keeps one test frame; once the frame count is in, marks the payload done,
// runs the consistency step, copies the result into the payload and returns
// the step's status.
uint32_t pv_bad_point_test_post_frame_data(const uint16_t* frame, uint32_t length, uint8_t* payload);
// One image interrupt of the test: posts the frame, then destroys the state
// when the test is done or resumes the sensor's sampling otherwise.
// PV_ERROR_OUT_OF_MEMORY (1001), touching nothing, when no test is set up.
uint32_t pv_bad_point_test_on_image_irq(const uint16_t* frame, uint32_t length, uint8_t* payload);
void pv_bad_point_test_destroy();
