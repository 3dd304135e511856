/*
 * Fills the two global records from one geometry lookup, and searches the captured log for an
 * exact, whole-line match.
 */
#include "algo_testing/chip_setup.h"

#include <algorithm>
#include <stdexcept>

#include "fp_ta_standins.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"

namespace algo_testing {

fpgen::ChipGeometry configureChip(int chip_type, uint32_t frame_count) {
    const auto g = fpgen::chip_geometry(chip_type);
    if (!g) throw std::invalid_argument("no such chip type");
    // The lookup has already succeeded here, so an unknown type throws with both records
    // untouched. The defaults go in first because the three assignments below must override them.
    pv_config_init();
    g_config.chip_type = static_cast<uint32_t>(chip_type);
    g_config.chip_series = static_cast<uint32_t>(g->series);
    g_config.frame_count = frame_count;
    g_sensor = {};
    g_sensor.rows = static_cast<uint32_t>(g->rows);
    g_sensor.cols = static_cast<uint32_t>(g->cols);
    g_sensor.pixel_count = static_cast<uint32_t>(g->pixels());
    return *g;
}

bool logged(const std::string& line) {
    const auto& lines = fp_ta_standin::logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace algo_testing
