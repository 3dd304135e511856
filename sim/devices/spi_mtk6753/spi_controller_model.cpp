// The SPI controller model: registers, the two data paths and the trace.
#include "spi_controller_model.h"

#include <algorithm>

namespace sim::spi {

// The sum wraps at eight bits: with offset 1, 0xFF comes back as 0x00.
void LoopbackSlave::exchange(const uint8_t *tx, uint8_t *rx, size_t n) {
  for (size_t i = 0; i < n; ++i)
    rx[i] = static_cast<uint8_t>(tx[i] + _offset);
}

// Tries to attach the model to an existing device first, and adds a device entry only when that
// fails. Interrupt 150 in the entry matches the default of _irq_line.
std::shared_ptr<SpiControllerModel> SpiControllerModel::install(std::shared_ptr<SpiSlave> slave) {
  auto model = std::make_shared<SpiControllerModel>(std::move(slave));
  if (!l4h::io_set_model(kDeviceName, model)) {
    l4h::io_add_device(l4h::DeviceEntry{
        kDeviceName, {{l4h::DeviceResource::Mem, 0x11010000u, 0x11010FFFu}, {l4h::DeviceResource::Irq, 150, 150}},
        model});
  }
  return model;
}

uint32_t SpiControllerModel::read32(uint32_t offset) {
  std::lock_guard<std::mutex> hold(_m);
  switch (offset) {
  case kRegRxFifo: {
    // Reading an empty FIFO gives 0, which looks the same as a received zero word.
    if (_rx_fifo.empty())
      return 0;
    const uint32_t w = _rx_fifo.front();
    _rx_fifo.pop_front();
    return w;
  }
  case kRegStatus: {
    const uint32_t s = _status; // read to clear
    _status = 0;
    ++_status_reads;
    return s;
  }
  case kRegCmd:
    return _cmd_irq_zero ? _regs[kRegCmd / 4] & ~kCmdFinishIrq : _regs[kRegCmd / 4];
  default:
    return offset < sizeof _regs && offset != kRegTxFifo ? _regs[offset / 4] : 0;
  }
}

// Runs a triggered transfer to its end before returning. The lock covers only the inner block, so
// the interrupt is raised without _m and a handler can read the status register.
void SpiControllerModel::write32(uint32_t offset, uint32_t value) {
  bool raise = false;
  {
    std::lock_guard<std::mutex> hold(_m);
    if (offset == kRegTxFifo) {
      // Eight words make 32 bytes; a ninth is counted and dropped.
      if (_tx_fifo.size() * 4 >= kFifoBytes)
        ++_fifo_overflows;
      else
        _tx_fifo.push_back(value);
      return;
    }
    if (offset >= sizeof _regs || offset == kRegRxFifo || offset == kRegStatus)
      return;
    if (offset != kRegCmd) {
      _regs[offset / 4] = value;
      return;
    }
    // Start, resume and reset act when written as 1 and read back 0.
    _regs[kRegCmd / 4] = value & ~(kCmdStart | kCmdResume | kCmdReset);
    // Reset comes before the start check, so a word with both bits starts from Idle with empty
    // FIFOs. The slave is released only if a paused transfer still holds the chip select.
    if ((value & kCmdReset) != 0) {
      _tx_fifo.clear();
      _rx_fifo.clear();
      _status = 0;
      _state = State::Idle;
      if (_cs && _slave)
        _slave->release();
      _cs = false;
    }
    // Start counts only when idle and resume only when paused; otherwise the command runs nothing
    // and the tx FIFO keeps its words.
    if (((value & kCmdStart) != 0 && _state == State::Idle) || ((value & kCmdResume) != 0 && _state == State::Paused))
      raise = run_transfer(value);
  }
  // Delivered on the interrupt's own thread, after the exchange.
  if (raise)
    raise_irq(_irq_line);
}

// Needs _m held by the caller. The stored command has lost its start and resume bits, so `written`
// is passed along for the trace.
bool SpiControllerModel::run_transfer(uint32_t written) {
  const uint32_t cfg = _regs[kRegConfig / 4];
  const uint32_t cmd = _regs[kRegCmd / 4];
  Transfer t;
  // Both fields hold a count minus one: config 2 << 8 gives (0 + 1) * (2 + 1) = 3 bytes.
  t.length = (((cfg >> 16) & 0x3FF) + 1) * (((cfg >> 8) & 0xFF) + 1);
  t.dma = (cmd & (kCmdTxDma | kCmdRxDma)) != 0;
  t.reg00 = _regs[kRegCsTiming / 4];
  t.reg04 = cfg;
  t.reg28 = _regs[kRegClock / 4];
  t.cmd = written;
  t.tx.assign(t.length, 0);
  t.rx.assign(t.length, 0);
  if ((cmd & kCmdTxDma) != 0) {
    // A failed DMA read sends 0xEE bytes, so it stands out from the zeros of a short FIFO.
    if (!dma_read(_regs[kRegTxDma / 4], t.tx.data(), t.length))
      t.tx.assign(t.length, 0xEE);
  } else {
    // Lowest byte first: the word 0x0000F0 with length 3 sends F0 00 00.
    for (size_t i = 0; i < t.length && i / 4 < _tx_fifo.size(); ++i)
      t.tx[i] = static_cast<uint8_t>(_tx_fifo[i / 4] >> (8 * (i % 4)));
  }
  _tx_fifo.clear();
  _cs = true;
  if (_slave)
    _slave->exchange(t.tx.data(), t.rx.data(), t.length);
  if (_flip != 0) {
    // Applied once, before the data reaches RAM or the FIFO, so the trace shows the flipped bytes
    // too.
    for (auto &b : t.rx)
      b ^= _flip;
    _flip = 0;
  }
  if ((cmd & kCmdRxDma) != 0) {
    dma_write(_regs[kRegRxDma / 4], t.rx.data(), t.length);
  } else {
    // Packs four bytes per word, lowest first, and leaves the unused top bytes of the last word
    // zero.
    for (size_t i = 0; i < t.length; i += 4) {
      uint32_t w = 0;
      for (size_t k = 0; k < 4 && i + k < t.length; ++k)
        w |= static_cast<uint32_t>(t.rx[i + k]) << (8 * k);
      _rx_fifo.push_back(w);
    }
  }
  const uint32_t clk = _regs[kRegClock / 4];
  const uint64_t counts = (clk & 0xFFFF) + 1 + (clk >> 16) + 1;
  // Eight bits per byte, each lasting both counts. Clock 0x00040004 gives 5 + 5 = 10 counts, so 2
  // bytes add 160 * 10^9 / 107000000 = 1495 ns, rounded down.
  _bus_ns += static_cast<uint64_t>(t.length) * 8 * counts * 1000000000ull / kSourceHz;
  // A pause skips release(), so the slave sees the resumed transfer as part of the same
  // transaction. Status bits accumulate until read.
  if ((cmd & kCmdPause) != 0) {
    _state = State::Paused;
    _status |= kStatusPaused;
  } else {
    if (_slave)
      _slave->release();
    _cs = false;
    _state = State::Idle;
    _status |= kStatusFinished;
  }
  t.cs_held = _cs;
  _trace.push_back(std::move(t));
  const bool enabled = (cmd & (kCmdFinishIrq | kCmdPauseIrq)) != 0;
  // Used up by the next transfer even if that one had no interrupt enabled. The status bits stay
  // set, so polling still sees the end.
  if (_drop_irq) {
    _drop_irq = false;
    return false;
  }
  return enabled;
}

void SpiControllerModel::set_slave(std::shared_ptr<SpiSlave> slave) {
  std::lock_guard<std::mutex> hold(_m);
  _slave = std::move(slave);
}

std::vector<Transfer> SpiControllerModel::trace() const {
  std::lock_guard<std::mutex> hold(_m);
  return _trace;
}

// Also restarts the bus time; the overflow and status read counts carry on.
void SpiControllerModel::clear_trace() {
  std::lock_guard<std::mutex> hold(_m);
  _trace.clear();
  _bus_ns = 0;
}

uint64_t SpiControllerModel::bus_time_ns() const {
  std::lock_guard<std::mutex> hold(_m);
  return _bus_ns;
}

unsigned SpiControllerModel::fifo_overflows() const {
  std::lock_guard<std::mutex> hold(_m);
  return _fifo_overflows;
}

uint64_t SpiControllerModel::status_reads() const {
  std::lock_guard<std::mutex> hold(_m);
  return _status_reads;
}

bool SpiControllerModel::cs_held() const {
  std::lock_guard<std::mutex> hold(_m);
  return _cs;
}

void SpiControllerModel::drop_next_irq() {
  std::lock_guard<std::mutex> hold(_m);
  _drop_irq = true;
}

void SpiControllerModel::raise_spurious_irq() {
  {
    std::lock_guard<std::mutex> hold(_m);
    // Discards any pending status, so the handler finds nothing to serve. The lock is dropped
    // before raising, as in write32.
    _status = 0;
  }
  raise_irq(_irq_line);
}

void SpiControllerModel::flip_next_rx(uint8_t mask) {
  std::lock_guard<std::mutex> hold(_m);
  _flip = mask;
}

// Stays on until switched off. Only the value read back changes: the stored bit still enables the
// interrupt.
void SpiControllerModel::cmd_irq_bit_reads_zero(bool on) {
  std::lock_guard<std::mutex> hold(_m);
  _cmd_irq_zero = on;
}

} // namespace sim::spi
