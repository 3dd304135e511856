/* Byte-order helpers for the channel buffer, SHA contexts and SRAM words:
 * the shared word packing, plus the swap the engine's SHA state needs. */
#ifndef CRYPTO_SERVICE_LE_BYTES_H
#define CRYPTO_SERVICE_LE_BYTES_H

#include <stdint.h>

#include "zqcommon/byte_order.h"

static inline uint32_t bswap_32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

#endif
