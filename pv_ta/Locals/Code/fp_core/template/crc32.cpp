// Reflected CRC-32, polynomial 0xEDB88320, over one table built at compile time.
#include "crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // Entry 128 shows the loop at work: seven plain shifts bring it down to 1, and the
            // eighth step yields 0xEDB88320.
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

}  // namespace

// Takes and returns the raw register without either inversion, so consecutive chunks can be
// chained by passing the result back in.
uint32_t fpCrc32Update(uint32_t crc, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

uint32_t fpTemplateCrc32(const uint8_t* data, uint32_t length) {
    // For zero bytes the two inversions cancel and the result is 0.
    return fpCrc32Update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}
