// The consistency functions of the two chip series, as the bad-point test's
// front selects and calls them.
#pragma once

#include <cstdint>

#include "bad_point/pv_bad_point_types.h"

// Store the series' consistency function into the slot; PV_ERROR_BAD_PARAMS
// (1003) for a null slot.
uint32_t pv_kavro_bad_point_test_api_init(pv_get_consistency_fn* slot);
uint32_t pv_qarnel_m_bad_point_test_api_init(pv_get_consistency_fn* slot);

// Kavro: clears the counters and runs Pixel_GetConsistency.
uint32_t pv_kavro_get_consisitency(pv_bad_point_params* params, pv_bad_point_result* result);
// Qarnel: runs PixelTest.
uint32_t pv_qarnel_m_get_consisitency(pv_bad_point_params* params, pv_bad_point_result* result);
