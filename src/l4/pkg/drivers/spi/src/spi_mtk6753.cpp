// Secure SPI controller driver. One sender at a time (the application's
// server thread) meets the interrupt thread here: the flag and the state word
// are atomics, the state is stored before the start or resume write, and the
// sender's wait is bounded, so a lost interrupt costs one failed transfer,
// not the controller.
#include "spi/spi_mtk6753.h"

#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstring>

#include <l4host/l4.h>

#include "vmbridge/dataspace.h"
#include "vmbridge/io.h"
#include "vmbridge/locks.h"
#include "zqcommon/log.h"

// The controller's interrupt: completes the transfer and wakes the sender.
void SpiIrqHandler(void *);

namespace {

// Every log format opens with [%s:%d/%s], which the two macros below fill with this name, the line
// and a function name. A message's own arguments therefore start at the fourth conversion.
constexpr const char *kFile = "spi_mtk6753";
constexpr const char *kDeviceName = "MTK6753_SPI1";
constexpr const char *kVersion = "1.0";
#define SPI_LOGE(fmt, ...) log_error(fmt, kFile, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define SPI_LOGE_AS(fn, fmt, ...) log_error(fmt, kFile, __LINE__, fn __VA_OPT__(, ) __VA_ARGS__)

// Registers.
constexpr uint32_t kRegCsTiming = 0x00, kRegConfig = 0x04, kRegTxDma = 0x08, kRegRxDma = 0x0C, kRegTxFifo = 0x10,
                   kRegRxFifo = 0x14, kRegCmd = 0x18, kRegStatus = 0x1C, kRegPad = 0x24, kRegClock = 0x28;
constexpr uint32_t kCmdStart = 1u << 0, kCmdResume = 1u << 1, kCmdReset = 1u << 2, kCmdPause = 1u << 4,
                   kCmdRxDma = 1u << 10, kCmdTxDma = 1u << 11, kCmdFinishIrq = 1u << 16, kCmdPauseIrq = 1u << 17;
// Command bits the configuration sets, cleared before each set-up.
constexpr uint32_t kCmdConfigBits = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 9) |
                                    (1u << 12) | (1u << 13) | (1u << 14) | (1u << 15) | kCmdPauseIrq;
// The wait first yields up to 200 times, then sleeps 20 us at a time; a 50000 us budget is 2500
// sleeps.
constexpr uint32_t kWaitSliceUs = 20;
constexpr int kYieldRounds = 200;

// A start takes idle to running. The interrupt handler takes running to idle, or to paused if the
// configuration asks for a pause, and a resume takes paused back to running.
enum : uint32_t { kIdle = 0, kRunning = 1, kPaused = 2 };

mt_chip_conf g_chip_config_default;
// Points at the driver's own record, into which SpiChipConfig copies, so a caller's configuration
// need not outlive the call and is not modified.
mt_chip_conf *g_chip_config = &g_chip_config_default;
// The transfer in progress, a local of drSpiSend_ori. The handler may follow this pointer only
// while the sender waits, which is why a timeout clears it under g_irq_lock.
spi_transfer *g_xfer = nullptr;
// 1 while a sender has the controller. The handler clears it on completion, release_controller on
// failure.
std::atomic<uint32_t> g_irq_flag{0};
// Held by the interrupt handler while it uses the transfer record; a sender
// that gives up takes it to be sure no handler still writes its buffers.
std::mutex g_irq_lock;
std::atomic<uint32_t> g_spi_running{kIdle};
sem_t wait_semaphore;
bool g_sem_ready = false;
// 0 only while the first part of a split is under way. It is separate from the field of the same
// name in the transfer, which holds the caller's wish; both must be 1 for the handler to end the
// chip select.
uint8_t is_last_xfer = 1;
uint8_t gRegHasMapped = 0;
uintptr_t SpiBaseVA = 0;
uint32_t spi_tx_mem = 0, spi_tx_vaddr = 0, spi_tx_paddr = 0;
uint32_t spi_rx_mem = 0, spi_rx_vaddr = 0, spi_rx_paddr = 0;
uint8_t *SpiTxDmaVA = nullptr;
uint8_t *SpiRxDmaVA = nullptr;

spi_ops *ops[SPI_MAX_OPS];
unsigned ops_alloced = 0;

uint32_t reg_read(uint32_t off) { return readl(SpiBaseVA + off); }
void reg_write(uint32_t off, uint32_t v) { writel(v, SpiBaseVA + off); }
// Orders the state store before the register write that starts the controller.
void dsb() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Translates between conventions: drSpiProbe gives 0 or a negative code, the registry wants
// non-zero for a match. The name is not compared.
int probe_entry(const char *, spi_ops *) { return drSpiProbe() >= 0 ? 1 : 0; }

// Runs before main. The registry table and the record need no run-time initialisation, so the
// order among other static constructors does not matter.
__attribute__((constructor)) void register_at_start() { arm_spi_register_driver(&mtk_spi_ops_comip); }

// Maps the registers and attaches the interrupt, once. Each failure after the mapping sets
// SpiBaseVA back to 0, which ResetSpi takes as "no controller", and a later call tries again.
int SpiMapRegister() {
  if (gRegHasMapped != 0)
    return 0;
  l4io_device_handle_t dev = 0;
  l4io_resource_handle_t res = 0;
  if (tvm_io_lookup_device(kDeviceName, &dev, nullptr, &res) != 0) {
    SPI_LOGE("[%s:%d/%s]Could not get MTK6753_SPI1 device! \n");
    return -1;
  }
  SpiBaseVA = tvm_io_request_resource_iomem(dev, &res);
  if (SpiBaseVA == 0) {
    SPI_LOGE("[%s:%d/%s]Could not map SpiBaseVA !\n");
    return -1;
  }
  SPI_LOGE("[%s:%d/%s]SpiBaseVA is %x \n", static_cast<unsigned>(SpiBaseVA));
  const int irq = tvm_io_request_resource_irq(dev, &res);
  if (irq < 0) {
    SpiBaseVA = 0;
    return -1;
  }
  // Attached only after SpiBaseVA is set, since the handler reads the status register through it
  // as soon as an interrupt arrives.
  if (tvm_irq_request(irq, SpiIrqHandler, nullptr, 255, 0) == nullptr) {
    SPI_LOGE("[%s:%d/%s]Could not attach the interrupt %d\n", irq);
    SpiBaseVA = 0;
    return -1;
  }
  gRegHasMapped = 1;
  return 0;
}

// Reports failure only through the log and by leaving a buffer pointer null; controller_ready
// turns that into a refusal.
void SpiDMAMapping() {
  const char *fn = "SpiDMAMapping";
  if (spi_tx_vaddr != 0)
    return;
  if (tvm_create_cmem(SPI_DMA_BUF_SIZE, &spi_tx_mem, &spi_tx_vaddr, &spi_tx_paddr) != 0) {
    SPI_LOGE_AS(fn, "[%s:%d/%s]Could not SpiTX DMA Mapping memory!!\n");
    spi_tx_vaddr = 0;
    return;
  }
  if (spi_tx_vaddr == 0) {
    SPI_LOGE_AS(fn, "[%s:%d/%s]Could not get FPC memory!!\n");
    return;
  }
  SpiTxDmaVA = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(spi_tx_vaddr));
  if (tvm_create_cmem(SPI_DMA_BUF_SIZE, &spi_rx_mem, &spi_rx_vaddr, &spi_rx_paddr) != 0) {
    SPI_LOGE_AS(fn, "[%s:%d/%s]Could not SpiRX DMA Mapping memory!!\n");
    spi_rx_vaddr = 0;
    return;
  }
  if (spi_rx_vaddr == 0) {
    SPI_LOGE_AS(fn, "[%s:%d/%s]Could not get FPC memory!!\n");
    return;
  }
  SpiRxDmaVA = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(spi_rx_vaddr));
}

bool controller_ready() { return gRegHasMapped != 0 && SpiTxDmaVA != nullptr && SpiRxDmaVA != nullptr; }

// Every path that gives the controller up without a completion.
void release_controller() {
  g_spi_running.store(kIdle, std::memory_order_release);
  is_last_xfer = 1;
  g_irq_flag.store(0, std::memory_order_release);
}

// Programs timing, command bits and clock from the configuration. The count fields hold the count
// minus one, so a count of 0 wraps to the field's maximum. Packet sizes and DMA bits are left to
// SpiNextXfer.
void SpiSetup(const mt_chip_conf *c) {
  if (c == nullptr) {
    SPI_LOGE("[%s:%d/%s]SpiSetup chip_config is NULL !!\n");
    return;
  }
  // Set-up and hold counts of 3 give 0x00020002; the top four bits keep what the register held.
  reg_write(kRegCsTiming, (reg_read(kRegCsTiming) & 0xF0000000u) | (((c->setup_time - 1) & 0xFFF) << 16) |
                              ((c->hold_time - 1) & 0xFFFF));
  reg_write(kRegConfig, (reg_read(kRegConfig) & ~(0xFFu | 0xE0000000u)) | ((c->cs_idle_time - 1) & 0xFF) |
                            ((c->cfg_high & 0x7) << 29));
  // Clearing the configurable bits first keeps a setting of the previous transfer from leaking
  // into this one. Any non-zero word sets its bit.
  uint32_t cmd = reg_read(kRegCmd) & ~kCmdConfigBits;
  const struct {
    uint32_t word, bit;
  } bits[] = {{c->cmd_bit6, 6},   {c->cmd_bit7, 7},   {c->cmd_bit9, 9},   {c->cmd_bit8, 8}, {c->cmd_bit12, 12},
              {c->cmd_bit13, 13}, {c->cmd_bit15, 15}, {c->cmd_bit14, 14}, {c->cmd_bit5, 5}};
  for (const auto &b : bits)
    if (b.word != 0)
      cmd |= 1u << b.bit;
  // Holding the chip select goes with the pause interrupt, because the sender has to be woken at
  // the pause too.
  if (c->pause != 0)
    cmd |= kCmdPause | kCmdPauseIrq;
  cmd = (cmd | kCmdFinishIrq) & ~(kCmdRxDma | kCmdTxDma);
  reg_write(kRegCmd, cmd);
  reg_write(kRegPad, 0);
  // Low count in the upper half, high count in the lower: 10 and 10 give 0x00090009.
  reg_write(kRegClock, (((c->low_time - 1) & 0xFFFF) << 16) | ((c->high_time - 1) & 0xFFFF));
}

// Bus time of L bytes at the programmed clock counts, in microseconds.
uint64_t bus_time_us(uint32_t length, const mt_chip_conf *c) {
  // Each bit takes high + low counts and 107 counts pass per microsecond. 2048 bytes at 100
  // counts: 2048 * 8 * 100 / 107 = 15312, plus 1 for the fraction. The product is 64 bits wide
  // because large transfers at slow clocks exceed 32.
  const uint64_t counts = static_cast<uint64_t>(c->high_time) + c->low_time;
  return static_cast<uint64_t>(length) * 8 * counts / SPI_SOURCE_MHZ + 1;
}

// Waits for the interrupt handler's post, at most the budget on the
// platform's clock: true when it came.
bool wait_for_completion(uint64_t budget_us) {
  // Most transfers complete within a few scheduling rounds: yield first,
  // then sleep in slices that the budget counts.
  for (int i = 0; i < kYieldRounds; ++i) {
    if (sem_trywait(&wait_semaphore) == 0)
      return true;
    sched_yield();
  }
  for (uint64_t waited = 0;; waited += kWaitSliceUs) {
    // Tested before the budget, so a post that arrives during the last sleep still counts as a
    // completion.
    if (sem_trywait(&wait_semaphore) == 0)
      return true;
    if (waited >= budget_us)
      return false;
    l4_usleep(kWaitSliceUs);
  }
}

// Programs the length, loads the data, starts or resumes the controller and blocks until the
// handler posts. By the time it returns 0, the handler has already filled the receive buffer.
int SpiNextXfer(spi_transfer *x) {
  const mt_chip_conf *c = g_chip_config;
  if (c == nullptr) {
    SPI_LOGE("[%s:%d/%s]SpiNextXfer get chip_config is NULL!\n");
    return SPI_ERR_XFER;
  }
  uint32_t cmd = reg_read(kRegCmd);
  // Reads back what SpiSetup wrote. Without the finish interrupt nobody would post the semaphore,
  // so the transfer is refused before it starts.
  if ((cmd & kCmdFinishIrq) == 0) {
    SPI_LOGE("[%s:%d/%s]interrupt is disable!\n");
    return SPI_ERR_XFER;
  }
  const uint32_t L = x->len;
  if (c->com_mod == SPI_MODE_FIFO) {
    if (L > SPI_FIFO_BYTES) {
      SPI_LOGE("[%s:%d/%s]xfer len is invalid over fifo size !\n");
      return SPI_ERR_XFER;
    }
    if (x->is_last_xfer == 1)
      cmd &= ~kCmdPause;
  } else if (c->com_mod == SPI_MODE_DMA) {
    // During the first part of a split the global is 0, so the pause bit stays and the chip select
    // is held for the rest.
    if (is_last_xfer == 1 && x->is_last_xfer == 1)
      cmd &= ~kCmdPause;
  } else {
    SPI_LOGE("[%s:%d/%s]xfer mode is invalid !\n");
    return SPI_ERR_ARG;
  }
  cmd &= ~(kCmdRxDma | kCmdTxDma);
  uint32_t cfg = reg_read(kRegConfig) & 0xC00000FFu;
  // Below 1024 bytes this is one packet of L bytes, so 476 stores 475. From there on, packets are
  // 1024 bytes and the count minus one goes to bits 8-15: 110592 bytes are 108 packets, stored as
  // 107. L must then be a multiple of 1024, which drSpiSend_ori arranges; 256 KiB gives 255, the
  // most the field holds.
  if (L < SPI_PACKET_BYTES)
    cfg |= (L - 1) << 16;
  else
    cfg |= ((SPI_PACKET_BYTES - 1) << 16) | ((L / SPI_PACKET_BYTES - 1) << 8);
  reg_write(kRegConfig, cfg);

  if (c->com_mod == SPI_MODE_FIFO) {
    // Exactly L bytes leave the caller's buffer: whole words, then a tail.
    for (uint32_t i = 0; i < L; i += 4) {
      // The lowest byte of the word is the first byte of the buffer. Missing bytes stay zero: with
      // L = 5 the second word carries only byte 4, and a null buffer sends zeros.
      uint32_t w = 0;
      for (uint32_t k = 0; k < 4 && i + k < L && x->tx_buf != nullptr; ++k)
        w |= static_cast<uint32_t>(x->tx_buf[i + k]) << (8 * k);
      reg_write(kRegTxFifo, w);
    }
  } else {
    // The controller works on the driver's own DMA buffers, not on the caller's memory, so the
    // caller's buffers need no alignment or physical address.
    x->tx_dma = spi_tx_paddr;
    if (x->tx_buf != nullptr || (x->tx_dma != 0 && x->tx_dma != 0xFFFFFFFFu)) {
      if (x->tx_dma % 4 != 0)
        SPI_LOGE("[%s:%d/%s]Warning!Tx_DMA address should be 4Byte alignment,buf:%s,dma:%x\n\n",
                 x->tx_buf != nullptr ? "set" : "NULL", x->tx_dma);
      cmd |= kCmdTxDma;
      reg_write(kRegTxDma, x->tx_dma);
    }
    x->rx_dma = spi_rx_paddr;
    if (x->rx_buf != nullptr || (x->rx_dma != 0 && x->rx_dma != 0xFFFFFFFFu)) {
      if (x->rx_dma % 4 != 0)
        SPI_LOGE("[%s:%d/%s]Warning!Rx_DMA address should be 4Byte alignment,buf:%s,dma:%x\n",
                 x->rx_buf != nullptr ? "set" : "NULL", x->rx_dma);
      reg_write(kRegRxDma, x->rx_dma);
    }
    cmd |= kCmdRxDma;
    // Clears what the previous transfer left behind; with no transmit buffer, these zeros are what
    // goes out.
    std::memset(SpiTxDmaVA, 0, SPI_DMA_BUF_SIZE);
    std::memset(SpiRxDmaVA, 0, SPI_DMA_BUF_SIZE);
    const auto tx = reinterpret_cast<uintptr_t>(SpiTxDmaVA), rx = reinterpret_cast<uintptr_t>(SpiRxDmaVA);
    tvm_cache_clean_data(tx, tx + L + 1);
    tvm_cache_inv_data(rx, rx + L + 1);
    if (x->tx_buf != nullptr)
      std::memcpy(SpiTxDmaVA, x->tx_buf, L);
    // The copied data may still sit in the cache, where the controller cannot see it, so this
    // clean has to follow the memcpy and precede the start.
    tvm_cache_clean_data(tx, tx + L + 1);
    tvm_cache_inv_data(rx, rx + L + 1);
  }

  // The state is stored before the start: the interrupt may come at once.
  const uint32_t state = g_spi_running.load(std::memory_order_acquire);
  // Paused means that the first part left the chip select asserted: the controller is resumed, not
  // started afresh.
  if (state == kPaused) {
    g_spi_running.store(kRunning, std::memory_order_release);
    dsb();
    reg_write(kRegCmd, cmd | kCmdResume);
  } else if (state == kIdle) {
    // The mode branch above may have dropped the pause bit; a configuration that asks for a pause
    // gets it back on a fresh start.
    if (c->pause != 0)
      cmd |= kCmdPause;
    g_spi_running.store(kRunning, std::memory_order_release);
    dsb();
    reg_write(kRegCmd, cmd | kCmdStart);
  } else {
    SPI_LOGE("[%s:%d/%s]spi Wrong status\n");
    return SPI_ERR_GENERIC;
  }

  if (!wait_for_completion(SPI_WAIT_BASE_US + bus_time_us(L, c))) {
    SPI_LOGE("[%s:%d/%s]no interrupt after %u bytes: controller reset\n", L);
    {
      // Taking the lock waits out a handler that is copying into the caller's buffers. One that
      // runs later finds the null pointer and returns without touching them.
      std::lock_guard<std::mutex> hold(g_irq_lock);
      g_xfer = nullptr;
    }
    ResetSpi();
    // A completion that comes after all finds the status cleared by the
    // reset; drain what it may still post.
    while (sem_trywait(&wait_semaphore) == 0) {
    }
    return SPI_ERR_GENERIC;
  }
  // Reached when the caller's own configuration asked for a pause and the transfer was not marked
  // last, outside the first part of a split.
  if (g_spi_running.load(std::memory_order_acquire) == kPaused && is_last_xfer == 1)
    reg_write(kRegCmd, reg_read(kRegCmd) & ~kCmdResume);
  return 0;
}

// Takes the controller, checks, sets up and runs one transfer. From the exchange on, every failing
// path must call release_controller, or the next sender would spin here for good.
int SpiTransfer(spi_transfer *x) {
  uint32_t expected = 0;
  // A failed exchange overwrites expected with the value it found, hence the reset to 0 in the
  // loop.
  while (!g_irq_flag.compare_exchange_weak(expected, 1, std::memory_order_acq_rel)) {
    expected = 0;
    SPI_LOGE("[%s:%d/%s]wait IRQ hanDrSpiHandleIRQdle finish\n\n");
  }
  if (x == nullptr || (x->tx_buf == nullptr && x->rx_buf == nullptr) || x->len == 0) {
    SPI_LOGE("[%s:%d/%s]missing tx %s or rx %s buf, tx_len%d rx_len%d!\n",
             x != nullptr && x->tx_buf != nullptr ? "set" : "NULL",
             x != nullptr && x->rx_buf != nullptr ? "set" : "NULL", x != nullptr ? static_cast<int>(x->tx_len) : 0,
             x != nullptr ? static_cast<int>(x->rx_len) : 0);
    release_controller();
    return SPI_ERR_GENERIC;
  }
  // Must precede SpiSetup, which would otherwise write to offsets from address 0.
  if (!controller_ready()) {
    SPI_LOGE("[%s:%d/%s]controller or DMA buffers not mapped\n");
    release_controller();
    return SPI_ERR_GENERIC;
  }
  SpiSetup(g_chip_config);
  // Published before the start, because the handler needs it at the first interrupt.
  g_xfer = x;
  const int r = SpiNextXfer(x);
  // Only on failure: after a success the handler has cleared the flag already, and forcing the
  // state to idle would lose the pause on which the second part of a split relies.
  if (r != 0)
    release_controller();
  return r;
}

} // namespace

spi_ops mtk_spi_ops_comip = {probe_entry, {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Completes the running transfer: sets the next state, delivers the received bytes, frees the flag
// and wakes the sender, in that order. The early returns do not post, so a spurious or late
// interrupt cannot pass for a completion.
void SpiIrqHandler(void *) {
  std::lock_guard<std::mutex> hold(g_irq_lock);
  const uint32_t status = reg_read(kRegStatus);
  if ((status & 0x3) == 0) {
    SPI_LOGE_AS("DrSpiHandleIRQ", "[%s:%d/%s]SpiIrqHandler val_val %x\n", status);
    return;
  }
  const mt_chip_conf *c = g_chip_config;
  spi_transfer *x = g_xfer;
  // The transfer is null once a sender has timed out, so a late interrupt ends here.
  if (c == nullptr || x == nullptr) {
    SPI_LOGE_AS("DrSpiHandleIRQ", "[%s:%d/%s]chip_config is NULL!!\n\n");
    return;
  }
  if (c->pause == 0) {
    g_spi_running.store(kIdle, std::memory_order_release);
  } else if (g_spi_running.load(std::memory_order_acquire) == kRunning) {
    g_spi_running.store(kPaused, std::memory_order_release);
  } else {
    SPI_LOGE_AS("DrSpiHandleIRQ", "[%s:%d/%s]Wrong spi status.\n\n");
  }
  const uint32_t L = x->len;
  if (x->rx_buf != nullptr) {
    if (c->com_mod == SPI_MODE_FIFO) {
      // Whole words come out of the FIFO but only L bytes are stored: for L = 5, two reads, with
      // one byte kept from the second. Nothing is written past the caller's length.
      for (uint32_t i = 0; i < L; i += 4) {
        const uint32_t w = reg_read(kRegRxFifo);
        for (uint32_t k = 0; k < 4 && i + k < L; ++k)
          x->rx_buf[i + k] = static_cast<uint8_t>(w >> (8 * k));
      }
    } else {
      std::memcpy(x->rx_buf, SpiRxDmaVA, L);
    }
  }
  // The final part only: the reset ends any held chip select. The first part of a split skips this
  // and stays paused.
  if (is_last_xfer == 1 && x->is_last_xfer == 1) {
    g_spi_running.store(kIdle, std::memory_order_release);
    ResetSpi();
  }
  // Cleared before the post, so the woken sender finds the flag free when it goes straight on to
  // the second part.
  g_irq_flag.store(0, std::memory_order_release);
  // Comes last because the sender may return at once, and the transfer record on its stack is then
  // gone.
  sem_post(&wait_semaphore);
}

extern "C" {

// Keeps the pointer, so the record must stay alive. Once SPI_MAX_OPS records are held, further
// ones are dropped without notice.
void arm_spi_register_driver(spi_ops *o) {
  if (ops_alloced < SPI_MAX_OPS)
    ops[ops_alloced++] = o;
}

spi_ops *arm_spi_probe(const char *name) {
  for (unsigned i = 0; i < ops_alloced; ++i)
    if (ops[i]->probe != nullptr && ops[i]->probe(name, ops[i]) != 0)
      return ops[i];
  return nullptr;
}

void spi_module_init(void) { SPI_LOGE("[%s:%d/%s]Velmora spi driver %s\n", kVersion); }

int drSpiProbe(void) {
  const int r = SpiInit();
  SPI_LOGE("[%s:%d/%s]sem_init\n\n");
  return r;
}

// May be called again: the semaphore, the mapping and the buffers are set up once, while the flag
// and the controller are reset each time.
int SpiInit(void) {
  // Comes before SpiMapRegister, which attaches the handler that posts this semaphore.
  if (!g_sem_ready) {
    sem_init(&wait_semaphore, 0, 0);
    g_sem_ready = true;
  }
  if (int r = SpiMapRegister(); r != 0)
    return r;
  SpiDMAMapping();
  g_irq_flag.store(0, std::memory_order_release);
  ResetSpi();
  l4_sleep(1);
  // Catches missing DMA buffers, which SpiDMAMapping does not report itself.
  return controller_ready() ? 0 : -1;
}

// Pulses the reset bit, leaving the other command bits as read. Does nothing while the registers
// are unmapped, so failure paths may call it freely.
void ResetSpi(void) {
  if (SpiBaseVA == 0)
    return;
  reg_write(kRegCmd, reg_read(kRegCmd) | kCmdReset);
  reg_write(kRegCmd, reg_read(kRegCmd) & ~kCmdReset);
}

// Returns the live record, not a copy: changes made through it affect the driver's settings.
mt_chip_conf *GetChipConfig(void) { return g_chip_config; }

// A null configuration loads defaults: counts of 3, 3, 10, 10 and 2, no pause, and FIFO mode,
// which is the zero left by the memset.
void SpiChipConfig(const mt_chip_conf *config) {
  mt_chip_conf *c = g_chip_config;
  if (config == nullptr) {
    const uint32_t w6 = c->cmd_bit6, w7 = c->cmd_bit7;
    std::memset(c, 0, sizeof *c);
    c->setup_time = c->hold_time = 3;
    c->high_time = c->low_time = 10;
    c->cs_idle_time = 2;
    c->cmd_bit12 = c->cmd_bit13 = 1;
    c->word16 = 1;
    c->cmd_bit6 = w6;
    c->cmd_bit7 = w7;
    return;
  }
  // Words 6 and 7 are never taken from a caller.
  const uint32_t w6 = c->cmd_bit6, w7 = c->cmd_bit7;
  std::memcpy(c, config, sizeof *c);
  c->cmd_bit6 = w6;
  c->cmd_bit7 = w7;
}

// Runs tx_length + rx_length bytes as one full duplex exchange, so each buffer that is given must
// hold the sum. Lengths above 1024 that are not a multiple of it go out in two parts.
int drSpiSend_ori(const uint8_t *tx, uint8_t *rx, uint32_t tx_length, uint32_t rx_length, const mt_chip_conf *config,
                  uint32_t last) {
  // Added in 64 bits so that two large lengths cannot wrap to a small sum and slip under the
  // limit.
  const uint64_t L = static_cast<uint64_t>(tx_length) + rx_length;
  if (config == nullptr || (config->com_mod != SPI_MODE_FIFO && config->com_mod != SPI_MODE_DMA) ||
      L > SPI_DMA_BUF_SIZE) {
    SPI_LOGE("[%s:%d/%s]refused: config %s, length %u\n", config != nullptr ? "set" : "NULL",
             static_cast<unsigned>(L));
    return SPI_ERR_ARG;
  }
  SpiChipConfig(config);
  spi_transfer x{};
  x.tx_buf = tx;
  x.rx_buf = rx;
  x.tx_len = tx_length;
  x.rx_len = rx_length;
  x.len = static_cast<uint32_t>(L);
  x.is_dma_used = config->com_mod == SPI_MODE_DMA;
  x.is_last_xfer = last;
  x.chip_config = g_chip_config;
  // 1024 and 2048 bytes go in one transfer; 1500 is split into 1024 and 476.
  if (L <= SPI_PACKET_BYTES || L % SPI_PACKET_BYTES == 0)
    return SpiTransfer(&x);

  // A multiple of the packet size under pause, then the rest, with the chip
  // select held in between.
  const uint32_t head = static_cast<uint32_t>(L) / SPI_PACKET_BYTES * SPI_PACKET_BYTES;
  is_last_xfer = 0;
  // Set in the driver's copy after SpiChipConfig, so the caller's configuration keeps its own
  // value.
  g_chip_config->pause = 1;
  x.len = head;
  int r = SpiTransfer(&x);
  if (r == 0) {
    is_last_xfer = 1;
    // The second part ends the chip select even if the caller passed last as 0.
    x.is_last_xfer = 1;
    x.tx_buf = tx != nullptr ? tx + head : nullptr;
    x.rx_buf = rx != nullptr ? rx + head : nullptr;
    x.len = static_cast<uint32_t>(L) - head;
    r = SpiTransfer(&x);
  }
  if (r != 0) {
    // Nothing may keep the chip select asserted after a failed split.
    ResetSpi();
    release_controller();
  }
  is_last_xfer = 1;
  return r;
}

int drSpiSend_classic(const uint8_t *tx, uint8_t *rx, uint32_t length, const mt_chip_conf *config, uint32_t last) {
  return drSpiSend_ori(tx, rx, length, 0, config, last);
}

// With no receive length, the answer overwrites tx, which must therefore be writable despite the
// const. Otherwise tx is copied to the front of rx, and rx is both sent and overwritten.
int drSpiSend(const uint8_t *tx, uint8_t *rx, uint32_t tx_length, uint32_t rx_length, const mt_chip_conf *config,
              uint32_t last) {
  if (rx_length != 0 && rx_length < tx_length) {
    std::printf("%s:%d->rx_len=%d tx_len=%d\n", __func__, __LINE__, static_cast<int>(rx_length),
                static_cast<int>(tx_length));
    return SPI_ERR_ARG;
  }
  if (rx_length == 0)
    return drSpiSend_ori(tx, const_cast<uint8_t *>(tx), tx_length, 0, config, last);
  if (tx == nullptr || rx == nullptr)
    return SPI_ERR_ARG;
  // memmove allows tx and rx to overlap. With 3 bytes to send and 40 to receive, bytes 3 to 39 go
  // out as rx held them, so the caller should fill them beforehand.
  std::memmove(rx, tx, tx_length);
  return drSpiSend_ori(rx, rx, rx_length, 0, config, last);
}

} // extern "C"
