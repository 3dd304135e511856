// Controller settings of the sensor bus, as the bus bridge programs them.
#pragma once

#include <cstring>

#include "spi/spi_mtk6753.h"

inline mt_chip_conf sensor_config(uint32_t length, uint32_t speed = 0) {
  mt_chip_conf c;
  std::memset(&c, 0, sizeof c);
  c.setup_time = c.hold_time = 50;
  c.high_time = c.low_time = speed == 0 ? 50 : 107 / (2 * speed) + 1;
  c.cs_idle_time = 10;
  c.cmd_bit12 = c.cmd_bit13 = 1;
  c.com_mod = length <= 31 ? SPI_MODE_FIFO : SPI_MODE_DMA;
  c.word16 = 1;
  return c;
}
