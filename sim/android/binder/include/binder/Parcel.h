// Parcel: the byte container of one binder transaction. Values are packed
// little-endian and padded to 4 bytes; strong binders travel as flat objects
// whose offsets the parcel lists, so the transport can translate them and a
// reader never takes plain data for a binder.
#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {

class IBinder;

class Parcel {
public:
  // The most a parcel holds; a write past it fails with NO_MEMORY.
  static constexpr size_t kMaxSize = 1u << 20;

  Parcel() = default;

  const uint8_t *data() const { return mData.data(); }
  size_t dataSize() const { return mData.size(); }
  size_t dataPosition() const { return mPos; }
  size_t dataAvail() const { return mPos < mData.size() ? mData.size() - mPos : 0; }
  void setDataPosition(size_t pos) const { mPos = pos; }
  void freeData();
  // The error of the first failed read or write since the last freeData.
  status_t errorCheck() const { return mError; }

  // Writes. Each fails, writing nothing, when the parcel would pass kMaxSize.
  status_t writeInt32(int32_t v);
  status_t writeUint32(uint32_t v) { return writeInt32(static_cast<int32_t>(v)); }
  status_t writeInt64(int64_t v);
  status_t writeUint64(uint64_t v) { return writeInt64(static_cast<int64_t>(v)); }
  // Length in UTF-16 units, the units, a NUL unit, padding to 4.
  status_t writeString16(const String16 &s);
  status_t writeString16(const char16_t *s, size_t len);
  status_t writeStrongBinder(const sp<IBinder> &binder);
  // Strict-mode word, then the descriptor.
  status_t writeInterfaceToken(const String16 &descriptor);
  // len bytes copied in, padded with zeros to 4.
  status_t write(const void *data, size_t len);
  // A block of len zero bytes (padded to 4) for the caller to fill; null
  // when the parcel cannot hold it.
  void *writeInplace(size_t len);
  // The count then the elements; -1 alone for no array.
  status_t writeInt32Array(size_t count, const int32_t *values);
  status_t writeNoException() { return writeInt32(0); }

  // Reads. A read past the end gives 0 (or null) and NOT_ENOUGH_DATA and
  // leaves the position where it was.
  int32_t readInt32() const;
  status_t readInt32(int32_t *out) const;
  uint32_t readUint32() const { return static_cast<uint32_t>(readInt32()); }
  int64_t readInt64() const;
  status_t readInt64(int64_t *out) const;
  uint64_t readUint64() const { return static_cast<uint64_t>(readInt64()); }
  String16 readString16() const;
  // False for a null string and for a malformed one.
  bool readString16(String16 *out) const;
  sp<IBinder> readStrongBinder() const;
  status_t readStrongBinder(sp<IBinder> *out) const;
  // True when the token names exactly this descriptor.
  bool enforceInterface(const String16 &descriptor) const;
  // The next len bytes (the position moves past their padding); null when
  // the parcel holds fewer.
  const void *readInplace(size_t len) const;
  // Copies len bytes and moves past their padding; NOT_ENOUGH_DATA when the
  // parcel holds fewer, with outData untouched.
  status_t read(void *outData, size_t len) const;
  int32_t readExceptionCode() const { return readInt32(); }

  // For the transport: the raw bytes and the object offsets.
  const std::vector<uint32_t> &objects() const { return mObjects; }
  status_t setData(const uint8_t *data, size_t len, const uint32_t *objects, size_t count);
  // A flat object written and listed as such; read back only where listed.
  status_t writeFlatObject(uint32_t type, uint64_t value);
  status_t readFlatObject(uint32_t *type, uint64_t *value) const;

  // The flat object of a strong binder: type, reserved word, 64-bit value.
  static constexpr size_t kFlatObjectSize = 16;
  static constexpr uint32_t kTypeNull = 0;
  static constexpr uint32_t kTypeLocal = 0x62687331;  // the sender's own node, by its id
  static constexpr uint32_t kTypeHandle = 0x68687331; // a handle in the receiver's table

private:
  uint8_t *grow(size_t len);
  const uint8_t *take(size_t len) const;

  std::vector<uint8_t> mData;
  std::vector<uint32_t> mObjects;
  mutable size_t mPos = 0;
  mutable status_t mError = OK;
};

// Rounds a length up to the parcel's 4-byte padding.
constexpr size_t parcelPad(size_t len) { return (len + 3) & ~size_t{3}; }

}  // namespace android
