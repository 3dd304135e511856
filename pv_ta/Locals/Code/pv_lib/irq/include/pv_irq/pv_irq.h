// Interrupt processing: the normal world answers each sensor interrupt with
// the IRQ command, and pv_irq reads the interrupt type from the chip, fetches
// the image or navigation frames when the type carries data, and hands the
// event to the handler of the current operation. The sequence is resumable:
// its step lives in the payload, so a normal world that wants to pace the
// read (configuration word 40 = 0) calls the command again to go on.
#pragma once

#include <cstdint>

// Bytes of the IRQ command's payload (from the payload start, head included).
inline constexpr uint32_t PV_IRQ_PAYLOAD_SIZE = 179004;

// Payload fields of the interrupt path.
inline constexpr uint32_t PV_IRQ_TYPE = 56;              // u32 interrupt type
inline constexpr uint32_t PV_IRQ_OPERATION = 60;         // u32 operation at entry
inline constexpr uint32_t PV_IRQ_MODE = 64;              // u32 mode at entry
inline constexpr uint32_t PV_IRQ_UP_WITHOUT_IMAGE = 68;  // u8 finger-up without an image
inline constexpr uint32_t PV_IRQ_PIXEL_OPEN_RESULT = 76; // u32 pixel-open verdict
inline constexpr uint32_t PV_IRQ_PIXEL_OPEN_IMAGES = 80; // u32 image count
inline constexpr uint32_t PV_IRQ_NAV_CODE = 84;          // u32 navigation code
inline constexpr uint32_t PV_IRQ_NAV_FINGER_UP = 88;     // u8 navigation finger-up from the chip
inline constexpr uint32_t PV_IRQ_PERFORMANCE = 92;       // performance test record
inline constexpr uint32_t PV_IRQ_PERFORMANCE_DELTA = 116;
inline constexpr uint32_t PV_IRQ_SPI_MODE_START = 168;   // u32 timings around get_mode
inline constexpr uint32_t PV_IRQ_SPI_MODE_END = 172;
inline constexpr uint32_t PV_IRQ_SPI_IMAGE_TIME = 304;
inline constexpr uint32_t PV_IRQ_SPI_FIRST_WORD = 308;
inline constexpr uint32_t PV_IRQ_FRR_FAR_RECORD = 312;
inline constexpr uint32_t PV_IRQ_FRR_FAR_IMAGE = 388;
inline constexpr uint32_t PV_IRQ_BAD_POINT_DONE = 44888;
inline constexpr uint32_t PV_IRQ_SENSOR_VALID = 45112;
inline constexpr uint32_t PV_IRQ_RAW_DATA_RECORD = 45116;
inline constexpr uint32_t PV_IRQ_RAW_DATA_IMAGE = 45172;
inline constexpr uint32_t PV_IRQ_NOISE_RECORD = 89536;
inline constexpr uint32_t PV_IRQ_NOISE_DONE = 89592;
inline constexpr uint32_t PV_IRQ_NOISE_IMAGE = 148744;
// The adapter's enrol or match result: finger id, group id, remaining
// samples, then the duplicate finger (enrolment) or quality and score.
inline constexpr uint32_t PV_IRQ_RESULT_FINGER = 178312;
inline constexpr uint32_t PV_IRQ_RESULT_GROUP = 178316;
inline constexpr uint32_t PV_IRQ_RESULT_REMAINING = 178320;
inline constexpr uint32_t PV_IRQ_RESULT_WORD_3 = 178324;
inline constexpr uint32_t PV_IRQ_RESULT_WORD_4 = 178328;
inline constexpr uint32_t PV_IRQ_TIMINGS = 178332;       // 76 bytes, performance words
inline constexpr uint32_t PV_IRQ_TIMINGS_SIZE = 76;
inline constexpr uint32_t PV_IRQ_AUTH_TOKEN = 178408;    // 69-byte hardware auth token
inline constexpr uint32_t PV_IRQ_FIDO_LENGTH = 178480;   // u32 token length, token after it
inline constexpr uint32_t PV_IRQ_FIDO_TOKEN = 178484;
inline constexpr uint32_t PV_IRQ_DONE = 178996;          // u32 done flag (or the read speed)
inline constexpr uint32_t PV_IRQ_STEP = 179000;          // u32 step 0-7

// The authenticator type a match is labelled with (big-endian in the token).
inline constexpr uint32_t PV_HW_AUTH_FINGERPRINT = 2;

// Interrupt bits whose clearing is skipped (set by the "ignore" test command).
extern uint32_t g_ignore_irq_mask;
// Images since the last finger-down.
extern uint32_t g_image_count;
// Failed matches in the current touch.
extern uint32_t g_authenticate_fail_count;
// Whether the next match may update the finger's template.
extern uint32_t g_study_enable_flag;
// Frame index of the data-noise test.
extern uint32_t g_frame_num;

// One interrupt (payload of PV_IRQ_PAYLOAD_SIZE bytes, checked by the
// dispatcher): 1003 for a null payload; step 0 or above 7 returns 0 with
// nothing done; a chip failure while fetching ends the interrupt (step 0,
// done flag 1); otherwise the handler's result.
uint32_t pv_irq(uint8_t* payload);
// The enrol handler (operations 0 and 33).
uint32_t irq_enroll(uint8_t* payload);
// The authenticate handler (operations 1, 2, 4 and 34); *switch_mode_flag is
// cleared when the sensor must stay in its mode for a retry. 1003 for a null flag.
uint32_t irq_authenticate(uint8_t* payload, uint32_t* switch_mode_flag);
// After a chip reset interrupt: ends a pending finger down/up pairing when
// any pairing word is set, then re-applies the current mode.
uint32_t pv_irq_common_reset();
// Back to the start-up state (no ignore mask, no counts).
void pv_irq_reset();
