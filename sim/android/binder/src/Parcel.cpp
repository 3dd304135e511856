// Parcel packing: little-endian values, 4-byte padding, listed objects.
#include <binder/Parcel.h>

#include <binder/BpBinder.h>
#include <binder/ProcessState.h>
#include <binder_sim/le.h>

#include <algorithm>
#include <cstring>

namespace android {

// Packs and unpacks values in one byte vector that is only appended to and read through a separate
// position. Every write reserves its space through grow and every read passes through take, so the
// size limit, the padding and the bounds checks live in those two. Binders go through the flat
// object methods, which also keep the offset list, and ProcessState turns them into ids or
// proxies. The first argument written must be the first one read, as nothing in the bytes names a
// value's type.
void Parcel::freeData() {
  mData.clear();
  mObjects.clear();
  mPos = 0;
  mError = OK;
}

uint8_t *Parcel::grow(size_t len) {
  size_t padded = parcelPad(len);
  // The first test catches a length so large that rounding up wrapped to a small number. The
  // subtraction cannot wrap, because grow and setData both keep the size within kMaxSize. For
  // example, len 5 takes 8 bytes.
  if (padded < len || padded > kMaxSize - mData.size()) {
    mError = NO_MEMORY;
    return nullptr;
  }
  static uint8_t emptyBlock;
  if (padded == 0) return &emptyBlock;  // a block of no bytes is still there
  size_t at = mData.size();
  mData.resize(at + padded, 0);
  // The pointer holds only until the next write, since resizing may move the buffer.
  return mData.data() + at;
}

const uint8_t *Parcel::take(size_t len) const {
  size_t padded = parcelPad(len);
  if (padded < len || padded > dataAvail()) {
    mError = NOT_ENOUGH_DATA;
    return nullptr;
  }
  static const uint8_t emptyBlock = 0;
  // A non-null pointer for zero bytes lets callers treat null purely as failure.
  if (padded == 0) return &emptyBlock;
  const uint8_t *p = mData.data() + mPos;
  mPos += padded;
  return p;
}

status_t Parcel::writeInt32(int32_t v) {
  uint8_t *p = grow(4);
  if (!p) return NO_MEMORY;
  binder_sim::putLe32(p, static_cast<uint32_t>(v));
  return OK;
}

status_t Parcel::writeInt64(int64_t v) {
  uint8_t *p = grow(8);
  if (!p) return NO_MEMORY;
  binder_sim::putLe64(p, static_cast<uint64_t>(v));
  return OK;
}

status_t Parcel::writeString16(const String16 &s) { return writeString16(s.string(), s.size()); }

status_t Parcel::writeString16(const char16_t *s, size_t len) {
  if (!s) return writeInt32(-1);
  // Bounding len first keeps the byte count below from overflowing.
  if (len >= kMaxSize / 2) return mError = NO_MEMORY;
  size_t bytes = (len + 1) * 2;
  // The whole string is checked before anything is written, so a failure leaves no length word
  // without its units. For 3 units: (3 + 1) * 2 = 8 bytes, plus 4 for the length, gives 12.
  if (4 + parcelPad(bytes) > kMaxSize - mData.size()) return mError = NO_MEMORY;
  writeInt32(static_cast<int32_t>(len));
  uint8_t *p = grow(bytes);
  for (size_t i = 0; i < len; i++) binder_sim::putLe16(p + 2 * i, static_cast<uint16_t>(s[i]));
  return OK;  // the NUL unit and the padding are the zeros grow() wrote
}

status_t Parcel::writeFlatObject(uint32_t type, uint64_t value) {
  size_t at = mData.size();
  uint8_t *p = grow(kFlatObjectSize);
  if (!p) return NO_MEMORY;
  binder_sim::putLe32(p, type);
  binder_sim::putLe64(p + 8, value);
  // Writes only append, so the offsets stay ascending, which the binary search in readFlatObject
  // relies on. Null objects are not listed.
  if (type != kTypeNull) mObjects.push_back(static_cast<uint32_t>(at));
  return OK;
}

status_t Parcel::writeStrongBinder(const sp<IBinder> &binder) {
  if (!binder) return writeFlatObject(kTypeNull, 0);
  // A proxy travels by its handle, so the receiver reaches the original object and not this
  // process's proxy.
  if (BpBinder *remote = binder->remoteBinder()) return writeFlatObject(kTypeHandle, remote->handle());
  uint64_t id = ProcessState::self()->localNodeId(binder);
  return writeFlatObject(kTypeLocal, id);
}

status_t Parcel::writeInterfaceToken(const String16 &descriptor) {
  status_t st = writeInt32(0);  // strict-mode policy: none
  return st == OK ? writeString16(descriptor) : st;
}

status_t Parcel::write(const void *data, size_t len) {
  uint8_t *p = grow(len);
  if (!p) return NO_MEMORY;
  if (len) std::memcpy(p, data, len);
  return OK;
}

void *Parcel::writeInplace(size_t len) { return grow(len); }

status_t Parcel::writeInt32Array(size_t count, const int32_t *values) {
  if (!values || count > INT32_MAX) return writeInt32(-1);
  // As with strings, checked as a whole before the count goes in: 3 elements need 4 + 12 = 16
  // bytes.
  if (4 + count * 4 > kMaxSize - mData.size()) return mError = NO_MEMORY;
  writeInt32(static_cast<int32_t>(count));
  for (size_t i = 0; i < count; i++) writeInt32(values[i]);
  return OK;
}

status_t Parcel::readInt32(int32_t *out) const {
  const uint8_t *p = take(4);
  *out = p ? static_cast<int32_t>(binder_sim::getLe32(p)) : 0;
  return p ? OK : NOT_ENOUGH_DATA;
}

int32_t Parcel::readInt32() const {
  int32_t v;
  readInt32(&v);
  return v;
}

status_t Parcel::readInt64(int64_t *out) const {
  const uint8_t *p = take(8);
  *out = p ? static_cast<int64_t>(binder_sim::getLe64(p)) : 0;
  return p ? OK : NOT_ENOUGH_DATA;
}

int64_t Parcel::readInt64() const {
  int64_t v;
  readInt64(&v);
  return v;
}

bool Parcel::readString16(String16 *out) const {
  size_t start = mPos;
  int32_t len;
  if (readInt32(&len) != OK) return false;
  // The position stays past the length word here, so reading can go on with the next value; the
  // malformed cases below rewind to the start.
  if (len == -1) return false;  // a null string, read
  if (len < 0) {
    mPos = start;
    mError = BAD_VALUE;
    return false;
  }
  size_t bytes = (static_cast<size_t>(len) + 1) * 2;
  const uint8_t *p = take(bytes);
  // The terminator must be present and zero. With len 3, take covers 8 bytes and the unit at
  // offset 6 is tested.
  if (!p || binder_sim::getLe16(p + 2 * static_cast<size_t>(len)) != 0) {
    mPos = start;
    mError = NOT_ENOUGH_DATA;
    return false;
  }
  std::u16string units(static_cast<size_t>(len), u'\0');
  for (size_t i = 0; i < units.size(); i++) units[i] = static_cast<char16_t>(binder_sim::getLe16(p + 2 * i));
  *out = String16(units.data(), units.size());
  return true;
}

String16 Parcel::readString16() const {
  String16 s;
  readString16(&s);
  return s;
}

status_t Parcel::readFlatObject(uint32_t *type, uint64_t *value) const {
  size_t at = mPos;
  const uint8_t *p = take(kFlatObjectSize);
  *type = kTypeNull;
  *value = 0;
  if (!p) return NOT_ENOUGH_DATA;
  uint32_t t = binder_sim::getLe32(p);
  // A null object passes without being listed, because writeFlatObject leaves it out of the list.
  // Its value is ignored.
  if (t == kTypeNull) return OK;
  // Only an object the transport listed is one: bytes that merely look like
  // a binder are refused.
  if (!std::binary_search(mObjects.begin(), mObjects.end(), static_cast<uint32_t>(at))) {
    mError = BAD_TYPE;
    return BAD_TYPE;
  }
  *type = t;
  *value = binder_sim::getLe64(p + 8);
  return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder> *out) const {
  uint32_t type;
  uint64_t value;
  out->clear();
  status_t st = readFlatObject(&type, &value);
  if (st != OK) return st;
  // Handles resolve to a proxy and local ids to this process's own object; an id with no node
  // gives null with OK.
  if (type == kTypeHandle) *out = ProcessState::self()->binderForHandle(static_cast<uint32_t>(value));
  else if (type == kTypeLocal) *out = ProcessState::self()->localNode(value);
  else if (type != kTypeNull) return mError = BAD_TYPE;
  return OK;
}

sp<IBinder> Parcel::readStrongBinder() const {
  sp<IBinder> b;
  readStrongBinder(&b);
  return b;
}

bool Parcel::enforceInterface(const String16 &descriptor) const {
  int32_t policy;
  String16 got;
  // Reads in the order writeInterfaceToken wrote: the policy word, whose value is not looked at,
  // then the descriptor. The position ends at the first argument.
  if (readInt32(&policy) != OK || !readString16(&got)) return false;
  return got == descriptor;
}

const void *Parcel::readInplace(size_t len) const { return take(len); }

status_t Parcel::read(void *outData, size_t len) const {
  const uint8_t *p = take(len);
  if (!p) return NOT_ENOUGH_DATA;
  if (len) std::memcpy(outData, p, len);
  return OK;
}

status_t Parcel::setData(const uint8_t *data, size_t len, const uint32_t *objects, size_t count) {
  if (len > kMaxSize) return BAD_VALUE;
  for (size_t i = 0; i < count; i++) {
    // Ascending, aligned, whole and not overlapping.
    if (objects[i] % 4 || objects[i] > len || len - objects[i] < kFlatObjectSize) return BAD_VALUE;
    // Offsets 0 and 16 pass, while 0 and 12 fail, since the first object fills bytes 0 to 15. All
    // checks come before the assignment, so refused input leaves the old contents in place.
    if (i && objects[i] < objects[i - 1] + kFlatObjectSize) return BAD_VALUE;
  }
  mData.assign(data, data + len);
  mObjects.assign(objects, objects + count);
  mPos = 0;
  mError = OK;
  return OK;
}

}  // namespace android
