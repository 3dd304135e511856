// Owned byte strings of the gatekeeper (ByteBlock) and the holder of a
// minted auth token. Every block wipes its bytes before it frees them, so
// password copies never outlive their owner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gatekeeper {

class ByteBlock {
 public:
  ByteBlock() = default;
  // A copy of `length` bytes (an empty block for length 0).
  ByteBlock(const uint8_t *data, uint32_t length);
  // Takes over `data` (allocated with new[]).
  static ByteBlock adopt(uint8_t *data, uint32_t length);
  ByteBlock(ByteBlock &&other) noexcept;
  ByteBlock &operator=(ByteBlock &&other) noexcept;
  ByteBlock(const ByteBlock &) = delete;
  ByteBlock &operator=(const ByteBlock &) = delete;
  ~ByteBlock();

  const uint8_t *data() const { return _data; }
  uint8_t *data() { return _data; }
  uint32_t length() const { return _length; }
  bool empty() const { return _length == 0; }
  // Wipes and frees the bytes; the block is empty afterwards.
  void release();

 private:
  uint8_t *_data = nullptr;
  uint32_t _length = 0;
};

// Owns one minted token; giving it a new one frees the old.
class TokenHolder {
 public:
  TokenHolder() = default;
  TokenHolder(const TokenHolder &) = delete;
  TokenHolder &operator=(const TokenHolder &) = delete;
  ~TokenHolder() { reset(nullptr); }
  void reset(uint8_t *token);
  uint8_t *get() const { return _token; }
  uint8_t *release_token() {
    uint8_t *t = _token;
    _token = nullptr;
    return t;
  }

 private:
  uint8_t *_token = nullptr;
};

}  // namespace gatekeeper
