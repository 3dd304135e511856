// The MSDC host layer: windows, reset, clock, bus width, data time-out,
// commands, PIO data, interrupt waits, tuning, pads, power and the
// register dump. Messages go to the console.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <l4host/l4.h>

#include "msdc/msdc.h"
#include "msdc/msdc_hw.h"
#include "vmbridge/io.h"

namespace {

// Drives the controller by polling its registers. Initialisation maps the windows, resets the
// controller and leaves it at the minimum clock on a 1-bit bus. After that a command is issued and
// its response awaited, and for data commands a PIO call then moves the bytes through the FIFO and
// waits for completion. Errors end in an abort that resets the controller and clears its flags, so
// the next command starts from an idle state. Clock, time-out and tuning values are kept in the
// host record, and later calls build on them.
constexpr uint32_t kPads[] = {MSDC_GPIO_PAD_CLK, MSDC_GPIO_PAD_CMD, MSDC_GPIO_PAD_DAT, MSDC_GPIO_PAD_RST,
                              MSDC_GPIO_PAD_DS};

msdc_host g_hosts[MSDC_HOSTS];
// Set once both windows are mapped and cleared by msdc_deinit, so a host cannot be initialised
// twice in between.
bool g_mapped[MSDC_HOSTS];

const char *const kDeviceNames[MSDC_HOSTS] = {"MTK6795_MMC0", "MTK6795_MMC1", "MTK6795_MMC2", "MTK6795_MMC3"};
constexpr const char *kGpioName = "MTK6795_GPIO";

constexpr int kResetPasses = 5, kResetPolls = 1000, kResetSleepUs = 200;
// With the 1 ms sleep in intr_wait this is more than a minute; the PIO loops use the same count
// with sleeps of 1 us.
constexpr uint32_t kIntrPolls = 0xFFFF;
constexpr uint32_t kBusyPolls = 0xFFFF;

uint32_t rd(const msdc_host *h, uint32_t off) { return readl(h->base + off); }
void wr(const msdc_host *h, uint32_t off, uint32_t v) { writel(v, h->base + off); }
void set_bits(const msdc_host *h, uint32_t off, uint32_t bits) { wr(h, off, rd(h, off) | bits); }
// Bits of v that do not fit the field are cut off by the mask, so neighbouring fields stay intact.
void set_field(const msdc_host *h, uint32_t off, uint32_t mask, uint32_t shift, uint32_t v) {
  wr(h, off, (rd(h, off) & ~mask) | ((v << shift) & mask));
}

// Polls until `bit` of `off` clears: passes of polls with a sleep between.
bool wait_clear(const msdc_host *h, uint32_t off, uint32_t bit) {
  // At most 5000 reads, with 1 ms of sleep in total. A bit that clears at once costs a single
  // read.
  for (int pass = 0; pass < kResetPasses; ++pass) {
    for (int i = 0; i < kResetPolls; ++i)
      if ((rd(h, off) & bit) == 0)
        return true;
    l4_usleep(kResetSleepUs);
  }
  return false;
}

// Returns 0 when the device is unknown. The handles go back to the caller, who can request further
// resources of the same device with them.
uintptr_t map_window(const char *name, l4io_device_handle_t *dev, l4io_resource_handle_t *res) {
  l4io_device_t record{};
  if (tvm_io_lookup_device(name, dev, &record, res) != 0)
    return 0;
  return tvm_io_request_resource_iomem(*dev, res);
}

void set_pins(msdc_host *h, uint32_t mode) {
  std::printf("[SD%d] Pins mode(%d), none(0), down(1), up(2), keep(3)\n", h->id, static_cast<int>(mode));
  if (h->gpio == 0)
    return;
  for (uint32_t pad : kPads) {
    // Both pull bits are cleared first, so mode 0 leaves the pull disabled. Mode 2 writes 6 into
    // the low three bits (enable and up), and 5 (enable and down) for the clock pad.
    uint32_t v = readl(h->gpio + pad) & ~(MSDC_GPIO_PULL_SEL_MASK | MSDC_GPIO_PULL_EN);
    // The clock pad is never pulled up: it is driven.
    const uint32_t m = pad == MSDC_GPIO_PAD_CLK && mode == 2 ? 1 : mode;
    if (m != 0)
      v |= MSDC_GPIO_PULL_EN | (m & MSDC_GPIO_PULL_SEL_MASK);
    writel(v, h->gpio + pad);
  }
}

void set_driving(msdc_host *h) {
  if (h->gpio == 0)
    return;
  for (uint32_t pad : kPads) {
    // The clock pad gets the stronger setting: 3 puts 0x30 into bits 4-6, the other pads get 0x20.
    const uint32_t drive = pad == MSDC_GPIO_PAD_CLK ? 3 : 2;
    writel((readl(h->gpio + pad) & ~MSDC_GPIO_DRIVE_MASK) | (drive << MSDC_GPIO_DRIVE_SHIFT), h->gpio + pad);
  }
}

// The effect on the hardware is the pulls: up when the card is turned on, down when it is turned
// off.
void power(msdc_host *h, bool on) {
  std::printf("[SD%d] Turn %s %s power \n", h->id, on ? "on" : "off", "card");
  if (on) {
    set_pins(h, 2);
    std::printf("[SD%d] Turn %s %s power \n", h->id, "on", "host");
    std::printf("[SD%d] Turn %s %s clock \n ========== 1 ============ ", h->id, "on", "host");
    std::printf("\n");
  } else {
    std::printf("[SD%d] Turn %s %s clock \n ========== 1 ============ ", h->id, "off", "host");
    std::printf("\n");
    set_pins(h, 1);
  }
}

// Waits for any of `bits` in MSDC_INT; the bits seen are cleared.
uint32_t intr_wait(msdc_host *h, uint32_t bits) {
  for (uint32_t i = 0; i < kIntrPolls; ++i) {
    const uint32_t v = rd(h, MSDC_INT);
    if (v & bits) {
      // Writing a 1 clears a flag, so only the awaited bits are written back. Others stay pending
      // for a later wait, such as a transfer completion that arrives while the command response is
      // still awaited.
      wr(h, MSDC_INT, v & bits);
      if (v & ~bits)
        std::printf("[SD%d]<CHECKME> Unexpected INT(0x%x)\n", h->id, v & ~bits);
      return v & bits;
    }
    l4_sleep(1);
  }
  std::printf("[%s]: failed to get event\n", "msdc_intr_wait");
  msdc_dump_register(h);
  // Zero means a time-out, as every other return holds at least one of the awaited bits.
  return 0;
}

struct reg_name {
  uint32_t off;
  const char *name;
};
constexpr reg_name kDumpRegs[] = {
    {MSDC_CFG, "MSDC_CFG"}, {MSDC_IOCON, "MSDC_IOCON"}, {MSDC_PS, "MSDC_PS"}, {MSDC_INT, "MSDC_INT"},
    {MSDC_INTEN, "MSDC_INTEN"}, {MSDC_FIFOCS, "MSDC_FIFOCS"}, {MSDC_TXDATA, "MSDC_TXDATA"},
    {MSDC_RXDATA, "MSDC_RXDATA"}, {SDC_CFG, "SDC_CFG"}, {SDC_CMD, "SDC_CMD"}, {SDC_ARG, "SDC_ARG"},
    {SDC_STS, "SDC_STS"}, {SDC_RESP0, "SDC_RESP0"}, {SDC_RESP1, "SDC_RESP1"}, {SDC_RESP2, "SDC_RESP2"},
    {SDC_RESP3, "SDC_RESP3"}, {SDC_BLK_NUM, "SDC_BLK_NUM"}, {SDC_CSTS, "SDC_CSTS"}, {SDC_CSTS_EN, "SDC_CSTS_EN"},
    {SDC_DATCRC_STS, "SDC_DATCRC_STS"}, {EMMC_CFG0, "EMMC_CFG0"}, {EMMC_CFG1, "EMMC_CFG1"},
    {EMMC_STS, "EMMC_STS"}, {EMMC_IOCON, "EMMC_IOCON"}, {SDC_ACMD_RESP, "SDC_ACMD_RESP"},
    {SDC_ACMD19_TRG, "SDC_ACMD19_TRG"}, {SDC_ACMD19_STS, "SDC_ACMD19_STS"}, {MSDC_DMA_SA, "MSDC_DMA_SA"},
    {MSDC_DMA_CA, "MSDC_DMA_CA"}, {MSDC_DMA_CTRL, "MSDC_DMA_CTRL"}, {MSDC_DMA_CFG, "MSDC_DMA_CFG"},
    {MSDC_DBG_SEL, "MSDC_DBG_SEL"}, {MSDC_DBG_OUT, "MSDC_DBG_OUT"}, {MSDC_PATCH_BIT0, "MSDC_PATCH_BIT0"},
    {MSDC_PATCH_BIT1, "MSDC_PATCH_BIT1"}, {MSDC_PAD_TUNE, "MSDC_PAD_TUNE"}, {MSDC_DAT_RDDLY0, "MSDC_DAT_RDDLY0"},
    {MSDC_DAT_RDDLY1, "MSDC_DAT_RDDLY1"}, {MSDC_HW_DBG, "MSDC_HW_DBG"}, {MSDC_VERSION, "MSDC_VERSION"},
    {EMMC50_CFG0, "EMMC50_CFG0"}, {EMMC50_CFG1, "EMMC50_CFG1"}, {EMMC50_CFG2, "EMMC50_CFG2"},
    {EMMC50_CFG3, "EMMC50_CFG3"}, {EMMC50_CFG4, "EMMC50_CFG4"},
};

// A word that could not be mapped has address 0 and reads as 0, so the dump still works without
// it.
uint32_t hint(const msdc_host *h, int i) { return h->hint[i] != 0 ? readl(h->hint[i]) : 0; }

} // namespace

extern "C" {

msdc_host *msdc_get_host(int id) { return id >= 0 && id < MSDC_HOSTS ? &g_hosts[id] : nullptr; }

// The controller clears the reset bit itself when it has finished. A time-out is only printed and
// the caller carries on.
void msdc_reset(msdc_host *h) {
  set_bits(h, MSDC_CFG, MSDC_CFG_RST);
  if (!wait_clear(h, MSDC_CFG, MSDC_CFG_RST))
    std::printf("[SD%d] reset time-out\n", h->id);
}

void msdc_clr_fifo(msdc_host *h) {
  set_bits(h, MSDC_FIFOCS, MSDC_FIFOCS_CLR);
  if (!wait_clear(h, MSDC_FIFOCS, MSDC_FIFOCS_CLR))
    std::printf("[SD%d] FIFO clear time-out\n", h->id);
}

void msdc_abort(msdc_host *h) {
  // The state is printed first, because the reset and the FIFO clear destroy it.
  std::printf("[SD%d] Abort: MSDC_FIFOCS=%xh MSDC_PS=%xh SDC_STS=%xh\n", h->id, rd(h, MSDC_FIFOCS), rd(h, MSDC_PS),
              rd(h, SDC_STS));
  msdc_reset(h);
  msdc_clr_fifo(h);
  const uint32_t fifo = rd(h, MSDC_FIFOCS);
  const uint32_t tx = (fifo & MSDC_FIFOCS_TXCNT_MASK) >> MSDC_FIFOCS_TXCNT_SHIFT, rx = fifo & MSDC_FIFOCS_RXCNT_MASK;
  if (tx != 0 || rx != 0)
    std::printf("[SD%d] Abort: TXFIFO(%d), RXFIFO(%d) != 0\n", h->id, static_cast<int>(tx), static_cast<int>(rx));
  // Writing the pending flags back clears them all. A stale error flag would otherwise be taken
  // for the result of the next command or transfer.
  wr(h, MSDC_INT, rd(h, MSDC_INT));
}

uint32_t msdc_timeout_units(uint32_t ns, uint32_t clks, uint32_t sclk, int ddr) {
  // The product needs 64 bits: 100 ms at 50 MHz is 5 * 10^15 before the division. Both divisions
  // round up, so the time-out is never shorter than asked for. The 5000000 cycles of this example
  // give 5 units of 2^20, as 4 would be too few.
  const uint64_t cycles = (static_cast<uint64_t>(ns) * sclk + 999999999u) / 1000000000u;
  uint64_t n = (cycles + clks + 0xFFFFF) >> 20;
  if (ddr)
    n *= 2;
  return n > 255 ? 255u : static_cast<uint32_t>(n);
}

void msdc_set_timeout(msdc_host *h, uint32_t ns, uint32_t clks) {
  // The request is remembered in time units, so that msdc_set_clk can convert it again for another
  // clock.
  h->timeout_ns = ns;
  h->timeout_clks = clks;
  const uint32_t n = msdc_timeout_units(ns, clks, h->sclk, h->ddr);
  // The field holds the count minus 1, so 5 units are written as 4. Both 0 and 1 units become 0,
  // the shortest setting.
  const uint32_t dtoc = n < 2 ? 0 : n - 1;
  set_field(h, SDC_CFG, SDC_CFG_DTOC_MASK, SDC_CFG_DTOC_SHIFT, dtoc);
  std::printf("[SD%d] Set read data timeout: %dns %dclks -> %d x 1048576 cycles, mode:%d, clk_freq=%dKHz \n", h->id,
              static_cast<int>(ns), static_cast<int>(clks), static_cast<int>(dtoc + 1), h->ddr ? 2 : 0,
              static_cast<int>(h->sclk / 1000));
}

void msdc_set_clk(msdc_host *h, int ddr, uint32_t hz) {
  uint32_t mode, div, sclk;
  if (hz == 0)
    hz = h->f_min;
  if (ddr) {
    mode = 2;
    div = hz >= h->src_clk / 4 ? 0 : (h->src_clk + 4 * hz - 1) / (4 * hz);
    sclk = div == 0 ? h->src_clk / 4 : h->src_clk / (8 * div);
  } else if (hz >= h->src_clk) {
    mode = 1;
    div = 0;
    sclk = h->src_clk;
  } else {
    mode = 0;
    // The divider is rounded up, so the clock never exceeds the request. From 200 MHz, 52 MHz
    // gives divider 1 and 50 MHz, 26 MHz gives 2 and 25 MHz, and 260 kHz gives 193 and about 259
    // kHz. Divider 0 halves the source clock.
    div = hz >= h->src_clk / 2 ? 0 : (h->src_clk + 4 * hz - 1) / (4 * hz);
    sclk = div == 0 ? h->src_clk / 2 : h->src_clk / (4 * div);
  }
  if (div > 255) {
    div = 255;
    sclk = h->src_clk / (4 * div);
  }
  wr(h, MSDC_CFG, (rd(h, MSDC_CFG) & ~(MSDC_CFG_CKMOD_MASK | MSDC_CFG_CKDIV_MASK)) | (mode << MSDC_CFG_CKMOD_SHIFT) |
                      (div << MSDC_CFG_CKDIV_SHIFT));
  // The new setting takes time to settle, and a command sent before the stable bit is set would
  // run on an unsettled clock.
  for (uint32_t i = 0; i < kBusyPolls && (rd(h, MSDC_CFG) & MSDC_CFG_CKSTB) == 0; ++i)
    l4_usleep(10);
  // The real clock is stored, not the requested one: the time-out below and the halving in the
  // card layer's write retries are computed from it. It has to be set before msdc_set_timeout is
  // called.
  h->sclk = sclk;
  h->ddr = ddr;
  std::printf("[SD%d] SET_CLK(%dkHz): SCLK(%dkHz) MODE(%d) DDR(%d) DIV(%d) DS(%d) RS(%d)\n", h->id,
              static_cast<int>(hz / 1000), static_cast<int>(sclk / 1000), static_cast<int>(mode), ddr,
              static_cast<int>(div), (rd(h, MSDC_IOCON) & MSDC_IOCON_DSPL) ? 1 : 0,
              (rd(h, MSDC_IOCON) & MSDC_IOCON_RSPL) ? 1 : 0);
  // The data time-out is counted in clocks: it follows the clock.
  if (h->timeout_ns != 0)
    msdc_set_timeout(h, h->timeout_ns, h->timeout_clks);
}

// Changes only the host's side; the card has to be switched with its own command. Any width other
// than 8 or 4 selects a single line.
void msdc_set_buswidth(msdc_host *h, uint32_t width) {
  const uint32_t v = width == 8 ? 2 : width == 4 ? 1 : 0;
  set_field(h, SDC_CFG, SDC_CFG_BUSWIDTH_MASK, SDC_CFG_BUSWIDTH_SHIFT, v);
  std::printf("[SD%d] Bus Width: %d\n", h->id, static_cast<int>(width));
}

void msdc_dump_register(msdc_host *h) {
  for (const reg_name &r : kDumpRegs) {
    // Reading the receive register would pop bytes from the FIFO and change the state being
    // dumped, so the data registers are skipped.
    if (r.off == MSDC_TXDATA || r.off == MSDC_RXDATA)
      std::printf("Reg[%x] %s = not read\n", r.off, r.name);
    else
      std::printf("Reg[%x] %s = 0x%x\n", r.off, r.name, rd(h, r.off));
  }
  std::printf(" pll[0x1020925c][bit0~1 should be 0x1]=0x%x\n", hint(h, 0));
  std::printf(" pll[0x10209250][bit0 should be 0x1]=0x%x\n", hint(h, 1));
  std::printf(" mux[0x10000070][should be 0x02060301]=0x%x\n", hint(h, 2));
  std::printf(" clk[0x10003018][bit13 for msdc0, bit14 for msdc1]=0x%x\n", hint(h, 3));
  std::printf(" VEMC: on\n");
  for (uint32_t i = 0; i < 40; ++i) {
    // The debug output shows whichever signal group is selected, so each selector value is written
    // before the read. The selector is set back to 0 at the end.
    wr(h, MSDC_DBG_SEL, i);
    std::printf("SW_DBG_SEL: write reg[%x] to 0x%x\n", MSDC_DBG_SEL, i);
    std::printf("SW_DBG_OUT: read  reg[%x] to 0x%x\n", MSDC_DBG_OUT, rd(h, MSDC_DBG_OUT));
  }
  wr(h, MSDC_DBG_SEL, 0);
}

int msdc_init(int id) {
  msdc_host *h = msdc_get_host(id);
  if (h == nullptr || g_mapped[id])
    return MSDC_ERR_NODEV;
  std::memset(h, 0, sizeof *h);
  std::printf("[%s]: msdc%d Host controller intialization start in preloader\n", "msdc_init", id);
  l4io_device_handle_t dev = 0, gdev = 0;
  l4io_resource_handle_t res = 0, gres = 0;
  h->base = map_window(kDeviceNames[id], &dev, &res);
  h->gpio = map_window(kGpioName, &gdev, &gres);
  // On failure g_mapped stays false, so a later call can try again.
  if (h->base == 0 || h->gpio == 0) {
    std::printf("[%s]: msdc%d cannot map its register windows\n", "msdc_init", id);
    return MSDC_ERR_NODEV;
  }
  // The clock, mux and power words of the dump, where the table has them.
  for (int i = 0; i < MSDC_HINT_COUNT; ++i)
    h->hint[i] = tvm_io_request_resource_iomem(dev, &res);
  g_mapped[id] = true;
  h->id = id;
  h->src_clk = MSDC_SRC_CLK_HZ;
  h->f_min = 260000;
  h->f_max = 100000000;
  h->ocr_avail = 0x00FF8000; // 2.7-3.6 V
  h->caps = MSDC_CAP_4BIT | MSDC_CAP_8BIT | MSDC_CAP_HIGHSPEED;
  h->blklen = MSDC_BLOCK;
  // The limit for one command: 1024 blocks of 512 bytes are 512 KiB. The card layer splits larger
  // requests.
  h->max_blk_count = 1024;

  set_bits(h, MSDC_CFG, MSDC_CFG_MODE | MSDC_CFG_PIO);
  msdc_reset(h);
  msdc_clr_fifo(h);
  const uint32_t pending = rd(h, MSDC_INT);
  // Flags left from earlier use are cleared before the first command, which would otherwise see
  // them as its own.
  wr(h, MSDC_INT, pending);
  if (rd(h, MSDC_INT) != 0)
    std::printf("[ASSERT] MSDC_INT is NOT clear\n");
  // The delays and sampling edges start at zero, and so does the latch field in bits 10-14 of the
  // default patch word. This matches the zeroed tuning fields of the host record, from which
  // msdc_tune_bread counts on.
  wr(h, MSDC_PAD_TUNE, 0);
  wr(h, MSDC_DAT_RDDLY0, 0);
  wr(h, MSDC_DAT_RDDLY1, 0);
  wr(h, MSDC_IOCON, 0);
  wr(h, MSDC_PATCH_BIT0, MSDC_PATCH_BIT0_DEFAULT);
  wr(h, MSDC_PATCH_BIT1, 0);
  set_bits(h, SDC_CFG, SDC_CFG_DEFAULT_SDIO);
  set_driving(h);
  power(h, true);
  msdc_set_buswidth(h, 1);
  // Identification starts at the lowest clock on one line, since the card's abilities are not
  // known yet. The time-out is set afterwards because it is converted with the clock chosen here.
  msdc_set_clk(h, 0, h->f_min);
  wr(h, MSDC_INTEN, MSDC_INT_CMD_ALL | MSDC_INT_ACMD_ALL | MSDC_INT_DATA_ALL);
  msdc_set_timeout(h, 100000000, 0);
  std::printf("[%s]: msdc%d Host controller intialization done in preloader\n", "msdc_init", id);
  return 0;
}

void msdc_deinit(int id) {
  msdc_host *h = msdc_get_host(id);
  if (h == nullptr || !g_mapped[id])
    return;
  // The pads are set while the record still holds the GPIO address; the memset below erases it.
  power(h, false);
  g_mapped[id] = false;
  std::memset(h, 0, sizeof *h);
}

// Covers the command and its response only. For a data command the caller goes on with
// msdc_pio_read or msdc_pio_write, which collects the data flags left in MSDC_INT. Each failure
// goes through msdc_abort before returning.
int msdc_cmd(msdc_host *h, uint32_t opcode, uint32_t arg, uint32_t rsptyp, uint32_t dtype, int write,
             uint32_t blocks, uint32_t autocmd, uint32_t *resp) {
  uint32_t i = 0;
  // The command line must be idle before the command register is written. A line that stays busy
  // is reported as MMC_ERR_CMDTMO, which the card layer does not retry.
  while ((rd(h, SDC_STS) & SDC_STS_CMDBUSY) && ++i < kBusyPolls)
    l4_usleep(1);
  if (i >= kBusyPolls) {
    std::printf("[SD%d] CMD(%d): SDC_IS_CMD_BUSY timeout\n", h->id, static_cast<int>(opcode));
    msdc_abort(h);
    return MMC_ERR_CMDTMO;
  }
  // Commands with busy signalling or data wait for the data lines too.
  if (rsptyp == SDC_RSP_R1B || dtype != SDC_DTYPE_NONE) {
    i = 0;
    while ((rd(h, SDC_STS) & SDC_STS_SDCBUSY) && ++i < kBusyPolls)
      l4_usleep(1);
    if (i >= kBusyPolls) {
      std::printf("[SD%d] CMD(%d): SDC_IS_BUSY timeout\n", h->id, static_cast<int>(opcode));
      msdc_abort(h);
      return MMC_ERR_CMDTMO;
    }
  }
  if (dtype != SDC_DTYPE_NONE)
    wr(h, SDC_BLK_NUM, blocks);
  // The block length goes in only with data. A single-block read, CMD17 with an R1 response and
  // 512 bytes, gives 0x11 | 0x80 | 0x800 | 0x02000000 = 0x02000891.
  const uint32_t cmd = (opcode & SDC_CMD_OPC_MASK) | (rsptyp << SDC_CMD_RSPTYP_SHIFT) |
                       (dtype << SDC_CMD_DTYPE_SHIFT) | (write ? SDC_CMD_RW : 0) |
                       (opcode == 12 ? SDC_CMD_STOP : 0) |
                       (dtype != SDC_DTYPE_NONE ? (h->blklen << SDC_CMD_BLKLEN_SHIFT) : 0) |
                       (autocmd << SDC_CMD_AUTOCMD_SHIFT);
  wr(h, SDC_ARG, arg);
  // Writing the command register starts the command, so the argument and the block count must
  // already be in place.
  wr(h, SDC_CMD, cmd);
  const uint32_t got = intr_wait(h, MSDC_INT_CMD_ALL);
  if (got & MSDC_INT_CMDRDY) {
    if (resp != nullptr) {
      resp[0] = rd(h, SDC_RESP0);
      if (rsptyp == SDC_RSP_R2) {
        resp[1] = rd(h, SDC_RESP1);
        resp[2] = rd(h, SDC_RESP2);
        resp[3] = rd(h, SDC_RESP3);
      }
    }
    return MMC_ERR_NONE;
  }
  if (got & MSDC_INT_CMDTMO) {
    std::printf("[SD%d] CMD(%d): RSP(%d) ERR(CMDTO) AUTO(%d)\n", h->id, static_cast<int>(opcode),
                static_cast<int>(rsptyp), static_cast<int>(autocmd));
    msdc_abort(h);
    return MMC_ERR_CMDTMO;
  }
  if (got & MSDC_INT_RSPCRCERR) {
    std::printf("[SD%d] CMD(%d): RSP(%d) ERR(BADCRC)\n", h->id, static_cast<int>(opcode), static_cast<int>(rsptyp));
    msdc_abort(h);
    return MMC_ERR_CMDCRC;
  }
  // Reached when the wait ended without any command flag. The card layer repeats a transfer after
  // this error, but without tuning.
  std::printf("[SD%d] CMD(%d): RSP(%d) ERR(INVALID), Status:%x\n", h->id, static_cast<int>(opcode),
              static_cast<int>(rsptyp), got);
  msdc_abort(h);
  return MMC_ERR_INVALID;
}

int msdc_pio_read(msdc_host *h, uint8_t *buf, uint32_t size) {
  uint32_t left = size, idle = 0;
  while (left > 0) {
    const uint32_t ints = rd(h, MSDC_INT);
    // Errors are checked before the FIFO is drained, so a broken transfer ends here instead of
    // waiting for bytes that will not come. If both flags are set, the CRC error is reported.
    if (ints & (MSDC_INT_DATCRCERR | MSDC_INT_DATTMO)) {
      wr(h, MSDC_INT, ints & (MSDC_INT_DATCRCERR | MSDC_INT_DATTMO));
      const uint32_t rx = rd(h, MSDC_FIFOCS) & MSDC_FIFOCS_RXCNT_MASK;
      if (ints & MSDC_INT_DATCRCERR)
        std::printf("[SD%d] DAT CRC error (0x%x), Left:%d/%d bytes, RXFIFO:%d\n", h->id, ints,
                    static_cast<int>(left), static_cast<int>(size), static_cast<int>(rx));
      else
        std::printf("[SD%d] DAT TMO error (0x%x), Left: %d/%d bytes, RXFIFO:%d\n", h->id, ints,
                    static_cast<int>(left), static_cast<int>(size), static_cast<int>(rx));
      msdc_abort(h);
      return ints & MSDC_INT_DATCRCERR ? MMC_ERR_BADCRC : MMC_ERR_DATTMO;
    }
    // Never more than the transfer has left, whatever the FIFO claims. A
    // read of the data register pops up to four bytes.
    uint32_t avail = rd(h, MSDC_FIFOCS) & MSDC_FIFOCS_RXCNT_MASK;
    if (avail > left)
      avail = left;
    // Whole words until the transfer's last bytes.
    if (avail < left)
      avail &= ~3u;
    if (avail == 0) {
      // Counts empty polls in a row and restarts whenever bytes arrive, so a slow transfer is not
      // cut off while it makes progress.
      if (++idle > kIntrPolls) {
        std::printf("[SD%d] PIO Read Error (%d)\n", h->id, MMC_ERR_DATTMO);
        msdc_abort(h);
        return MMC_ERR_DATTMO;
      }
      l4_usleep(1);
      continue;
    }
    idle = 0;
    while (avail > 0) {
      const uint32_t w = rd(h, MSDC_RXDATA);
      const uint32_t n = avail < 4 ? avail : 4;
      // The copy takes only the valid bytes of the word and puts no alignment demand on the
      // caller's buffer.
      std::memcpy(buf, &w, n);
      buf += n;
      avail -= n;
      left -= n;
    }
  }
  // An automatic CMD12 or CMD23 ends with the transfer.
  const uint32_t got = intr_wait(h, MSDC_INT_DATA_ALL | MSDC_INT_ACMD_ALL);
  if (got & MSDC_INT_XFER_COMPL)
    return MMC_ERR_NONE;
  std::printf("[SD%d] PIO Read Error (%d)\n", h->id, static_cast<int>(got));
  msdc_abort(h);
  // A CRC error or time-out lets the card layer tune and retry. Anything else, including a wait
  // that saw no flag at all, becomes MMC_ERR_RDERR, on which it gives up.
  return got & MSDC_INT_DATCRCERR ? MMC_ERR_BADCRC : got & MSDC_INT_DATTMO ? MMC_ERR_DATTMO : MMC_ERR_RDERR;
}

int msdc_pio_write(msdc_host *h, const uint8_t *buf, uint32_t size) {
  uint32_t left = size, idle = 0;
  while (left > 0) {
    const uint32_t ints = rd(h, MSDC_INT);
    if (ints & (MSDC_INT_DATCRCERR | MSDC_INT_DATTMO)) {
      wr(h, MSDC_INT, ints & (MSDC_INT_DATCRCERR | MSDC_INT_DATTMO));
      std::printf("[SD%d] PIO Write Error (%d)\n", h->id, static_cast<int>(ints));
      msdc_abort(h);
      return ints & MSDC_INT_DATCRCERR ? MMC_ERR_BADCRC : MMC_ERR_DATTMO;
    }
    // Completion with bytes still unsent means that controller and caller disagree about the
    // length. The read loop has no such check, since a read may complete while its last bytes are
    // still in the FIFO.
    if (ints & MSDC_INT_XFER_COMPL) {
      std::printf("[SD%d]<CHECKME> XFER_COMPL before all data written\n", h->id);
      msdc_abort(h);
      return MMC_ERR_WRERR;
    }
    const uint32_t used = (rd(h, MSDC_FIFOCS) & MSDC_FIFOCS_TXCNT_MASK) >> MSDC_FIFOCS_TXCNT_SHIFT;
    // The count field can hold up to 255, so a value above the FIFO size is treated as full; the
    // subtraction would otherwise wrap. With 100 bytes queued, 28 fit.
    uint32_t room = used < MSDC_FIFO_SIZE ? MSDC_FIFO_SIZE - used : 0;
    if (room > left)
      room = left;
    if (room < left)
      room &= ~3u;
    if (room == 0) {
      if (++idle > kIntrPolls) {
        std::printf("[SD%d] PIO Write Error (%d)\n", h->id, MMC_ERR_DATTMO);
        msdc_abort(h);
        return MMC_ERR_DATTMO;
      }
      l4_usleep(1);
      continue;
    }
    idle = 0;
    while (room > 0) {
      // A write of the data register pushes up to four bytes.
      const uint32_t n = room < 4 ? room : 4;
      // Zeroed so that a final piece of fewer than four bytes is padded with zeros, not stack
      // content.
      uint32_t w = 0;
      std::memcpy(&w, buf, n);
      wr(h, MSDC_TXDATA, w);
      buf += n;
      room -= n;
      left -= n;
    }
  }
  const uint32_t got = intr_wait(h, MSDC_INT_DATA_ALL | MSDC_INT_ACMD_ALL);
  if (got & MSDC_INT_XFER_COMPL)
    return MMC_ERR_NONE;
  std::printf("[SD%d] PIO Write Error (%d)\n", h->id, static_cast<int>(got));
  msdc_abort(h);
  return got & MSDC_INT_DATCRCERR ? MMC_ERR_BADCRC : got & MSDC_INT_DATTMO ? MMC_ERR_DATTMO : MMC_ERR_WRERR;
}

int msdc_tune_cmd(msdc_host *h, uint32_t opcode, uint32_t arg) {
  // Tries all 32 delays on one latch edge and then on the other, 64 settings at most. The first
  // one that gets a response stays programmed and is recorded in the host. Any error counts as a
  // failed setting, so the opcode should be one the card answers in its present state.
  for (uint32_t rspl = 0; rspl < 2; ++rspl) {
    for (uint32_t dly = 0; dly <= MSDC_DAT_RDDLY_MAX; ++dly) {
      set_field(h, MSDC_PAD_TUNE, MSDC_PAD_TUNE_CMDRRDLY_MASK, MSDC_PAD_TUNE_CMDRRDLY_SHIFT, dly);
      wr(h, MSDC_IOCON, rspl ? (rd(h, MSDC_IOCON) | MSDC_IOCON_RSPL) : (rd(h, MSDC_IOCON) & ~MSDC_IOCON_RSPL));
      uint32_t resp[4];
      const int r = msdc_cmd(h, opcode, arg, SDC_RSP_R1, SDC_DTYPE_NONE, 0, 0, 0, resp);
      std::printf("[SD%d] <TUNE_CMD><%d><%s> CMDRRDLY=%d, RSPL=%dh\n", h->id, static_cast<int>(opcode),
                  r == 0 ? "PASS" : "FAIL", static_cast<int>(dly), static_cast<int>(rspl));
      if (r == 0) {
        h->cmd_rdly = dly;
        h->rspl = rspl;
        return 0;
      }
    }
  }
  return MMC_ERR_CMDCRC;
}

int msdc_tune_bread(msdc_host *h) {
  // One step further on each call: a read delay for all data lines, then
  // the sampling edge, then the latch clock.
  h->rd_dly = (h->rd_dly + 1) % (MSDC_DAT_RDDLY_MAX + 1);
  if (h->rd_dly == 0) {
    h->dspl ^= 1;
    if (h->dspl == 0)
      h->latch = (h->latch + 1) % 32;
  }
  const uint32_t d = h->rd_dly;
  // The same delay for four lines in one word: delay 5 gives 0x05050505. Two such words cover the
  // eight data lines.
  const uint32_t word = d | d << 8 | d << 16 | d << 24;
  wr(h, MSDC_DAT_RDDLY0, word);
  wr(h, MSDC_DAT_RDDLY1, word);
  wr(h, MSDC_IOCON, h->dspl ? (rd(h, MSDC_IOCON) | MSDC_IOCON_DSPL) : (rd(h, MSDC_IOCON) & ~MSDC_IOCON_DSPL));
  set_field(h, MSDC_PATCH_BIT0, 0x1Fu << MSDC_PATCH_BIT0_CKGEN_MSDC_DLY_SEL_SHIFT,
            MSDC_PATCH_BIT0_CKGEN_MSDC_DLY_SEL_SHIFT, h->latch);
  std::printf("[SD%d] <TUNE_BREAD> DAT_RDDLY0=0x%x DAT_RDDLY1=0x%x DSPL=%d CKGEN_DLY_SEL=%d\n", h->id, word, word,
              static_cast<int>(h->dspl), static_cast<int>(h->latch));
  return 0;
}

} // extern "C"
