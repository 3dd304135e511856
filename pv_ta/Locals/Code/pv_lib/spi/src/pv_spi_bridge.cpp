// The sensor bus bridge over the secure SPI controller driver.
#include "pv_spi/pv_spi_bridge.h"
#include "pv_platform/pv_log.h"

#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "spi/spi_mtk6753.h"

namespace {

// Sends each bus transfer through one path: write and read choose a clock count, settings builds
// the controller configuration, and transfer runs drSpiSend_classic and turns a nonzero result
// into one bridge error. No state is kept between calls.
constexpr uint32_t kCsCount = 50;
constexpr uint32_t kWriteClockCount = 50;
constexpr uint32_t kCsIdleCount = 10;
constexpr uint32_t kFifoMaxLength = 31;
constexpr uint32_t kClockSourceMhz = 107;

mt_chip_conf settings(uint32_t length, uint32_t clock_count) {
    mt_chip_conf c;
    // Clears the fields that are not set below, which would otherwise be indeterminate.
    std::memset(&c, 0, sizeof c);
    c.setup_time = c.hold_time = kCsCount;
    c.high_time = c.low_time = clock_count;
    c.cs_idle_time = kCsIdleCount;
    c.cmd_bit12 = c.cmd_bit13 = 1;
    // 31 bytes still go by FIFO; 32 switch to DMA.
    c.com_mod = length <= kFifoMaxLength ? SPI_MODE_FIFO : SPI_MODE_DMA;
    c.word16 = 1;
    return c;
}

uint32_t transfer(const char* function, const uint8_t* tx, uint8_t* rx, uint32_t length, uint32_t clock_count) {
    const mt_chip_conf c = settings(length, clock_count);
    const int ret = drSpiSend_classic(tx, rx, length, &c, 1);
    if (ret != 0) {
        pv_log_line("[PV_TA][E][pv_spi] [%s] drSpiSend failed ret=0x%X", function, static_cast<unsigned>(ret));
        return PV_ERROR_SPI_TRANSFER_ERROR;
    }
    return PV_SUCCESS;
}

}  // namespace

uint32_t pv_spi_init() { return PV_SUCCESS; }

uint32_t pv_spi_write(const uint8_t* tx, uint8_t* rx, uint32_t length) {
    return transfer(__func__, tx, rx, length, kWriteClockCount);
}

uint32_t pv_spi_read(const uint8_t* tx, uint8_t* rx, uint32_t length, uint32_t speed) {
    if (rx == nullptr) {
        pv_log_line("[PV_TA][E][pv_spi] [%s] invalid parameters", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    // The divisor is 2 x speed; no caller means 0, which reads at speed 1.
    if (speed == 0) speed = 1;
    // Integer division plus one rounds the count up: speed 8 gives 107 / 16 + 1 = 7, and a very
    // high speed still gives 1, never 0.
    return transfer(__func__, tx, rx, length, kClockSourceMhz / (2 * speed) + 1);
}
