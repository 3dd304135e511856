// The card layer: JEDEC eMMC and SD identification and set-up, EXT_CSD
// switches, block transfers with retries and tuning, erase, write
// protection, recovery and the self-test.
#include <cstdio>
#include <cstring>

#include <l4host/l4.h>

#include "msdc/msdc.h"
#include "msdc/msdc_hw.h"

namespace {

// Identifies and sets up one card per host slot, then moves blocks through the host layer's
// command and PIO calls. Set-up follows the bus protocol: reset, operating conditions, CID,
// relative address, CSD, selection, the SD or eMMC switches, and only then the faster clock. A
// block request is checked against the capacity and cut into pieces; each piece is a command, a
// data phase and a status poll, retried with tuning. These paths rely on the address, capacity and
// flags that set-up leaves in the slot, so set-up has to run first.
mmc_card g_cards[MSDC_HOSTS];

// Each failed power-up poll sleeps 10 ms, so a card gets about one second to finish powering up.
constexpr int kRetries = 100;
constexpr int kCsdRetries = 10000;
constexpr int kTransferTries = 3;
constexpr uint32_t kStatusPolls = 10000;

// Card states (R1 bits 9-12) and status bits.
enum { ST_TRAN = 4, ST_DATA = 5, ST_RCV = 6, ST_PRG = 7 };
constexpr uint32_t R1_SWITCH_ERROR = 0x80, R1_READY_FOR_DATA = 0x100;
// Bit 31 of the OCR is set once power-up has finished. Bit 30 announces high-capacity support in
// the argument and reports block addressing in the answer.
constexpr uint32_t kOcrBusy = 0x80000000u, kOcrHcs = 0x40000000u;
// Bits of the CSD's command class field. The erase, write-protect and SD switch paths test them
// before sending a command of that class.
constexpr uint32_t kCccErase = 1u << 5, kCccWriteProt = 1u << 6, kCccSwitch = 1u << 10;

// For example, status 0x900 gives 4 (ST_TRAN), and its bit 8 says the card is ready for data.
uint32_t state_of(uint32_t status) { return (status >> 9) & 0xF; }

// Bits [start, start + size) of a 128-bit register, word 0 the most
// significant.
uint32_t bits(const uint32_t raw[4], uint32_t start, uint32_t size) {
  // Bit 0 lies in word 3, so the word index runs backwards. For start 24 and size 32, off is 3 and
  // shift is 24: the low 8 bits come from raw[3] and the other 24 from raw[2].
  const uint32_t off = 3 - start / 32, shift = start % 32;
  uint32_t v = raw[off] >> shift;
  if (size + shift > 32)
    v |= raw[off - 1] << (32 - shift);
  // A full-width field needs no mask, and shifting 1u by 32 would be undefined.
  return size == 32 ? v : v & ((1u << size) - 1);
}

// For commands without a data phase. Only an R2 response fills four words of resp; the others fill
// word 0.
int cmd(mmc_card *c, uint32_t op, uint32_t arg, uint32_t rsp, uint32_t *resp) {
  return msdc_cmd(c->host, op, arg, rsp, SDC_DTYPE_NONE, 0, 0, 0, resp);
}

// CMD55 announces that the next command is an application command, so nothing may be sent between
// the two. Before the card has an address, rca is 0, which is what an idle card expects. The CMD55
// status goes to a local array and leaves the caller's resp alone.
int app_cmd(mmc_card *c, uint32_t op, uint32_t arg, uint32_t rsp, uint32_t *resp) {
  uint32_t r55[4];
  const int r = cmd(c, 55, c->rca << 16, SDC_RSP_R1, r55);
  return r != 0 ? r : cmd(c, op, arg, rsp, resp);
}

// A short data read of `len` bytes (one block of that length).
int read_short(mmc_card *c, uint32_t op, uint32_t arg, bool app, uint8_t *out, uint32_t len) {
  msdc_host *h = c->host;
  // msdc_cmd puts h->blklen into the command word, so the short length has to be set before the
  // command. It is restored on failure as well, or later block transfers would run with the wrong
  // length.
  const uint32_t saved = h->blklen;
  h->blklen = len;
  uint32_t resp[4];
  int r = 0;
  if (app) {
    r = cmd(c, 55, c->rca << 16, SDC_RSP_R1, resp);
  }
  if (r == 0)
    r = msdc_cmd(h, op, arg, SDC_RSP_R1, SDC_DTYPE_SINGLE, 0, 1, SDC_AUTO_NONE, resp);
  if (r == 0)
    r = msdc_pio_read(h, out, len);
  h->blklen = saved;
  return r;
}

// SD and eMMC lay out the CID differently: the SD name has five characters and its year counts
// from 2000, while the eMMC name has six and its year counts from 1997. The card type flag must
// therefore be set before this runs.
void decode_cid(mmc_card *c) {
  mmc_cid &id = c->cid;
  std::memset(&id, 0, sizeof id);
  const uint32_t *raw = c->raw_cid;
  id.manfid = bits(raw, 120, 8);
  if (c->flags & MMC_CARD_SD) {
    id.oemid = bits(raw, 104, 16);
    for (int i = 0; i < 5; ++i)
      id.prod_name[i] = static_cast<char>(bits(raw, 96 - 8 * i, 8));
    id.prv = bits(raw, 56, 8);
    id.serial = bits(raw, 24, 32);
    id.year = bits(raw, 12, 8) + 2000;
    id.month = bits(raw, 8, 4);
  } else {
    id.oemid = bits(raw, 104, 8);
    for (int i = 0; i < 6; ++i)
      id.prod_name[i] = static_cast<char>(bits(raw, 96 - 8 * i, 8));
    id.prv = bits(raw, 48, 8);
    id.serial = bits(raw, 16, 32);
    id.month = bits(raw, 12, 4);
    id.year = bits(raw, 8, 4) + 1997;
  }
}

void decode_csd(mmc_card *c) {
  const uint32_t *raw = c->raw_csd;
  c->csd_struct = bits(raw, 126, 2);
  c->version = bits(raw, 122, 4);
  c->tran_speed = bits(raw, 96, 8);
  c->ccc = bits(raw, 84, 12);
  c->read_bl_len = bits(raw, 80, 4);
  c->max_rate = mmc_tran_speed_hz(c->tran_speed);
  if ((c->flags & MMC_CARD_SD) && c->csd_struct == 1) {
    c->c_size = bits(raw, 48, 22);
    // The field counts units of 512 KiB, which is 1024 blocks of 512 bytes.
    c->nblks = (static_cast<uint64_t>(c->c_size) + 1) * 1024; // (C_SIZE + 1) x 512 KiB
  } else {
    c->c_size = bits(raw, 62, 12);
    c->c_size_mult = bits(raw, 47, 3);
    // Here the capacity is counted in the card's own read blocks and then scaled to 512 bytes.
    // With c_size 4095, c_size_mult 7 and read_bl_len 10, 4096 << 9 is 2097152 blocks of 1024
    // bytes, so nblks becomes 4194304, or 2 GiB.
    const uint64_t blocks = (static_cast<uint64_t>(c->c_size) + 1) << (c->c_size_mult + 2);
    c->nblks = c->read_bl_len >= 9 ? blocks << (c->read_bl_len - 9) : blocks >> (9 - c->read_bl_len);
  }
}

// Polls CMD13 until the card is ready for data and out of programming.
int wait_ready(mmc_card *c, uint32_t *last) {
  uint32_t status = 0;
  for (uint32_t i = 0; i < kStatusPolls; ++i) {
    const int r = mmc_send_status(c, &status);
    if (r != 0)
      return r;
    // Stored before the checks, so that a caller can report the status that made the wait fail.
    if (last != nullptr)
      *last = status;
    if (status & R1_SWITCH_ERROR)
      return MMC_ERR_INVALID;
    // A card still in a data state has an unfinished transfer and would not become ready by
    // waiting. Recovery stops the transfer, and its result ends the wait.
    const uint32_t st = state_of(status);
    if (st == ST_DATA || st == ST_RCV)
      return mmc_recover(c);
    // Both conditions count: a card can have buffer space for more data while it is still
    // programming.
    if ((status & R1_READY_FOR_DATA) && st != ST_PRG)
      return 0;
    l4_usleep(100);
  }
  return MMC_ERR_FAILED;
}

int read_ext_csd(mmc_card *c, uint8_t *out) { return read_short(c, 8, 0, false, out, 512); }

// Block-addressed cards take the block number itself, the others a byte offset: block 8 becomes
// 4096.
uint32_t address_of(const mmc_card *c, uint32_t block) {
  return (c->flags & MMC_CARD_BLOCKADDR) ? block : block * MSDC_BLOCK;
}

int transfer(mmc_card *c, uint32_t block, uint32_t count, uint8_t *rbuf, const uint8_t *wbuf) {
  msdc_host *h = c->host;
  const bool write = wbuf != nullptr;
  const bool multi = count > 1;
  // eMMC takes the block count up front (CMD23); SD cards are stopped.
  const uint32_t autocmd = multi ? ((c->flags & MMC_CARD_MMC) ? SDC_AUTO_CMD23 : SDC_AUTO_CMD12) : SDC_AUTO_NONE;
  const uint32_t op = write ? (multi ? 25 : 24) : (multi ? 18 : 17);
  uint32_t resp[4];
  int r = msdc_cmd(h, op, address_of(c, block), SDC_RSP_R1, multi ? SDC_DTYPE_MULTI : SDC_DTYPE_SINGLE,
                   write ? 1 : 0, count, autocmd, resp);
  if (r == 0)
    r = write ? msdc_pio_write(h, wbuf, count * MSDC_BLOCK) : msdc_pio_read(h, rbuf, count * MSDC_BLOCK);
  // The status is polled after a failed transfer too, because this is what brings the card out of
  // a data state before the next attempt. The first error still wins over the result of the poll.
  const int ready = wait_ready(c, nullptr);
  return r != 0 ? r : ready;
}

int transfer_with_retries(mmc_card *c, uint32_t block, uint32_t count, uint8_t *rbuf, const uint8_t *wbuf) {
  msdc_host *h = c->host;
  const bool write = wbuf != nullptr;
  bool tune = false;
  int r = 0;
  // The first attempt uses the current settings, and tuning starts only after a CRC error or a
  // data time-out. A read then moves one step through the sampling settings; a write halves the
  // clock while the result stays above f_max / 16. From 50 MHz with f_max at 100 MHz, two failed
  // writes lead to 25 and then 12.5 MHz. Changed settings stay in force for later transfers.
  for (int attempt = 0; attempt < kTransferTries; ++attempt) {
    if (tune) {
      if (!write)
        msdc_tune_bread(h);
      else if (h->sclk / 2 > h->f_max / 16)
        msdc_set_clk(h, h->ddr, h->sclk / 2);
    }
    r = transfer(c, block, count, rbuf, wbuf);
    if (r == 0)
      return 0;
    // A card that does not answer, or a transfer that ended without a CRC or time-out cause, is
    // not retried.
    if (r == MMC_ERR_CMDTMO || r == (write ? MMC_ERR_WRERR : MMC_ERR_RDERR))
      return r;
    if (r == MMC_ERR_BADCRC || r == MMC_ERR_DATTMO || r == MMC_ERR_CMDCRC)
      tune = true;
  }
  return r;
}

int blocks_io(mmc_card *c, uint32_t block, uint32_t count, uint8_t *rbuf, const uint8_t *wbuf) {
  // A capacity of zero marks a slot whose card has not been identified.
  if (c == nullptr || c->host == nullptr || c->nblks == 0)
    return MMC_ERR_RANGE;
  // The whole transfer must fit on the card.
  if (count == 0 || static_cast<uint64_t>(block) + count > c->nblks)
    return MMC_ERR_RANGE;
  const uint32_t step = c->host->max_blk_count;
  for (uint32_t done = 0; done < count;) {
    // With a step of 1024, a request for 2500 blocks runs as 1024, 1024 and 452. If a piece fails,
    // the earlier ones have already been transferred.
    const uint32_t n = count - done < step ? count - done : step;
    const int r = transfer_with_retries(c, block + done, n, rbuf ? rbuf + done * MSDC_BLOCK : nullptr,
                                        wbuf ? wbuf + done * MSDC_BLOCK : nullptr);
    if (r != 0)
      return r;
    done += n;
  }
  return 0;
}

int sd_setup(mmc_card *c) {
  msdc_host *h = c->host;
  // A card that names a rate is run at the SD default speed of 25 MHz. Zero is kept, since the
  // caller takes it as a sign to stay at the minimum clock.
  c->max_rate = c->max_rate != 0 ? 25000000u : 0;
  uint8_t status[64];
  uint32_t resp[4];
  if (c->ccc & kCccSwitch) {
    // The first CMD6 only asks whether function 1 of group 1, high speed, is supported; the
    // second, with bit 31 set, switches to it. The low four bits of byte 16 name the function
    // actually selected. A failure here is not an error: the card just stays at 25 MHz.
    if (read_short(c, 6, 0x00FFFFF1, false, status, 64) == 0 && (h->caps & MSDC_CAP_HIGHSPEED) &&
        (status[13] & 0x02)) {
      if (read_short(c, 6, 0x80FFFFF1, false, status, 64) == 0 && (status[16] & 0x0F) == 1) {
        c->flags |= MMC_CARD_HIGHSPEED;
        c->max_rate = 50000000;
      }
    }
  }
  if (h->caps & MSDC_CAP_4BIT) {
    // Argument 2 selects four data lines on the card. The host follows only after the card has
    // accepted, so both ends agree on the width.
    int r = app_cmd(c, 6, 2, SDC_RSP_R1, resp);
    if (r != 0)
      return r;
    msdc_set_buswidth(h, 4);
    c->flags |= MMC_CARD_BUS4;
  }
  return 0;
}

int mmc_setup(mmc_card *c) {
  msdc_host *h = c->host;
  // EXT_CSD exists from version 4 on. An older card keeps the capacity and rate of its CSD and the
  // 1-bit bus.
  if (c->version < 4)
    return 0;
  int r = read_ext_csd(c, c->ext_csd);
  if (r != 0)
    return r;
  const uint8_t *e = c->ext_csd;
  // The CSD cannot express capacities above 2 GiB, so block-addressed cards give a sector count in
  // bytes 212 to 215, lowest byte first.
  if (c->flags & MMC_CARD_BLOCKADDR)
    c->nblks = static_cast<uint64_t>(e[212]) | static_cast<uint64_t>(e[213]) << 8 |
               static_cast<uint64_t>(e[214]) << 16 | static_cast<uint64_t>(e[215]) << 24;
  const uint8_t type = e[196];
  // Bit 1 of the card type stands for 52 MHz and bit 0 for 26 MHz, and the faster one wins. The
  // card gets high-speed timing here; the clock itself is raised later, in mmc_init_card.
  const uint32_t rate = (type & 0x02) ? 52000000u : (type & 0x01) ? 26000000u : 0;
  if (rate != 0 && (h->caps & MSDC_CAP_HIGHSPEED)) {
    r = mmc_switch(c, 185, 1, 1);
    if (r != 0)
      return r;
    c->flags |= MMC_CARD_HIGHSPEED;
    c->max_rate = rate;
  }
  const uint32_t width = (h->caps & MSDC_CAP_8BIT) ? 2 : (h->caps & MSDC_CAP_4BIT) ? 1 : 0;
  if (width != 0) {
    r = mmc_switch(c, 183, width, 1);
    if (r != 0)
      return r;
    msdc_set_buswidth(h, width == 2 ? 8 : 4);
    c->flags |= width == 2 ? MMC_CARD_BUS8 : MMC_CARD_BUS4;
  }
  return 0;
}

} // namespace

extern "C" {

mmc_card *mmc_get_card(int id) { return id >= 0 && id < MSDC_HOSTS ? &g_cards[id] : nullptr; }

uint32_t mmc_tran_speed_hz(uint32_t tran_speed) {
  static const uint32_t units[8] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};
  static const uint32_t mult[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
  // The multipliers are stored times ten and the units divided by ten, which avoids fractions.
  // Code 0x32 has unit 2 and multiplier 6: 1000000 * 25 is 25 MHz. Reserved codes give 0.
  return units[tran_speed & 7] * mult[(tran_speed >> 3) & 0xF];
}

int mmc_send_status(mmc_card *c, uint32_t *status) {
  uint32_t resp[4];
  const int r = cmd(c, 13, c->rca << 16, SDC_RSP_R1, resp);
  if (r == 0)
    *status = resp[0];
  return r;
}

// Brings a card back to the transfer state by sending CMD12 while it is sending or receiving data.
// The answer to CMD12 is not relied on; the next status read decides. Any other state is printed
// and reported as a failure.
int mmc_recover(mmc_card *c) {
  uint32_t status = 0;
  for (int i = 0; i < 3; ++i) {
    const int r = mmc_send_status(c, &status);
    if (r != 0)
      return r;
    const uint32_t st = state_of(status);
    if (st == ST_TRAN)
      return 0;
    if (st == ST_DATA || st == ST_RCV) {
      uint32_t resp[4];
      cmd(c, 12, 0, SDC_RSP_R1B, resp);
      continue;
    }
    std::printf("state<%d> ??? \n", static_cast<int>(st));
    return MMC_ERR_FAILED;
  }
  return MMC_ERR_FAILED;
}

int mmc_switch(mmc_card *c, uint32_t index, uint32_t value, int read_back) {
  uint32_t resp[4];
  // Access mode 3 writes one byte of EXT_CSD. Setting byte 185 to 1 gives the argument 0x03B90100.
  int r = cmd(c, 6, (3u << 24) | (index << 16) | (value << 8), SDC_RSP_R1B, resp);
  if (r != 0)
    return r;
  uint32_t status = 0;
  r = wait_ready(c, &status);
  if (r != 0 || (status & R1_SWITCH_ERROR)) {
    std::printf("[SD%d] switch of EXT_CSD[%d] to %d failed (status 0x%x)\n", c->host->id, static_cast<int>(index),
                static_cast<int>(value), status);
    return MMC_ERR_INVALID;
  }
  // Bytes from 192 up are read-only properties, so only lower indexes are verified. The read also
  // refreshes the cached copy in the slot.
  if (read_back && index < 192) {
    uint8_t ext[512];
    r = read_ext_csd(c, ext);
    if (r != 0)
      return r;
    std::memcpy(c->ext_csd, ext, sizeof ext);
    if (ext[index] != value) {
      std::printf("[SD%d] EXT_CSD[%d] reads %d after a switch to %d\n", c->host->id, static_cast<int>(index),
                  ext[index], static_cast<int>(value));
      return MMC_ERR_INVALID;
    }
  }
  return 0;
}

int mmc_init_card(msdc_host *h, mmc_card *c) {
  std::memset(c, 0, sizeof *c);
  c->host = h;
  c->blklen = MSDC_BLOCK;
  uint32_t resp[4] = {};
  cmd(c, 0, 0, SDC_RSP_NONE, resp);
  const uint32_t pattern = (h->ocr_avail & 0x00FF8000) ? 0x1AA : 0xAA;
  bool sd_v2 = false;
  // Only SD cards from version 2 on answer CMD8 in the idle state, and they echo the check
  // pattern. No answer is normal for older SD cards and for eMMC, so it does not end the set-up.
  if (cmd(c, 8, pattern, SDC_RSP_R1, resp) == 0) {
    if ((resp[0] & 0xFF) != 0xAA)
      return MMC_ERR_RANGE;
    sd_v2 = true;
  }
  uint32_t card_ocr = 0;
  // The type is decided by which command gets an answer. ACMD41 has to come first, since some SD
  // cards also respond to CMD1. Argument 0 only queries the voltage range.
  if (app_cmd(c, 41, 0, SDC_RSP_R3, resp) == 0) {
    c->flags |= MMC_CARD_SD;
  } else if (cmd(c, 1, 0, SDC_RSP_R3, resp) == 0) {
    c->flags |= MMC_CARD_MMC;
  } else {
    return MMC_ERR_CMDTMO;
  }
  card_ocr = resp[0];
  c->ocr = h->ocr_avail & card_ocr;
  if (c->ocr == 0)
    return MMC_ERR_INVALID;
  // After the query the card is reset to start afresh with the chosen voltages. The reset also
  // discards the earlier CMD8, which a version 2 card needs again before it accepts the
  // high-capacity bit.
  cmd(c, 0, 0, SDC_RSP_NONE, resp);
  if ((c->flags & MMC_CARD_SD) && sd_v2 && cmd(c, 8, pattern, SDC_RSP_R1, resp) != 0)
    return MMC_ERR_INVALID;
  const uint32_t want = c->ocr | ((c->flags & MMC_CARD_MMC) || sd_v2 ? kOcrHcs : 0);
  bool ready = false;
  for (int i = 0; i < kRetries && !ready; ++i) {
    const int r = (c->flags & MMC_CARD_SD) ? app_cmd(c, 41, want, SDC_RSP_R3, resp) : cmd(c, 1, want, SDC_RSP_R3, resp);
    if (r == 0 && (resp[0] & kOcrBusy))
      ready = true;
    else
      l4_sleep(10);
  }
  if (!ready)
    return MMC_ERR_FAILED;
  if (resp[0] & kOcrHcs)
    c->flags |= MMC_CARD_BLOCKADDR;

  // CMD2 moves the card into the identification state, where CMD3 can set its address. An eMMC
  // card is given address 1 by the host; an SD card chooses its own and returns it in the upper 16
  // bits of the R6 response.
  int r = msdc_cmd(h, 2, 0, SDC_RSP_R2, SDC_DTYPE_NONE, 0, 0, 0, c->raw_cid);
  if (r != 0)
    return r;
  decode_cid(c);
  if (c->flags & MMC_CARD_MMC) {
    c->rca = 1;
    r = cmd(c, 3, 1u << 16, SDC_RSP_R1, resp);
  } else {
    r = cmd(c, 3, 0, SDC_RSP_R6, resp);
    c->rca = resp[0] >> 16;
  }
  if (r != 0)
    return r;
  // CMD9 is accepted only in stand-by, so the CSD has to be read before CMD7 selects the card.
  for (int i = 0; i < kCsdRetries; ++i)
    if ((r = msdc_cmd(h, 9, c->rca << 16, SDC_RSP_R2, SDC_DTYPE_NONE, 0, 0, 0, c->raw_csd)) == 0)
      break;
  if (r != 0)
    return r;
  decode_csd(c);
  r = cmd(c, 7, c->rca << 16, SDC_RSP_R1B, resp);
  if (r != 0)
    return r;
  r = (c->flags & MMC_CARD_SD) ? sd_setup(c) : mmc_setup(c);
  if (r != 0)
    return r;
  // A card that names no rate stays at the minimum clock.
  msdc_set_clk(h, 0, c->max_rate != 0 ? c->max_rate : h->f_min);
  if (!(c->flags & MMC_CARD_DDR) && (r = cmd(c, 16, MSDC_BLOCK, SDC_RSP_R1, resp)) != 0)
    return r;
  // ACMD42 with argument 0 disconnects the card's pull-up on DAT3, which serves card detection and
  // is not wanted on a data line.
  if ((c->flags & MMC_CARD_SD) && (r = app_cmd(c, 42, 0, SDC_RSP_R1, resp)) != 0)
    return r;
  return 0;
}

int mmc_block_read(mmc_card *c, uint32_t block, uint32_t count, void *buf) {
  return blocks_io(c, block, count, static_cast<uint8_t *>(buf), nullptr);
}

int mmc_block_write(mmc_card *c, uint32_t block, uint32_t count, const void *buf) {
  return blocks_io(c, block, count, nullptr, static_cast<const uint8_t *>(buf));
}

int mmc_erase(mmc_card *c, uint32_t block, uint32_t count) {
  if (c == nullptr || c->host == nullptr || !(c->ccc & kCccErase))
    return MMC_ERR_RANGE;
  if (count == 0 || static_cast<uint64_t>(block) + count > c->nblks)
    return MMC_ERR_RANGE;
  const bool sd = (c->flags & MMC_CARD_SD) != 0;
  uint32_t resp[4];
  int r = cmd(c, sd ? 32 : 35, address_of(c, block), SDC_RSP_R1, resp);
  // The end address is inclusive: for block 100 and count 8 the commands name blocks 100 and 107.
  // The range check above keeps the sum from wrapping.
  if (r == 0)
    r = cmd(c, sd ? 33 : 36, address_of(c, block + count - 1), SDC_RSP_R1, resp);
  if (r == 0)
    r = cmd(c, 38, 0, SDC_RSP_R1B, resp);
  if (r == 0)
    r = wait_ready(c, nullptr);
  return r;
}

// CMD28 protects the whole write-protect group that contains the block, not just the block itself.
int mmc_set_write_prot(mmc_card *c, uint32_t block) {
  if (!(c->ccc & kCccWriteProt) || block >= c->nblks)
    return MMC_ERR_RANGE;
  uint32_t resp[4];
  const int r = cmd(c, 28, address_of(c, block), SDC_RSP_R1B, resp);
  return r != 0 ? r : wait_ready(c, nullptr);
}

int mmc_clr_write_prot(mmc_card *c, uint32_t block) {
  if (!(c->ccc & kCccWriteProt) || block >= c->nblks)
    return MMC_ERR_RANGE;
  uint32_t resp[4];
  const int r = cmd(c, 29, address_of(c, block), SDC_RSP_R1B, resp);
  return r != 0 ? r : wait_ready(c, nullptr);
}

int mmc_send_write_prot(mmc_card *c, uint32_t block, uint32_t *bits_out) {
  if (!(c->ccc & kCccWriteProt) || block >= c->nblks)
    return MMC_ERR_RANGE;
  uint8_t b[4];
  const int r = read_short(c, 30, address_of(c, block), false, b, 4);
  // The card sends the 32 group bits with the most significant byte first. Bit 0 of the result
  // belongs to the group that contains the block.
  if (r == 0)
    *bits_out = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  return r;
}

int mmc_selftest(mmc_card *c, uint32_t block) {
  uint8_t pattern[MSDC_BLOCK], back[MSDC_BLOCK];
  // The bytes run 5A A5 02 03 5A A5 06 07 and so on, mixing fixed bit patterns with a counter that
  // exposes shifted data. The old content of the block is overwritten and not restored.
  for (uint32_t i = 0; i < MSDC_BLOCK; ++i)
    pattern[i] = static_cast<uint8_t>(i % 4 == 0 ? 0x5A : i % 4 == 1 ? 0xA5 : i);
  int r = mmc_block_write(c, block, 1, pattern);
  if (r == 0)
    r = mmc_block_read(c, block, 1, back);
  if (r == 0 && std::memcmp(pattern, back, sizeof back) != 0)
    r = MMC_ERR_INVALID;
  std::printf("[SD%d] self-test of block %u: %s\n", c->host->id, block, r == 0 ? "PASS" : "FAIL");
  return r;
}

} // extern "C"
