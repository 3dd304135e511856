/* The MSDC host controller's registers and bit fields, and the pad control
 * window's pull fields: one definition for the driver and the device model. */
#ifndef MSDC_HW_H
#define MSDC_HW_H

#include <stdint.h>

/* Register offsets. */
enum {
  MSDC_CFG = 0x00, MSDC_IOCON = 0x04, MSDC_PS = 0x08, MSDC_INT = 0x0C, MSDC_INTEN = 0x10, MSDC_FIFOCS = 0x14,
  MSDC_TXDATA = 0x18, MSDC_RXDATA = 0x1C, SDC_CFG = 0x30, SDC_CMD = 0x34, SDC_ARG = 0x38, SDC_STS = 0x3C,
  SDC_RESP0 = 0x40, SDC_RESP1 = 0x44, SDC_RESP2 = 0x48, SDC_RESP3 = 0x4C, SDC_BLK_NUM = 0x50, SDC_CSTS = 0x58,
  SDC_CSTS_EN = 0x5C, SDC_DATCRC_STS = 0x60, EMMC_CFG0 = 0x70, EMMC_CFG1 = 0x74, EMMC_STS = 0x78,
  EMMC_IOCON = 0x7C, SDC_ACMD_RESP = 0x80, SDC_ACMD19_TRG = 0x84, SDC_ACMD19_STS = 0x88, MSDC_DMA_SA = 0x90,
  MSDC_DMA_CA = 0x94, MSDC_DMA_CTRL = 0x98, MSDC_DMA_CFG = 0x9C, MSDC_DBG_SEL = 0xA0, MSDC_DBG_OUT = 0xA4,
  MSDC_PATCH_BIT0 = 0xB0, MSDC_PATCH_BIT1 = 0xB4, MSDC_PAD_TUNE = 0xEC, MSDC_DAT_RDDLY0 = 0xF0,
  MSDC_DAT_RDDLY1 = 0xF4, MSDC_HW_DBG = 0xF8, MSDC_VERSION = 0x100, EMMC50_CFG0 = 0x208, EMMC50_CFG1 = 0x20C,
  EMMC50_CFG2 = 0x21C, EMMC50_CFG3 = 0x220, EMMC50_CFG4 = 0x224,
  MSDC_WINDOW_SIZE = 0x1000
};

/* MSDC_CFG */
#define MSDC_CFG_MODE (1u << 0)    /* SD/MMC mode */
#define MSDC_CFG_CKPDN (1u << 1)   /* clock always on */
#define MSDC_CFG_RST (1u << 2)     /* controller reset, self-clearing */
#define MSDC_CFG_PIO (1u << 3)     /* PIO data path */
#define MSDC_CFG_CKSTB (1u << 7)   /* clock stable (read only) */
#define MSDC_CFG_CKDIV_SHIFT 8     /* bits 8-15: divider */
#define MSDC_CFG_CKDIV_MASK (0xFFu << 8)
#define MSDC_CFG_CKMOD_SHIFT 16    /* bits 16-17: 0 divider, 1 source clock, 2 DDR */
#define MSDC_CFG_CKMOD_MASK (3u << 16)

/* MSDC_IOCON */
#define MSDC_IOCON_RSPL (1u << 1)  /* response latched on the falling edge */
#define MSDC_IOCON_DSPL (1u << 2)  /* data sampled on the falling edge */

/* MSDC_INT and MSDC_INTEN: write 1 to clear. */
#define MSDC_INT_CMDRDY (1u << 8)
#define MSDC_INT_CMDTMO (1u << 9)
#define MSDC_INT_RSPCRCERR (1u << 10)
#define MSDC_INT_ACMDRDY (1u << 3)
#define MSDC_INT_ACMDTMO (1u << 4)
#define MSDC_INT_ACMDCRCERR (1u << 5)
#define MSDC_INT_XFER_COMPL (1u << 12)
#define MSDC_INT_DATTMO (1u << 14)
#define MSDC_INT_DATCRCERR (1u << 15)
#define MSDC_INT_CMD_ALL (MSDC_INT_CMDRDY | MSDC_INT_CMDTMO | MSDC_INT_RSPCRCERR)
#define MSDC_INT_ACMD_ALL (MSDC_INT_ACMDRDY | MSDC_INT_ACMDTMO | MSDC_INT_ACMDCRCERR)
#define MSDC_INT_DATA_ALL (MSDC_INT_XFER_COMPL | MSDC_INT_DATTMO | MSDC_INT_DATCRCERR)

/* MSDC_FIFOCS */
#define MSDC_FIFOCS_RXCNT_MASK 0xFFu        /* bytes waiting in the receive FIFO */
#define MSDC_FIFOCS_TXCNT_SHIFT 16          /* bits 16-23: bytes in the transmit FIFO */
#define MSDC_FIFOCS_TXCNT_MASK (0xFFu << 16)
#define MSDC_FIFOCS_CLR (1u << 31)          /* clear, self-clearing */
#define MSDC_FIFO_SIZE 128u

/* SDC_CFG */
#define SDC_CFG_BUSWIDTH_SHIFT 16           /* bits 16-17: 0 1-bit, 1 4-bit, 2 8-bit */
#define SDC_CFG_BUSWIDTH_MASK (3u << 16)
#define SDC_CFG_DTOC_SHIFT 24               /* bits 24-31: data time-out in 2^20 cycles, minus 1 */
#define SDC_CFG_DTOC_MASK (0xFFu << 24)

/* SDC_CMD */
#define SDC_CMD_OPC_MASK 0x3Fu              /* bits 0-5: opcode */
#define SDC_CMD_RSPTYP_SHIFT 7              /* bits 7-9: response type */
#define SDC_CMD_DTYPE_SHIFT 11              /* bits 11-12: 0 none, 1 single block, 2 multiple blocks */
#define SDC_CMD_RW (1u << 13)               /* data written to the card */
#define SDC_CMD_STOP (1u << 14)             /* a stop transmission command */
#define SDC_CMD_BLKLEN_SHIFT 16             /* bits 16-27: block length */
#define SDC_CMD_AUTOCMD_SHIFT 28            /* bits 28-29: 1 automatic CMD12, 2 CMD23 */

enum { SDC_RSP_NONE = 0, SDC_RSP_R1 = 1, SDC_RSP_R2 = 2, SDC_RSP_R3 = 3, SDC_RSP_R6 = 6, SDC_RSP_R1B = 7 };
enum { SDC_DTYPE_NONE = 0, SDC_DTYPE_SINGLE = 1, SDC_DTYPE_MULTI = 2 };
enum { SDC_AUTO_NONE = 0, SDC_AUTO_CMD12 = 1, SDC_AUTO_CMD23 = 2 };

/* SDC_STS */
#define SDC_STS_SDCBUSY (1u << 0)
#define SDC_STS_CMDBUSY (1u << 1)

/* MSDC_PAD_TUNE */
#define MSDC_PAD_TUNE_CMDRRDLY_SHIFT 16     /* bits 16-20: command response delay */
#define MSDC_PAD_TUNE_CMDRRDLY_MASK (0x1Fu << 16)
/* MSDC_PATCH_BIT1 */
#define MSDC_PATCH_BIT1_CMD_RSP_MASK 0x7u   /* bits 0-2: command turnaround counter */
/* MSDC_DAT_RDDLY0/1: four 5-bit data read delays each, at bits 0, 8, 16, 24. */
#define MSDC_DAT_RDDLY_MAX 31u
/* MSDC_PATCH_BIT0 */
#define MSDC_PATCH_BIT0_CKGEN_MSDC_DLY_SEL_SHIFT 10 /* bits 10-14: latch clock select */
#define MSDC_PATCH_BIT0_DEFAULT 0x403C004Fu
#define SDC_CFG_DEFAULT_SDIO (1u << 19)

/* Pad control window (GPIO): five pad groups, each with a pull field. */
enum { MSDC_GPIO_PAD_CLK = 0xC00, MSDC_GPIO_PAD_CMD = 0xC10, MSDC_GPIO_PAD_DAT = 0xC20, MSDC_GPIO_PAD_RST = 0xD00,
       MSDC_GPIO_PAD_DS = 0xD10 };
#define MSDC_GPIO_PULL_SEL_MASK 0x3u        /* bits 0-1: 0 none, 1 down, 2 up, 3 keep */
#define MSDC_GPIO_PULL_EN (1u << 2)
#define MSDC_GPIO_DRIVE_SHIFT 4             /* bits 4-6: drive strength */
#define MSDC_GPIO_DRIVE_MASK (7u << 4)

/* The clock, mux and power words the register dump prints, as further
 * memory resources (1..4) of the host's io device. */
enum { MSDC_HINT_PLL0 = 1, MSDC_HINT_PLL1 = 2, MSDC_HINT_MUX = 3, MSDC_HINT_CLK = 4, MSDC_HINT_COUNT = 4 };
#define MSDC_HINT_PLL0_ADDR 0x1020925Cu
#define MSDC_HINT_PLL1_ADDR 0x10209250u
#define MSDC_HINT_MUX_ADDR 0x10000070u
#define MSDC_HINT_CLK_ADDR 0x10003018u

#define MSDC_SRC_CLK_HZ 200000000u

#endif
