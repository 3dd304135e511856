// Benchmarks of the kavro link from the link call down to the chip model,
// each printed with its ratio to a floor measured in the same run (a memcpy
// of the same bytes, or one bus transaction), beside its transaction and
// byte counts.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <l4host/testing.h>

#include "bench_timing.h"
#include "kavro_chip_model.h"
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "spi/spi_mtk6753.h"
#include "spi_controller_model.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both times are seconds per operation, scaled by 1e6 only for printing, so the ratio is
// unit-free. The floor must be above zero, and the transaction and byte counts must already be
// divided down to one operation.
void report(const char* name, double t, const char* floor_name, double floor, size_t transactions, size_t bytes) {
    std::printf("%-34s %10.1f us  floor %-22s %9.3f us  ratio %8.1f  transactions %zu  bytes %zu\n", name, t * 1e6,
                floor_name, floor * 1e6, t / floor, transactions, bytes);
}

// An empty trace gives 0.
size_t bus_bytes(const std::vector<sim::spi::Transfer>& t) {
    size_t n = 0;
    for (const auto& x : t) n += x.length;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int parsed = parse_brief(argc, argv, "kavro_link_bench",
                        "Times the kavro link against the SPI controller and chip models:\n"
                        "  a 14260-byte frame read, one register read, the OTP read, CRC and descrambling;\n"
                        "  each is printed with its ratio to a floor measured in the same run.\n");
    // A result of -1 ends the run with status 0 and other negative results end it with 2; 1
    // selects the brief run and the remaining values the full one.
    if (parsed < 0) return parsed == -1 ? 0 : 2;
    const bool brief = parsed == 1;
    const int reps = brief ? 5 : 200;
    auto chip = std::make_shared<sim::kavro::KavroChipModel>(KAVRO_ID_K);
    auto spi = sim::spi::SpiControllerModel::install(chip);
    l4h::testing::TestTask task("fp_ta");
    int rc = 0;
    // A return inside this lambda leaves only the task body, so a failure reaches main's exit
    // status through rc, captured by reference.
    task.run([&] {
        if (drSpiProbe() != 0) {
            std::fprintf(stderr, "kavro_link_bench: no SPI controller\n");
            rc = 1;
            return;
        }
        // The handle is filled by hand here. Bits 8-23 of this id are 0x220A, KAVRO_ID_K, and must
        // agree with the variant given to the chip model above.
        g_kavro_chip_handle.chip_id = 0x00220AA1;
        g_kavro_chip_handle.cur_chip_state = KAVRO_STATE_IDLE;
        g_kavro_chip_handle.calculate_otp_crc = kavro_kjh_calculate_otp_crc;
        kavro_crc32_table_init();

        constexpr uint32_t kFrame = 14256;  // f's navigation frame: 14260 bytes with the trailer
        std::vector<uint8_t> data(kFrame), got(kFrame + 4), copy(kFrame + 4);
        for (uint32_t i = 0; i < kFrame; ++i) data[i] = static_cast<uint8_t>(i * 3);
        const double memcpy_frame = seconds_per_op(reps * 100, [&] {
            std::memcpy(copy.data(), got.data(), got.size());
            // The empty asm tells the compiler that memory may be read and changed, so the copies
            // are not optimised away although nothing reads their result.
            asm volatile("" ::: "memory");
        });

        spi->clear_trace();
        const double frame = seconds_per_op(reps, [&] {
            // Queueing sits inside the timed body, so its cost is part of the reported frame time.
            chip->queue_frame(data);
            pv_kavro_secspi_read_bytes_by_speed(kavro::kFrameAddress, got.data(), kFrame + 4, 10);
        });
        auto trace = spi->trace();
        report("frame read 14260 bytes", frame, "memcpy 14260 bytes", memcpy_frame, trace.size() / reps,
               bus_bytes(trace) / reps);

        spi->clear_trace();
        uint16_t v = 0;
        const double reg = seconds_per_op(reps, [&] { pv_kavro_secspi_read_word(0x0126, &v); });
        // Taken before the floor loop below, so the 3-byte sends stay out of the register read's
        // counts.
        trace = spi->trace();
        // The floor of a register read: one 3-byte bus transaction.
        const uint8_t cmd[3] = {0xF0, 0x01, 0x26};
        uint8_t echo[3];
        mt_chip_conf c{};
        c.setup_time = c.hold_time = c.high_time = c.low_time = 50;
        c.cs_idle_time = 10;
        c.cmd_bit12 = c.cmd_bit13 = 1;
        const double one = seconds_per_op(reps, [&] { drSpiSend_classic(cmd, echo, 3, &c, 1); });
        report("register read (110901-byte fill)", reg, "one 3-byte transaction", one, trace.size() / reps,
               bus_bytes(trace) / reps);

        spi->clear_trace();
        uint8_t otp[32];
        // The repeat count here must equal otp_reps below, which divides the trace into figures
        // for one read.
        const double otp_read = seconds_per_op(brief ? 2 : 20, [&] { kavro_read_otp_info(otp); });
        trace = spi->trace();
        const int otp_reps = brief ? 2 : 20;
        report("OTP read", otp_read, "one 3-byte transaction", one, trace.size() / otp_reps,
               bus_bytes(trace) / otp_reps);

        std::vector<uint16_t> words(kFrame / 2);
        // Works on the bytes the frame read left in got, with the CRC trailer at byte 14256. The
        // copy into words is timed too, and the descrambler counts 16-bit words: 14256 / 2 = 7128.
        const double crc_descramble = seconds_per_op(reps * 10, [&] {
            kavro_crc32_check(got.data(), kFrame);
            std::memcpy(words.data(), got.data(), kFrame);
            pv_prbs_decrypt(0x12345678, words.data(), words.data(), kFrame / 2);
        });
        report("CRC and descrambling of a frame", crc_descramble, "memcpy 14260 bytes", memcpy_frame, 0, kFrame);
        std::printf("bus time at the programmed clocks: %.3f ms\n", static_cast<double>(spi->bus_time_ns()) / 1e6);
    });
    return rc;
}
