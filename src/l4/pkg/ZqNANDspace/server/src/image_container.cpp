/*
 * Finds the three pieces of a stored image by counting back from its end, without copying or
 * checking any byte.
 */
#include "image_container.h"

namespace zqnand {

bool split_image(const unsigned char *file, uint32_t len, image_parts *out) {
  if (file == nullptr || len <= kCounterPieceLen + kSignatureLen)
    return false;
  out->program = file;
  out->program_len = len - kCounterPieceLen - kSignatureLen;
  out->counter = file + out->program_len;
  out->signature = out->counter + kCounterPieceLen;
  return true;
}

} // namespace zqnand
