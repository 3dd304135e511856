/*
 * Brings the adapter up in a fixed order, init, calibration, active group, then enrols a finger by
 * handing it the same flat frame for every sample. Neither function keeps state of its own, so
 * start() has to run before enroll_finger().
 */
#include "adapter_setup.h"

#include <vector>

#include "pv_algo.h"
#include "pv_algo_records.h"

namespace adapter_setup {

namespace {
// 112 x 132 = 14784, so it has to agree with the chip_info set in start().
constexpr uint32_t kPixels = 14784;
}

uint32_t start(uint32_t group, uint32_t samples_per_finger) {
    pv_algo_config_t c{};
    c.chip_info = 0x421C0015;  // 112 x 132
    c.chip_series = 1;
    c.max_fingers = 32;
    c.max_fingers_per_user = 5;
    c.enrolling_min_templates = samples_per_finger;
    c.valid_image_quality_threshold = 25;
    c.valid_image_area_threshold = 65;
    std::vector<uint8_t> bytes(PV_ALGO_CONFIG_SIZE);
    pv_algo_config_pack(&c, bytes.data());
    std::vector<uint16_t> base(kPixels, 3000);
    uint32_t err = pv_algo_init(bytes.data());
    if (err == 0)
        err = pv_algo_calibration(base.data(), kPixels);
    if (err == 0)
        err = pv_algo_set_active_group(group);
    return err;
}

uint32_t enroll_finger(uint32_t group, uint32_t samples_per_finger) {
    std::vector<uint16_t> frame(kPixels, 3000);
    if (pv_algo_pre_enroll(group) != 0)
        return 0;
    uint32_t id = 0;
    // The remaining count is not looked at: samples_per_finger alone ends the loop, so pass the
    // number given to start().
    for (uint32_t i = 0; i < samples_per_finger; ++i) {
        int32_t quality = 0, area = 0;
        uint32_t g = 0, duplicate = 0;
        uint16_t remaining = 0;
        if (pv_algo_get_acquired_info(frame.data(), kPixels, PV_ALGO_OP_ENROLL, &quality, &area) != 0 ||
            pv_algo_enroll(&g, &id, &remaining, &duplicate) != 0)
            return 0;
    }
    return id;
}

}  // namespace adapter_setup
