// The factory pixel-open test: two frames taken before and after a change of
// the sensor's DAC, and the number of pixels that did not follow it.
#pragma once

#include <cstdint>

// Where the interrupt processing hands the count back in its payload.
inline constexpr uint32_t PV_PIXEL_TEST_PAYLOAD_BAD = 76;  // u32

// Keep the first / second frame; `count` must be the sensor's rows x columns
// (PV_ERROR_BAD_PARAMS otherwise); a copy made for another size is made
// anew. PV_ERROR_OUT_OF_MEMORY when the copy cannot be had.
uint32_t pv_pixel_test_step1(const uint16_t* frame, uint32_t count);
uint32_t pv_pixel_test_step2(const uint16_t* frame, uint32_t count);
// Writes the number of bad pixels by the rule of the configured chip series;
// PV_ERROR_UNSUPPORT_CHIP for a series above 2, PV_ERROR_BAD_PARAMS (bad
// untouched) before both frames are kept for the present sensor size, or
// for a null `bad`.
uint32_t pv_pixel_test(uint32_t* bad);
// Frees both frame copies.
void pv_pixel_test_cancel();

// The two rules: qarnel (every pixel, the mean difference +/- 400) and kavro
// (the inner pixels, a mean difference of 1100-2100 and 320 per pixel).
uint32_t pv_qarnel_m_pixel_test(uint32_t* bad);
uint32_t pv_kavro_pixel_test(uint32_t* bad);

// The kept frames (null until their step has run).
extern uint16_t* g_positive;
extern uint16_t* g_negative;
