// Benchmarks of the kavro frame paths, each printed with its ratio to a
// floor measured in the same run: the capture of one frame per variant
// (driver, SPI controller model, chip model rendering, split) against a
// memcpy of its raw bytes; the chip-operation part of one authentication
// cycle with its transactions, bytes and the bus time at the programmed
// clocks; and the split, CRC and descrambling of one frame.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <l4host/testing.h>

#include "fpgen/master.h"
#include "bench_timing.h"
#include "kavro_chip_model.h"
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"
#include "spi/spi_mtk6753.h"
#include "spi_controller_model.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures the frame code for each chip variant in turn and prints the times beside that of a
// plain memory copy of the same size. For every variant a fresh chip model is put behind the SPI
// controller model, the driver is brought up, and then capture, split, CRC and descrambling are
// each repeated and averaged. One variant also goes through a full touch and lift sequence, for
// which the controller's trace and bus clock are read. Driver state lives in globals, so variants
// run strictly one after another and bring-up is repeated for each.
void report(const std::string& name, double t, const std::string& floor_name, double floor) {
    std::printf("%-40s %10.1f us  floor %-24s %9.3f us  ratio %8.1f\n", name.c_str(), t * 1e6, floor_name.c_str(),
                floor * 1e6, t / floor);
}

// The steps build on one another: configuration first, then the function table, which the
// detection and chip initialisation calls are made through. The chain stops at the first failure.
bool bring_up() {
    uint32_t length = 0;
    kavro_config_tables_reset();
    pv_config_init();
    return pv_spi_function_init(&g_spi_function) == PV_SUCCESS && g_spi_function.detect_sensor() == PV_SUCCESS &&
           g_spi_function.chip_init(nullptr, nullptr, nullptr, &length) == PV_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    const int parsed = parse_brief(argc, argv, "kavro_frame_bench",
                        "Times the kavro frame paths against the SPI controller and chip models: the capture\n"
                        "of one frame per variant, the chip operations of one authentication cycle, and the\n"
                        "split, CRC and descrambling of a frame; each with its ratio to a floor measured in\n"
                        "the same run.\n");
    // Help ends with exit code 0 and an unknown argument with 2; a failure in the run itself gives
    // 1.
    if (parsed < 0) return parsed == -1 ? 0 : 2;
    const bool brief = parsed == 1;
    const int reps = brief ? 2 : 20;
    l4h::testing::TestTask task("fp_ta");
    int rc = 0;
    // These buffers serve all variants, so the frame size computed below must not exceed 110904
    // bytes for any of them.
    std::vector<uint8_t> raw(110904), copy(110904);
    std::vector<uint16_t> pixels(9504 * 5);
    for (const auto& v : sim::kavro::kVariants) {
        auto chip = std::make_shared<sim::kavro::KavroChipModel>(v.id);
        chip->use_scene(7);
        auto spi = sim::spi::SpiControllerModel::install(chip);
        task.run([&] {
            // Static because this body runs once per variant, while the controller needs to be
            // probed only the first time.
            static bool probed = false;
            if (!probed && drSpiProbe() != 0) {
                std::fprintf(stderr, "kavro_frame_bench: no SPI controller\n");
                rc = 1;
                return;
            }
            probed = true;
            if (!bring_up()) {
                std::fprintf(stderr, "kavro_frame_bench: %s does not come up\n", v.name);
                rc = 1;
                return;
            }
            g_spi_function.chip_config_init();
            kavro_chip_handle_t& h = g_kavro_chip_handle;
            // Two pixels take three bytes, and four more bytes follow the pixel data: 1000 pixels
            // would give 1504. The division comes last so that the product is not rounded early.
            // Later calls use n - 4 to leave those four bytes out.
            const uint32_t n = g_sensor.cols * h.image_lines * 3 / 2 + 4;
            // The copy is short, so it gets 100 times the repetitions. The empty asm statement
            // tells the compiler that memory is used, which keeps the copy from being dropped.
            const double floor = seconds_per_op(reps * 100, [&] {
                std::memcpy(copy.data(), raw.data(), n);
                asm volatile("" ::: "memory");
            });
            kavro_set_image_mode();
            uint32_t length = 0, count = 0;
            // One capture includes the register writes before and after it and the conversion to
            // pixels, so the figure covers more than the bus transfer.
            const double capture = seconds_per_op(reps, [&] {
                pv_kavro_secspi_write_word(0x0054, 0x0110);
                g_spi_function.get_image(raw.data(), &length);
                g_spi_function.post_get_image(pixels.data(), &count);
                pv_kavro_secspi_write_word(0x0124, 0xFFFF);
            });
            report(std::string("capture of one ") + v.name + " frame (" + std::to_string(n) + " bytes)", capture,
                   "memcpy of its raw bytes", floor);
            // Works on the bytes that the last capture left in raw, so it must come after it.
            const double split = seconds_per_op(reps * 10, [&] {
                h.raw_data_split(pixels.data(), raw.data(), n - 4, g_sensor.cols, 0, 1, 0);
            });
            const double crc = seconds_per_op(reps * 10, [&] { kavro_crc32_check(raw.data(), n - 4); });
            // Zero-filled words stand in for a frame and are descrambled in place, so each
            // repetition works on the output of the one before.
            std::vector<uint16_t> words((n - 4) / 2);
            const double descramble = seconds_per_op(reps * 10, [&] {
                pv_prbs_decrypt(0x12345678, words.data(), words.data(), static_cast<uint32_t>(words.size()));
            });
            report(std::string("  split of a ") + v.name + " frame", split, "memcpy of its raw bytes", floor);
            report(std::string("  CRC of a ") + v.name + " frame", crc, "memcpy of its raw bytes", floor);
            report(std::string("  descrambling of a ") + v.name + " frame", descramble, "memcpy of its raw bytes",
                   floor);

            // Leaves only this task body; rc is still 0, so the loop goes on with the next
            // variant.
            if (v.id != KAVRO_ID_K) return;
            // The chip operations of one authentication cycle on k.
            const fpgen::MasterPrint master = fpgen::make_master(3);
            // The finger image is rendered before the clock starts, which keeps its cost out of
            // the cycle time.
            const fpgen::Impression imp = fpgen::render_impression(master, static_cast<int>(g_sensor.rows),
                                                                   static_cast<int>(g_sensor.cols), {});
            // Going idle first gives the cycle a fixed starting point. The trace is cleared and
            // the bus time noted after that, so this step is not counted.
            g_spi_function.set_mode(PV_MODE_IDLE);
            spi->clear_trace();
            const uint64_t bus_before = spi->bus_time_ns();
            uint32_t type = 0;
            const auto start = Clock::now();
            g_spi_function.set_mode(PV_MODE_IMAGE);
            chip->touch(imp);
            // The type must be read before it can be cleared, and the mode is switched only
            // afterwards; the same order is kept at each stage of the cycle.
            g_spi_function.get_irq_type(&type);
            g_spi_function.clear_irq(type);
            g_spi_function.switch_mode();
            // The image figure starts here and therefore includes the interrupt query before
            // get_image, but not the conversion after it.
            const uint64_t bus_image = spi->bus_time_ns();
            g_spi_function.get_irq_type(&type);
            g_spi_function.get_image(raw.data(), &length);
            const uint64_t image_ns = spi->bus_time_ns() - bus_image;
            g_spi_function.post_get_image(pixels.data(), &count);
            g_spi_function.data_sample_suspend();
            g_spi_function.clear_irq(type);
            g_spi_function.switch_mode();
            chip->lift();
            g_spi_function.get_irq_type(&type);
            g_spi_function.clear_irq(type);
            g_spi_function.switch_mode();
            // Taken before the trace is copied and summed, so that work does not count as cycle
            // time.
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const auto trace = spi->trace();
            size_t bytes = 0;
            for (const auto& t : trace) bytes += t.length;
            std::printf("authentication cycle on k: %zu transactions, %zu bytes, wall %.1f us, bus time %.3f ms "
                        "(image read %.3f ms at speed %u)\n",
                        trace.size(), bytes, wall * 1e6, static_cast<double>(spi->bus_time_ns() - bus_before) / 1e6,
                        static_cast<double>(image_ns) / 1e6, static_cast<unsigned>(h.image_speed));
        });
        // A failure inside the task body can only be passed out through rc. The first variant that
        // fails ends the run.
        if (rc != 0) return rc;
    }
    return rc;
}
