// The layout of a stored program image "tee": the program P1, then P2 (the
// rollback counter byte and three zero bytes), then S, an RSA-2048 PKCS #1
// v1.5 signature over SHA-256(P1 || P2).
#pragma once

#include <cstdint>

namespace zqnand {

constexpr uint32_t kCounterPieceLen = 4;
constexpr uint32_t kSignatureLen = 256;
// The largest file "tee" the service loads.
constexpr uint32_t kImageFileMax = 64u << 20;

struct image_parts {
  const unsigned char *program;
  uint32_t program_len;
  const unsigned char *counter; // kCounterPieceLen bytes
  const unsigned char *signature; // kSignatureLen bytes
};

// Splits a file of `len` bytes; false when it cannot hold a program of at
// least one byte with its counter and signature.
bool split_image(const unsigned char *file, uint32_t len, image_parts *out);

} // namespace zqnand
