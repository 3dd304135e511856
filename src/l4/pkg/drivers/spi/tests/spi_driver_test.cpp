// The SPI controller driver on the controller model with a loopback slave
// (each byte answered with itself + 1): transfer sizes and their split, the
// programmed registers, refused and lost transfers, spurious interrupts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vector>

#include <l4host/testing.h>

#include "spi/spi_mtk6753.h"
#include "spi_controller_model.h"
#include "spi_test_config.h"

namespace {

using sim::spi::LoopbackSlave;
using sim::spi::SpiControllerModel;

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 8;

class SpiDriver : public ::testing::Test {
protected:
  void SetUp() override {
    slave_ = std::make_shared<LoopbackSlave>(1);
    model_ = SpiControllerModel::install(slave_);
    static bool probed = false;
    if (!probed) {
      task_.run([] {
        spi_module_init();
        ASSERT_EQ(arm_spi_probe("MTK6795_SPI"), &mtk_spi_ops_comip);
      });
      probed = true;
    }
    model_->clear_trace();
  }
  // One full-duplex send of n pattern bytes; rx gets guard bytes past n.
  int send(uint32_t n, std::vector<uint8_t> &tx, std::vector<uint8_t> &rx, const mt_chip_conf &c) {
    tx.resize(n);
    for (uint32_t i = 0; i < n; ++i)
      tx[i] = static_cast<uint8_t>(i * 7 + 3);
    rx.assign(n + kGuardBytes, kGuard);
    int r = 1;
    task_.run([&] { r = drSpiSend_classic(tx.data(), rx.data(), n, &c, 1); });
    return r;
  }
  int send(uint32_t n) {
    std::vector<uint8_t> tx, rx;
    return send(n, tx, rx, sensor_config(n));
  }
  std::shared_ptr<LoopbackSlave> slave_;
  std::shared_ptr<SpiControllerModel> model_;
  static inline l4h::testing::TestTask task_{"fp_ta"};
};

TEST_F(SpiDriver, SizesSplitsAndExactReceive) {
  const struct {
    uint32_t length;
    std::vector<uint32_t> parts;  // transfers on the bus
  } cases[] = {
      {1, {1}},          {31, {31}},     {32, {32}},
      {1024, {1024}},    {1500, {1024, 476}},
      {2048, {2048}},    {110901, {110592, 309}},
  };
  for (const auto &c : cases) {
    model_->clear_trace();
    const unsigned before = slave_->transactions();
    std::vector<uint8_t> tx, rx;
    ASSERT_EQ(send(c.length, tx, rx, sensor_config(c.length)), 0) << c.length;
    for (uint32_t i = 0; i < c.length; ++i)
      ASSERT_EQ(rx[i], static_cast<uint8_t>(tx[i] + 1)) << c.length << " byte " << i;
    for (size_t i = 0; i < kGuardBytes; ++i)
      EXPECT_EQ(rx[c.length + i], kGuard) << c.length << " guard " << i;
    const auto t = model_->trace();
    ASSERT_EQ(t.size(), c.parts.size()) << c.length;
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].length, c.parts[i]) << c.length;
      EXPECT_EQ(t[i].dma, c.length > 31) << c.length;
      // Only the first part of a split keeps the chip select.
      EXPECT_EQ(t[i].cs_held, i + 1 < t.size()) << c.length;
    }
    EXPECT_EQ(slave_->transactions() - before, 1u) << "one chip-select assertion per send, " << c.length;
    EXPECT_FALSE(model_->cs_held());
  }
}

TEST_F(SpiDriver, ProgrammedRegisters) {
  ASSERT_EQ(send(2048), 0);
  auto t = model_->trace();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ((t[0].reg04 >> 16) & 0x3FF, 1023u);  // packets of 1024 bytes
  EXPECT_EQ((t[0].reg04 >> 8) & 0xFF, 1u);      // two of them
  EXPECT_EQ(t[0].reg04 & 0xFF, 9u);             // idle count 10
  EXPECT_EQ(t[0].reg00, 0x00310031u);
  EXPECT_EQ(t[0].reg28, 0x00310031u);
  EXPECT_EQ(t[0].cmd, 0x00013C01u);  // DMA start
  // 2048 bytes at 100 counts a bit of 107 MHz.
  EXPECT_EQ(model_->bus_time_ns(), 2048ull * 8 * 100 * 1000000000ull / 107000000ull);

  const struct {
    uint32_t speed, clock;
  } reads[] = {{1, 0x00350035u}, {10, 0x00050005u}};
  for (const auto &r : reads) {
    model_->clear_trace();
    std::vector<uint8_t> tx, rx;
    ASSERT_EQ(send(8, tx, rx, sensor_config(8, r.speed)), 0);
    t = model_->trace();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].reg28, r.clock) << r.speed;
    EXPECT_FALSE(t[0].dma);
    EXPECT_EQ(t[0].cmd, 0x00013001u);  // FIFO start
    EXPECT_EQ((t[0].reg04 >> 16) & 0x3FF, 7u);
  }
}

TEST_F(SpiDriver, RefusedTransfersLeaveTheControllerUsable) {
  std::vector<uint8_t> buf(0x40001, 0), rx(64, 0);
  mt_chip_conf fifo = sensor_config(33);
  fifo.com_mod = SPI_MODE_FIFO;
  mt_chip_conf bad_mode = sensor_config(8);
  bad_mode.com_mod = 2;
  const mt_chip_conf dma = sensor_config(0x40001);
  task_.run([&] {
    EXPECT_EQ(drSpiSend_classic(buf.data(), buf.data(), 33, &fifo, 1), SPI_ERR_XFER);
    EXPECT_EQ(drSpiSend_classic(buf.data(), buf.data(), 8, &bad_mode, 1), SPI_ERR_ARG);
    EXPECT_EQ(drSpiSend_classic(buf.data(), buf.data(), 8, nullptr, 1), SPI_ERR_ARG);
    EXPECT_EQ(drSpiSend_classic(buf.data(), buf.data(), 0x40001, &dma, 1), SPI_ERR_ARG);
    EXPECT_EQ(drSpiSend(buf.data(), rx.data(), 20, 10, &dma, 1), SPI_ERR_ARG);
  });
  EXPECT_TRUE(model_->trace().empty()) << "nothing reached the bus";
  EXPECT_EQ(model_->fifo_overflows(), 0u);
  EXPECT_EQ(send(16), 0);
  EXPECT_EQ(send(0x40000), 0) << "the largest transfer";
  EXPECT_EQ(model_->trace().size(), 2u);
}

TEST_F(SpiDriver, SendWithALongerReceiveBuffer) {
  // tx 3 bytes, rx 40: 40 bytes go out of rx, whose first 3 are tx.
  const uint8_t tx[3] = {0x10, 0x20, 0x30};
  std::vector<uint8_t> rx(40, 0x00);
  const mt_chip_conf c = sensor_config(40);
  int r = 1;
  task_.run([&] { r = drSpiSend(tx, rx.data(), 3, 40, &c, 1); });
  ASSERT_EQ(r, 0);
  const auto t = model_->trace();
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0].length, 40u);
  EXPECT_EQ(t[0].tx[0], 0x10);
  EXPECT_EQ(t[0].tx[2], 0x30);
  EXPECT_EQ(t[0].tx[3], 0x00);
  EXPECT_EQ(rx[0], 0x11);
  EXPECT_EQ(rx[39], 0x01);
}

TEST_F(SpiDriver, LostAndSpuriousInterrupts) {
  // A spurious interrupt (status 0) wakes nobody: the next transfer whose
  // interrupt is lost still waits its time out instead of returning at once.
  const uint64_t reads = model_->status_reads();
  model_->raise_spurious_irq();
  // The handler must have taken the spurious interrupt before the transfer
  // starts; taken later, it would find that transfer's status.
  for (int i = 0; i < 5000 && model_->status_reads() == reads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(model_->status_reads(), reads) << "the spurious interrupt was never taken";
  model_->drop_next_irq();
  EXPECT_EQ(send(64), SPI_ERR_GENERIC);
  EXPECT_EQ(model_->trace().size(), 1u);
  EXPECT_FALSE(model_->cs_held()) << "the controller was reset";
  // And the next transfer works.
  std::vector<uint8_t> tx, rx;
  ASSERT_EQ(send(1500, tx, rx, sensor_config(1500)), 0);
  EXPECT_EQ(rx[1499], static_cast<uint8_t>(tx[1499] + 1));
  // A lost interrupt in the paused first half of a split.
  model_->clear_trace();
  model_->drop_next_irq();
  EXPECT_EQ(send(1500), SPI_ERR_GENERIC);
  EXPECT_EQ(model_->trace().size(), 1u) << "the second half never started";
  EXPECT_FALSE(model_->cs_held());
  EXPECT_EQ(send(5), 0);
}

TEST_F(SpiDriver, DisabledInterruptIsRefused) {
  model_->cmd_irq_bit_reads_zero(true);
  EXPECT_EQ(send(8), SPI_ERR_XFER);
  EXPECT_TRUE(model_->trace().empty());
  model_->cmd_irq_bit_reads_zero(false);
  EXPECT_EQ(send(8), 0);
}

TEST_F(SpiDriver, FlippedBitsReachTheCaller) {
  model_->flip_next_rx(0x80);
  std::vector<uint8_t> tx, rx;
  ASSERT_EQ(send(40, tx, rx, sensor_config(40)), 0);
  EXPECT_EQ(rx[0], static_cast<uint8_t>((tx[0] + 1) ^ 0x80));
  ASSERT_EQ(send(40, tx, rx, sensor_config(40)), 0);
  EXPECT_EQ(rx[0], static_cast<uint8_t>(tx[0] + 1));
}

} // namespace
