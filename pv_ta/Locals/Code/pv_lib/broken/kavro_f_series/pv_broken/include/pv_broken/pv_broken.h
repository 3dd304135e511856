// The broken-sensor check: after an image of enrolment or authentication,
// one or two check frames taken with the broken-check DAC sets are compared
// with the image by the algorithm's broken-level measure; a level above the
// configured limit marks the sensor broken in the interrupt payload.
#pragma once

#include <cstdint>

#include "pv_spi/pv_spi_function.h"

// The work area of the broken-level measure (a byte map of the pixels
// already accounted for).
inline constexpr uint32_t PV_BROKEN_WORK_AREA_SIZE = 14788;
inline constexpr uint32_t PV_BROKEN_POLL_ATTEMPTS = 10;
inline constexpr uint32_t PV_BROKEN_POLL_SLEEP_MS = 5;

// Interrupt payload bytes set to 1 when the sensor was found broken.
inline constexpr uint32_t PV_PAYLOAD_BROKEN_IN_ENROLL = 44993;
inline constexpr uint32_t PV_PAYLOAD_BROKEN_IN_AUTHENTICATE = 44994;

// Where the check frames go in the image record: raw bytes, pixels, the
// raw length and pixel count (shared by both frames), the frame number.
inline constexpr uint32_t PV_IMAGE_RECORD_SIZE = 491120;
inline constexpr uint32_t PV_IMAGE_RECORD_RAW_LENGTH = 22180;
inline constexpr uint32_t PV_IMAGE_RECORD_PIXEL_COUNT = 51752;
inline constexpr uint32_t PV_BROKEN_RAW_1 = 51756;
inline constexpr uint32_t PV_BROKEN_RAW_2 = 73936;
inline constexpr uint32_t PV_BROKEN_PIXELS_1 = 96116;
inline constexpr uint32_t PV_BROKEN_PIXELS_2 = 125684;
inline constexpr uint32_t PV_BROKEN_FRAME_NUMBER = 155252;

// The application's image record (PV_IMAGE_RECORD_SIZE bytes); null until
// the application's entry point allocates it.
extern uint8_t* g_image_data;

extern pv_spi_function_t* g_broken_check_spi_function;
extern uint8_t* g_broken_check;

// Allocates the work area when absent, clears it and keeps the table.
uint32_t pv_broken_check_init(pv_spi_function_t* table);
// Frees the work area (the table stays).
uint32_t pv_broken_check_destroy();
uint32_t pv_broken_check_on_up_irq();
// The check after an image of `operation` (0 enrol; 1, 2, 4 authenticate).
// The image's pixels are measured against each check frame; `payload` is
// the interrupt payload whose broken flags are set. A poll that sees no
// frame within its attempts gives PV_ERROR_SENSOR_BROKEN_CHECK_NEXT_FRAME
// and no verdict.
uint32_t pv_broken_check_on_image_irq(const uint16_t* pixels, uint32_t count, uint8_t* payload, uint32_t operation);
// Waits for one check frame and fetches it into raw / pixels.
uint32_t pv_broken_polling_image(uint8_t* raw, uint32_t* raw_length, uint16_t* pixels, uint32_t* pixel_count);
