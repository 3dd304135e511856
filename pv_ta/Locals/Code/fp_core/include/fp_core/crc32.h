// The one CRC-32 of the algorithm side: reflected, polynomial 0xEDB88320
// (zlib's), register start 0xFFFFFFFF and final complement. The template
// stream and the adapter's records both use it.
#pragma once

#include <cstdint>

// Feeds `length` bytes into a running register (not complemented).
uint32_t fpCrc32Update(uint32_t crc, const uint8_t* data, uint32_t length);
