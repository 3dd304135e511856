/* The eMMC / SD card driver behind an MSDC host controller: the host layer
 * (registers, clock, commands, PIO data) and the card layer (JEDEC eMMC and
 * SD identification, EXT_CSD, block transfers, erase, write protection). */
#ifndef MSDC_MSDC_H
#define MSDC_MSDC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MSDC_HOSTS = 4, MSDC_BLOCK = 512 };

/* Result codes of the card and host layers. */
enum {
  MMC_ERR_NONE = 0,
  MMC_ERR_FAILED = 1,   /* OCR loop or recovery gave up */
  MMC_ERR_BADCRC = 2,   /* data CRC error: retried after tuning */
  MMC_ERR_INVALID = 4,  /* a response check failed */
  MMC_ERR_RANGE = 5,    /* argument out of range, or a missing command class */
  MMC_ERR_CMDTMO = 6,   /* command time-out: ends a transfer */
  MMC_ERR_RDERR = 7,    /* PIO read error: ends a read */
  MMC_ERR_WRERR = 8,    /* PIO write error: ends a write */
  MMC_ERR_DATTMO = 10,  /* data time-out: retried after tuning */
  MMC_ERR_CMDCRC = 12,  /* response CRC error: retried after tuning */
  MSDC_ERR_NODEV = -6   /* no register window, or initialised twice */
};

/* Card flags. */
enum {
  MMC_CARD_MMC = 1u << 0,
  MMC_CARD_SD = 1u << 1,
  MMC_CARD_BLOCKADDR = 1u << 2,
  MMC_CARD_HIGHSPEED = 1u << 3,
  MMC_CARD_DDR = 1u << 4,
  MMC_CARD_BUS4 = 1u << 5,
  MMC_CARD_BUS8 = 1u << 6
};

/* Host capabilities. */
enum { MSDC_CAP_4BIT = 1u << 0, MSDC_CAP_8BIT = 1u << 1, MSDC_CAP_HIGHSPEED = 1u << 2, MSDC_CAP_DDR = 1u << 3 };

struct msdc_host {
  uintptr_t base;             /* register window */
  uintptr_t gpio;             /* pad control window (0: none) */
  uintptr_t hint[4];          /* clock, mux and power words (0: none) */
  int id;
  uint32_t src_clk, f_min, f_max, sclk;
  uint32_t ocr_avail;         /* supported voltages */
  uint32_t caps;
  uint32_t blklen;
  uint32_t max_blk_count;     /* blocks of one transfer */
  uint32_t timeout_ns, timeout_clks;
  int ddr;
  /* tuning state */
  uint32_t cmd_rdly, rspl, cmd_turn;
  uint32_t rd_dly, dspl, latch;
};

struct mmc_cid {
  uint32_t manfid, oemid, prv, serial, year, month;
  char prod_name[8];
};

struct mmc_card {
  struct msdc_host *host;
  uint32_t rca, ocr;
  uint32_t raw_cid[4], raw_csd[4];
  struct mmc_cid cid;
  uint32_t csd_struct, ccc, read_bl_len, c_size, c_size_mult, tran_speed;
  uint8_t ext_csd[512];
  uint32_t max_rate;          /* Hz */
  uint64_t nblks;             /* 512-byte blocks */
  uint32_t blklen;
  uint32_t flags;             /* MMC_CARD_* */
  uint32_t version;           /* MMC spec version (CSD) */
};

/* Host layer. */
int msdc_init(int id);        /* 0, or MSDC_ERR_NODEV */
void msdc_deinit(int id);     /* unmaps the windows: a later init starts afresh */
struct msdc_host *msdc_get_host(int id);
void msdc_reset(struct msdc_host *host);
void msdc_clr_fifo(struct msdc_host *host);
void msdc_abort(struct msdc_host *host);
void msdc_set_clk(struct msdc_host *host, int ddr, uint32_t hz);
void msdc_set_timeout(struct msdc_host *host, uint32_t ns, uint32_t clks);
void msdc_set_buswidth(struct msdc_host *host, uint32_t width);
void msdc_dump_register(struct msdc_host *host);
/* One command: response words into resp (4 for R2). */
int msdc_cmd(struct msdc_host *host, uint32_t opcode, uint32_t arg, uint32_t rsptyp, uint32_t dtype, int write,
             uint32_t blocks, uint32_t autocmd, uint32_t *resp);
int msdc_pio_read(struct msdc_host *host, uint8_t *buf, uint32_t size);
int msdc_pio_write(struct msdc_host *host, const uint8_t *buf, uint32_t size);
/* Tuning after CRC errors: 0 once a setting passes. */
int msdc_tune_cmd(struct msdc_host *host, uint32_t opcode, uint32_t arg);
int msdc_tune_bread(struct msdc_host *host);

/* Card layer. */
struct mmc_card *mmc_get_card(int id);
int mmc_init_card(struct msdc_host *host, struct mmc_card *card);
int mmc_block_read(struct mmc_card *card, uint32_t block, uint32_t count, void *buf);
int mmc_block_write(struct mmc_card *card, uint32_t block, uint32_t count, const void *buf);
int mmc_erase(struct mmc_card *card, uint32_t block, uint32_t count);
int mmc_switch(struct mmc_card *card, uint32_t index, uint32_t value, int read_back);
int mmc_send_status(struct mmc_card *card, uint32_t *status);
int mmc_recover(struct mmc_card *card);
int mmc_selftest(struct mmc_card *card, uint32_t block);
int mmc_set_write_prot(struct mmc_card *card, uint32_t block);
int mmc_clr_write_prot(struct mmc_card *card, uint32_t block);
int mmc_send_write_prot(struct mmc_card *card, uint32_t block, uint32_t *bits);
/* TRAN_SPEED byte to Hz. */
uint32_t mmc_tran_speed_hz(uint32_t tran_speed);
/* Data time-out units written to SDC_CFG for ns and clocks at sclk Hz. */
uint32_t msdc_timeout_units(uint32_t ns, uint32_t clks, uint32_t sclk, int ddr);

#ifdef __cplusplus
}
#endif

#endif
