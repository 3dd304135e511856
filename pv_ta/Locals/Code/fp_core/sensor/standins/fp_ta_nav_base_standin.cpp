// Stand-in navigation base for host programs that do not link the
// navigation library (which has the real pv_nav_get_base): it hands out the
// frame held by fp_ta_standin::setNavBase.
#include "fp_ta_standins.h"

uint32_t pv_nav_get_base(uint16_t** frame, uint32_t* pixel_count) {
    if (frame == nullptr || pixel_count == nullptr) return PV_ERROR_BAD_PARAMS;
    const uint32_t err = fp_ta_standin::heldNavBase(frame, pixel_count);
    if (err != 0) {
        pv_corlith_log("[PV_TA][E][pv_nav][%s] exit. err=%s, errno=%d", "pv_nav_get_base", pv_strerror(err),
                       static_cast<int>(err));
        pv_corlith_log("\n");
    }
    return err;
}
