/* Secure SPI controller driver: SPI controller 1 ("MTK6753_SPI1"), one
 * blocking transfer at a time in FIFO (at most 32 bytes) or DMA mode, woken
 * by the controller's interrupt. */
#ifndef SPI_SPI_MTK6753_H
#define SPI_SPI_MTK6753_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SPI_MAX_OPS = 10,
  SPI_FIFO_BYTES = 32,
  SPI_PACKET_BYTES = 1024,
  SPI_DMA_BUF_SIZE = 0x40000,
  SPI_MODE_FIFO = 0,
  SPI_MODE_DMA = 1,
  SPI_ERR_GENERIC = -1,
  SPI_ERR_XFER = -9,
  SPI_ERR_ARG = -22,
  /* The wait for the interrupt: this much, plus the transfer's bus time. */
  SPI_WAIT_BASE_US = 50000,
  /* The bus clock's source: SCK = 107 MHz / (high + low counts). */
  SPI_SOURCE_MHZ = 107
};

/* The controller's configuration record (20 words). */
typedef struct mt_chip_conf {
  uint32_t setup_time;   /* 0: chip-select set-up count */
  uint32_t hold_time;    /* 1: chip-select hold count */
  uint32_t high_time;    /* 2: clock high count */
  uint32_t low_time;     /* 3: clock low count */
  uint32_t cs_idle_time; /* 4: chip-select idle count */
  uint32_t word5;        /* 5: not used */
  uint32_t cmd_bit6;     /* 6, 7: command bits 6 and 7, never taken from a caller */
  uint32_t cmd_bit7;
  uint32_t cmd_bit9;     /* 8 */
  uint32_t cmd_bit8;     /* 9 */
  uint32_t cmd_bit12;    /* 10 */
  uint32_t cmd_bit13;    /* 11 */
  uint32_t cmd_bit15;    /* 12 */
  uint32_t cmd_bit14;    /* 13 */
  uint32_t com_mod;      /* 14: SPI_MODE_FIFO or SPI_MODE_DMA */
  uint32_t pause;        /* 15: keep the chip select between two transfers */
  uint32_t word16;       /* 16: not used by the driver */
  uint32_t cmd_bit5;     /* 17 */
  uint32_t word18;       /* 18: not used */
  uint32_t cfg_high;     /* 19: register 0x04 bits 29-31 */
} mt_chip_conf;

typedef struct spi_transfer {
  const uint8_t *tx_buf;
  uint8_t *rx_buf;
  uint32_t tx_len;
  uint32_t rx_len;
  uint32_t len;
  uint32_t is_dma_used;
  uint32_t is_last_xfer;
  uint32_t tx_dma;
  uint32_t rx_dma;
  mt_chip_conf *chip_config;
} spi_transfer;

/* The driver registry's record: slot 0 is the probe. */
typedef struct spi_ops {
  int (*probe)(const char *name, struct spi_ops *ops);
  void *slots[5];
} spi_ops;

extern spi_ops mtk_spi_ops_comip;

void arm_spi_register_driver(spi_ops *ops);
/* The first record whose probe answers non-zero, or null. */
spi_ops *arm_spi_probe(const char *name);
void spi_module_init(void);
int drSpiProbe(void);
int SpiInit(void);

/* Full duplex transfers. 0, or a negative code: -22 for bad arguments (rx
 * shorter than tx, a null configuration, an unknown mode, more than 256 KiB),
 * -9 for a transfer the controller cannot take, -1 for a missing controller
 * or a transfer that never completed (the controller is then reset). */
int drSpiSend(const uint8_t *tx, uint8_t *rx, uint32_t tx_length, uint32_t rx_length, const mt_chip_conf *config,
              uint32_t last);
int drSpiSend_classic(const uint8_t *tx, uint8_t *rx, uint32_t length, const mt_chip_conf *config, uint32_t last);
int drSpiSend_ori(const uint8_t *tx, uint8_t *rx, uint32_t tx_length, uint32_t rx_length, const mt_chip_conf *config,
                  uint32_t last);

void SpiChipConfig(const mt_chip_conf *config);
mt_chip_conf *GetChipConfig(void);
void ResetSpi(void);

#ifdef __cplusplus
}
#endif

#endif
