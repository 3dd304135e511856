// Benchmark of the broken-sensor check on k, which every enrolment and
// authentication image waits for when the check is on: the check after one
// image (two check frames with the broken-check DAC sets; the level from the
// adapter's test stand-in, a constant-time lookup) against the floor of one
// image capture (trigger, read, split) measured in the same run, with the
// check's bus time at the programmed clocks.
#include <cstdio>
#include <cstring>
#include <vector>

#include <l4host/testing.h>

#include "bench_timing.h"
#include "kavro_chip_model.h"
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_algo_fake.h"
#include "pv_broken/pv_broken.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"
#include "sec_time_model.h"
#include "sec_timer/secure_timer.h"
#include "zqtime/time_client.h"
#include "spi/spi_mtk6753.h"
#include "spi_controller_model.h"

int main(int argc, char** argv) {
    const int parsed = parse_brief(argc, argv, "pv_broken_bench",
                                   "Times the broken-sensor check after one image on the kavro k chip model (two\n"
                                   "check frames) against one image capture measured in the same run.\n");
    if (parsed < 0) return parsed == -1 ? 0 : 2;
    const int reps = parsed == 1 ? 3 : 30;
    l4h::testing::TestTask task("fp_ta");
    auto chip = std::make_shared<sim::kavro::KavroChipModel>(KAVRO_ID_K);
    chip->use_scene(7);
    auto spi = sim::spi::SpiControllerModel::install(chip);
    // The poll's sleeps run on the secure timer at the host's clock.
    auto timer = sim::Sec_time_model::install();
    timer->set_mode(sim::Sec_time_model::Mode::Real);
    int rc = 0;
    task.run([&] {
        zq_exact_time = arm_secure_timer_probe(nullptr);
        if (zq_exact_time == nullptr) {
            std::fprintf(stderr, "pv_broken_bench: no secure timer\n");
            rc = 1;
            return;
        }
        zq_exact_time->enable();
        uint32_t length = 0, count = 0;
        kavro_config_tables_reset();
        pv_config_init();
        if (drSpiProbe() != 0 || pv_spi_function_init(&g_spi_function) != PV_SUCCESS ||
            g_spi_function.detect_sensor() != PV_SUCCESS ||
            g_spi_function.chip_init(nullptr, nullptr, nullptr, &length) != PV_SUCCESS ||
            g_spi_function.chip_config_init() != PV_SUCCESS || g_spi_function.start_sensor_broken_check() != PV_SUCCESS ||
            pv_broken_check_init(&g_spi_function) != PV_SUCCESS) {
            std::fprintf(stderr, "pv_broken_bench: the k chip does not come up\n");
            rc = 1;
            return;
        }
        std::vector<uint8_t> record(PV_IMAGE_RECORD_SIZE), payload(179020), raw(22180);
        std::vector<uint16_t> image(g_sensor.pixel_count);
        g_image_data = record.data();
        pv_algo_fake::script().broken_level = 1000;  // over the limit: both check frames
        g_spi_function.set_mode(PV_MODE_FINGER_BASE);
        const double capture = seconds_per_op(reps, [&] {
            pv_kavro_secspi_write_word(0x0054, 0x0110);
            g_spi_function.get_image(raw.data(), &length);
            g_spi_function.post_get_image(image.data(), &count);
            pv_kavro_secspi_write_word(0x0124, 0xFFFF);
        });
        spi->clear_trace();
        const uint64_t bus_before = spi->bus_time_ns();
        uint32_t result = PV_SUCCESS;
        const double check = seconds_per_op(reps, [&] {
            const uint32_t r = pv_broken_check_on_image_irq(image.data(), count, payload.data(), PV_OPERATION_ENROLL);
            if (r != PV_SUCCESS) result = r;
        });
        if (result != PV_SUCCESS) {
            std::fprintf(stderr, "pv_broken_bench: the check failed (%u)\n", static_cast<unsigned>(result));
            rc = 1;
            return;
        }
        std::printf("%-40s %10.1f us  floor %-24s %9.3f us  ratio %8.1f\n", "broken check on k (two check frames)",
                    check * 1e6, "one image capture", capture * 1e6, check / capture);
        std::printf("broken check on k: wall time with the poll's 2 x %u ms sleeps; bus time %.3f ms per check at "
                    "the programmed clocks\n",
                    static_cast<unsigned>(PV_BROKEN_POLL_SLEEP_MS),
                    static_cast<double>(spi->bus_time_ns() - bus_before) / 1e6 / reps);
        pv_broken_check_destroy();
        g_image_data = nullptr;
    });
    return rc;
}
