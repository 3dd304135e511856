// Test helpers: random finger templates, field-by-field comparison, a raw stream writer.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fp_core/template_types.h"

namespace fp_test {

struct TemplateShape {
    int32_t chipKind;
    int32_t width;
    int32_t height;
    int32_t halfResolution;
};

// A random template whose every persisted field survives the stream exactly.
FingerTemplate* makeRandomTemplate(std::mt19937& rng, const TemplateShape& shape, int32_t count, int32_t capacity);
void releaseTemplate(FingerTemplate** t);

// Empty string when every persisted field of `got` equals that of `want`, else the first difference.
std::string comparePersisted(const FingerTemplate& want, const FingerTemplate& got);

// Builds raw streams record by record; finish() adds the header with zlib's CRC.
class StreamWriter {
public:
    StreamWriter& byte(uint8_t b);
    StreamWriter& u32(uint32_t v);
    StreamWriter& scalar(uint8_t tag, uint32_t v);
    StreamWriter& string(uint8_t tag, const std::vector<uint8_t>& bytes);
    StreamWriter& open(uint8_t tag);   // container: length filled in by close()
    StreamWriter& close();
    std::vector<uint8_t> finish() const;

private:
    std::vector<uint8_t> _body;
    std::vector<size_t> _open;
};

// Recomputes the CRC of a stream (after editing its records).
void refreshCrc(std::vector<uint8_t>& stream);

}  // namespace fp_test
