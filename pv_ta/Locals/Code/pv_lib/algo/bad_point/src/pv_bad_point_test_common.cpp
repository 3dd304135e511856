// Selection and logging around the two series' consistency algorithms.
#include "bad_point/pv_bad_point_test_common.h"

#include <initializer_list>

#include "bad_point/kavro_flat.h"
#include "bad_point/qarnel_flat.h"
#include "fp_core/fp_ta_services.h"

namespace {

// Puts both series' algorithms behind one function type, so that the test state can call either
// through a single slot. The init functions store the matching wrapper in the caller's slot. A
// wrapper checks its pointers, passes its own part of the parameter record to the measurement,
// logs a failure and returns the status unchanged.
uint32_t logExit(const char* function, uint32_t status) {
    pv_corlith_log("[PV_TA][E][pv_bad_point_test_common][%s] exit. err=%s, errno=%d", function, pv_strerror(status),
                   static_cast<int>(status));
    return status;
}

uint32_t badParameter(const char* function) {
    pv_corlith_log("[PV_TA][E][pv_bad_point_test_common][%s] bad parameter", function);
    return logExit(function, PV_ERROR_BAD_PARAMS);
}

}  // namespace

uint32_t pv_kavro_bad_point_test_api_init(pv_get_consistency_fn* slot) {
    if (slot == nullptr) return badParameter(__func__);
    *slot = pv_kavro_get_consisitency;
    return PV_SUCCESS;
}

uint32_t pv_qarnel_m_bad_point_test_api_init(pv_get_consistency_fn* slot) {
    if (slot == nullptr) return badParameter(__func__);
    *slot = pv_qarnel_m_get_consisitency;
    return PV_SUCCESS;
}

uint32_t pv_kavro_get_consisitency(pv_bad_point_params* params, pv_bad_point_result* result) {
    if (params == nullptr || result == nullptr) return badParameter(__func__);
    // The test copies the record to its payload even after a failure, so these counts and the
    // energy must not still hold the values of an earlier run.
    for (uint32_t off : {BP_KAVRO_BAD_COUNT, BP_KAVRO_MAX_CLUSTER, BP_KAVRO_MAX_STRONG_CLUSTER}) bp_put_u16(result->record, off, 0);
    bp_put_u32(result->record, BP_KAVRO_GRADIENT_ENERGY, 0);
    const uint32_t status = Pixel_GetConsistency(&params->kavro, result);
    if (status != PV_SUCCESS) {
        pv_corlith_log("[PV_TA][E][pv_bad_point_test_common][%s] get consistency fail, err=%d", __func__, static_cast<int>(status));
        logExit(__func__, status);
    }
    return status;
}

uint32_t pv_qarnel_m_get_consisitency(pv_bad_point_params* params, pv_bad_point_result* result) {
    if (params == nullptr || result == nullptr) return badParameter(__func__);
    // Only the qarnel part of the parameters is passed on; PixelTest itself checks the frame
    // pointers and counts inside it.
    const uint32_t status = PixelTest(&params->qarnel, result);
    if (status != PV_SUCCESS) {
        pv_corlith_log("[PV_TA][E][pv_bad_point_test_common][%s] function call return error ", __func__);
        logExit(__func__, status);
    }
    return status;
}
