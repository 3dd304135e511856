// Start-up failures: without the register window, the interrupt or the DMA
// buffers the driver refuses every transfer with -1 and touches nothing.
#include <gtest/gtest.h>

#include <vector>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "spi/spi_mtk6753.h"
#include "spi_controller_model.h"
#include "spi_test_config.h"

namespace {

using sim::spi::LoopbackSlave;
using sim::spi::SpiControllerModel;

// Probes the driver with the device as the entry gives it; then both a FIFO
// and a DMA transfer are refused.
void expect_refused(l4h::DeviceEntry entry, bool exhaust_memory = false) {
  auto model = std::make_shared<SpiControllerModel>(std::make_shared<LoopbackSlave>());
  entry.model = model;
  l4h::io_add_device(entry);
  std::vector<std::pair<uint32_t, uint32_t>> taken;  // address, size
  if (exhaust_memory) {
    for (const uint32_t size : {0x100000u, 0x1000u})
      for (uint32_t p; (p = phys_alloc(size, 0)) != 0;)
        taken.emplace_back(p, size);
  }
  l4h::testing::TestTask task("fp_ta");
  task.run([&] {
    EXPECT_NE(drSpiProbe(), 0);
    std::vector<uint8_t> buf(64, 1);
    const mt_chip_conf fifo = sensor_config(8), dma = sensor_config(64);
    EXPECT_EQ(drSpiSend_classic(buf.data(), buf.data(), 8, &fifo, 1), SPI_ERR_GENERIC);
    EXPECT_EQ(drSpiSend_classic(buf.data(), buf.data(), 64, &dma, 1), SPI_ERR_GENERIC);
    EXPECT_EQ(buf[0], 1);
  });
  EXPECT_TRUE(model->trace().empty());
  for (const auto &[address, size] : taken)
    phys_free(address, size);
}

using R = l4h::DeviceResource;

TEST(SpiDriverFaults, NoRegisterWindow) {
  expect_refused({SpiControllerModel::kDeviceName, {{R::Irq, 150, 150}}, nullptr});
}

TEST(SpiDriverFaults, NoInterrupt) {
  expect_refused({SpiControllerModel::kDeviceName, {{R::Mem, 0x11010000u, 0x11010FFFu}}, nullptr});
}

TEST(SpiDriverFaults, NoDmaMemory) {
  expect_refused(
      {SpiControllerModel::kDeviceName, {{R::Mem, 0x11010000u, 0x11010FFFu}, {R::Irq, 150, 150}}, nullptr}, true);
}

} // namespace
