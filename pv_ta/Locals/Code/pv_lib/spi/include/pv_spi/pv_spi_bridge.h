// The sensor bus bridge: byte transfers to the sensor on the secure SPI
// controller, with the controller settings the sensor needs.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"

// Returns 0 (the controller is brought up at start).
uint32_t pv_spi_init();
// One full-duplex transfer of `length` bytes; PV_ERROR_SPI_TRANSFER_ERROR on
// a controller failure.
uint32_t pv_spi_write(const uint8_t* tx, uint8_t* rx, uint32_t length);
// The same at read speed 1-10 (0 reads at speed 1); PV_ERROR_BAD_PARAMS for a
// null rx.
uint32_t pv_spi_read(const uint8_t* tx, uint8_t* rx, uint32_t length, uint32_t speed);
