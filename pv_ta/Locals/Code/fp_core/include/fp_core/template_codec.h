// Finger template stream: encoder, size function and decoder.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

// Writes the stream of `tmpl` into `buffer` (capacity bytes). *length receives
// the stream size minus its 10 header bytes; *end (when given) the address just
// past the last byte. 0, or 0x80000002 when buffer or template is missing or the
// capacity is below SizeofFingerTemplate(tmpl) (then nothing is written).
uint32_t EncodeFingerTemplate(uint8_t** end, uint8_t* buffer, uint32_t* length, const FingerTemplate* tmpl,
                              uint32_t capacity);
// Bytes EncodeFingerTemplate writes for `tmpl`; 0 for none.
uint32_t SizeofFingerTemplate(const FingerTemplate* tmpl);
// Reads one stream at *cursor (*remaining bytes available) into the empty slot
// *out. On success: 0, the new template in *out, cursor and remaining advanced.
// On failure: -65530 (format) or -65534 (memory); the slot stays empty and
// nothing is leaked. `cap` limits the sub-template count when given.
int32_t DecodeFingerTemplate(const uint8_t** cursor, uint32_t* remaining, FingerTemplate** out,
                             const uint32_t* cap);
