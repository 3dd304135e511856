// Standard reflected CRC-32 (the zlib polynomial) of the template stream.
#pragma once

#include <cstdint>

#include "fp_core/crc32.h"

uint32_t fpTemplateCrc32(const uint8_t* data, uint32_t length);
