// Model of the SoC's SPI controller 1 ("MTK6753_SPI1") behind the register
// accessors: FIFO (at most 32 bytes) and DMA transfers through simulated
// physical RAM, pause with the chip select held and resume, read-to-clear
// status, and the interrupt raised after each exchange. It keeps a trace of
// every transfer and the bus time the programmed clock counts give, and can
// be told to misbehave.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <l4host/device_model.h>

namespace sim::spi {

// What hangs on the bus: bytes are exchanged while the chip select is held;
// release() ends the transaction.
class SpiSlave {
public:
  virtual ~SpiSlave() = default;
  virtual void exchange(const uint8_t *tx, uint8_t *rx, size_t n) = 0;
  virtual void release() = 0;
};

// Answers every byte with the byte sent plus an offset; counts transactions.
class LoopbackSlave : public SpiSlave {
public:
  explicit LoopbackSlave(uint8_t offset = 1) : _offset(offset) {}
  void exchange(const uint8_t *tx, uint8_t *rx, size_t n) override;
  void release() override { ++_transactions; }
  unsigned transactions() const { return _transactions; }

private:
  uint8_t _offset;
  unsigned _transactions = 0;
};

struct Transfer {
  bool dma = false;
  uint32_t length = 0;
  uint32_t reg00 = 0, reg04 = 0, reg28 = 0;
  uint32_t cmd = 0;  // as written, with its start or resume bit
  bool cs_held = false;  // the chip select stayed asserted afterwards (paused)
  std::vector<uint8_t> tx, rx;
};

class SpiControllerModel : public l4h::DeviceModel {
public:
  static constexpr const char *kDeviceName = "MTK6753_SPI1";
  static constexpr uint32_t kRegCsTiming = 0x00, kRegConfig = 0x04, kRegTxDma = 0x08, kRegRxDma = 0x0C,
                            kRegTxFifo = 0x10, kRegRxFifo = 0x14, kRegCmd = 0x18, kRegStatus = 0x1C, kRegPad = 0x24,
                            kRegClock = 0x28;
  static constexpr uint32_t kCmdStart = 1u << 0, kCmdResume = 1u << 1, kCmdReset = 1u << 2, kCmdPause = 1u << 4,
                            kCmdRxDma = 1u << 10, kCmdTxDma = 1u << 11, kCmdFinishIrq = 1u << 16,
                            kCmdPauseIrq = 1u << 17;
  static constexpr uint32_t kStatusFinished = 1, kStatusPaused = 2;
  static constexpr uint32_t kFifoBytes = 32;
  // Source clock of the bus: SCK = 107 MHz / (high + low counts).
  static constexpr uint64_t kSourceHz = 107000000;

  // Creates a model with this slave and plugs it behind the device.
  static std::shared_ptr<SpiControllerModel> install(std::shared_ptr<SpiSlave> slave);
  explicit SpiControllerModel(std::shared_ptr<SpiSlave> slave) : _slave(std::move(slave)) {}

  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;

  void set_slave(std::shared_ptr<SpiSlave> slave);
  std::vector<Transfer> trace() const;
  void clear_trace();
  // Bus time of every transfer so far, from the programmed clock counts.
  uint64_t bus_time_ns() const;
  // Writes of more than 8 words to the tx FIFO (refused by the model).
  unsigned fifo_overflows() const;
  // Reads of the status register so far (the interrupt handler reads it once
  // per interrupt): lets a test wait until an interrupt was taken.
  uint64_t status_reads() const;
  bool cs_held() const;

  // Faults.
  void drop_next_irq();
  void raise_spurious_irq();           // the interrupt with status 0
  void flip_next_rx(uint8_t mask);     // XORs every received byte of the next transfer
  void cmd_irq_bit_reads_zero(bool on);

  unsigned irq_line() const { return _irq_line; }
  void set_irq_line(unsigned line) { _irq_line = line; }

private:
  enum class State { Idle, Running, Paused };
  // Runs one exchange for the command word written; true when the
  // interrupt is to be raised.
  bool run_transfer(uint32_t written);

  mutable std::mutex _m;
  std::shared_ptr<SpiSlave> _slave;
  uint32_t _regs[0x30 / 4] = {};
  std::vector<uint32_t> _tx_fifo;
  std::deque<uint32_t> _rx_fifo;
  uint32_t _status = 0;
  uint64_t _status_reads = 0;
  State _state = State::Idle;
  bool _cs = false;
  std::vector<Transfer> _trace;
  uint64_t _bus_ns = 0;
  unsigned _fifo_overflows = 0;
  bool _drop_irq = false;
  uint8_t _flip = 0;
  bool _cmd_irq_zero = false;
  unsigned _irq_line = 150;
};

} // namespace sim::spi
