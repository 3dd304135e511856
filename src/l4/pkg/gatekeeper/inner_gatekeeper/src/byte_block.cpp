// Owned, self-wiping byte strings and the token holder.
#include "gatekeeper/byte_block.h"

#include <cstring>

#include <openssl/crypto.h>

namespace gatekeeper {

ByteBlock::ByteBlock(const uint8_t *data, uint32_t length) {
  // Null data with a non-zero length also gives an empty block.
  if (length == 0 || data == nullptr) return;
  _data = new uint8_t[length];
  memcpy(_data, data, length);
  _length = length;
}

ByteBlock ByteBlock::adopt(uint8_t *data, uint32_t length) {
  ByteBlock b;
  b._data = data;
  // Null data forces the length to 0, so a block never reports bytes it does not have.
  b._length = data != nullptr ? length : 0;
  return b;
}

ByteBlock::ByteBlock(ByteBlock &&other) noexcept : _data(other._data), _length(other._length) {
  // Emptying the source leaves one owner; otherwise both destructors would free the same array.
  other._data = nullptr;
  other._length = 0;
}

ByteBlock &ByteBlock::operator=(ByteBlock &&other) noexcept {
  // On self-assignment, release() would destroy the very bytes being moved.
  if (this != &other) {
    release();
    _data = other._data;
    _length = other._length;
    other._data = nullptr;
    other._length = 0;
  }
  return *this;
}

ByteBlock::~ByteBlock() { release(); }

void ByteBlock::release() {
  if (_data != nullptr) {
    // Wipes through OPENSSL_cleanse because a plain memset just before delete[] may be optimised
    // away.
    OPENSSL_cleanse(_data, _length);
    delete[] _data;
  }
  _data = nullptr;
  _length = 0;
}

void TokenHolder::reset(uint8_t *token) {
  if (_token != nullptr && _token != token) delete[] _token;
  _token = token;
}

}  // namespace gatekeeper
