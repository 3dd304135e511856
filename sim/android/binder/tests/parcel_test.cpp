// Parcel packing, checked byte for byte against Python's struct, and reads
// that run out of data.
#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace android;

namespace {

std::string hexOf(const Parcel &p) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < p.dataSize(); i++) {
    std::snprintf(b, sizeof b, "%02x", p.data()[i]);
    s += b;
  }
  return s;
}

// The same values packed by Python's struct (little-endian, padded to 4).
std::string pythonPack(const std::string &expr) {
  std::string cmd = "python3 -c \"import struct,sys; sys.stdout.write((" + expr + ").hex())\"";
  FILE *f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // A failed popen skips the loop and gives an empty string, which then fails the comparison.
  for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (f) ::pclose(f);
  return out;
}

// The 64-bit value follows at offset 4 without alignment to 8. "sys" is a count of 3 plus four
// UTF-16 units with its terminator, 8 bytes; "ab" takes 6 and is padded to 8, after the token's
// leading zero word. Five raw bytes grow to 8, and a null array becomes the length -1.
TEST(BinderParcel, PacksLikeStruct) {
  Parcel p;
  p.writeInt32(-2);
  p.writeInt64(0x0102030405060708);
  p.writeString16(String16("sys"));
  p.writeInterfaceToken(String16("ab"));
  uint8_t raw[5] = {1, 2, 3, 4, 5};
  p.write(raw, 5);
  int32_t arr[2] = {7, -7};
  p.writeInt32Array(2, arr);
  p.writeInt32Array(3, nullptr);
  p.writeNoException();
  EXPECT_EQ(hexOf(p), pythonPack("struct.pack('<iq', -2, 0x0102030405060708)"
                                 " + struct.pack('<i', 3) + 'sys'.encode('utf-16-le') + b'\\0\\0'"
                                 " + struct.pack('<ii', 0, 2) + 'ab'.encode('utf-16-le') + b'\\0\\0' + b'\\0\\0'"
                                 " + bytes([1,2,3,4,5]) + b'\\0\\0\\0'"
                                 " + struct.pack('<iii', 2, 7, -7) + struct.pack('<i', -1) + struct.pack('<i', 0)"));
}

TEST(BinderParcel, ReadsPastTheEndGiveZeroAndAnError) {
  Parcel p;
  p.writeInt32(5);
  p.setDataPosition(0);
  EXPECT_EQ(p.readInt32(), 5);
  int64_t v64 = 9;
  EXPECT_EQ(p.readInt64(&v64), NOT_ENOUGH_DATA);
  // A failed typed read clears its result and keeps the position at 4, whereas the raw read
  // further down leaves its destination at 0x77.
  EXPECT_EQ(v64, 0);
  EXPECT_EQ(p.readInt32(), 0);
  EXPECT_EQ(p.errorCheck(), NOT_ENOUGH_DATA);
  EXPECT_EQ(p.dataPosition(), 4u);
  uint8_t b = 0x77;
  EXPECT_EQ(p.read(&b, 1), NOT_ENOUGH_DATA);
  EXPECT_EQ(b, 0x77);
  EXPECT_EQ(p.readStrongBinder(), nullptr);
  String16 s;
  EXPECT_FALSE(p.readString16(&s));
}

TEST(BinderParcel, InplaceBlocks) {
  struct Case {
    size_t held;
    size_t asked;
    bool present;
    size_t after;
  };
  // Asking for 5 of 8 consumes 8 because sizes round up to 4. SIZE_MAX and SIZE_MAX - 2 would wrap
  // to 0 in that rounding and then seem to fit. A zero-sized request must still give a non-null
  // pointer.
  for (const Case &c : std::vector<Case>{{8, 8, true, 8}, {8, 5, true, 8}, {8, 9, false, 0}, {0, 0, true, 0},
                                         {8, SIZE_MAX, false, 0}, {8, SIZE_MAX - 2, false, 0}}) {
    Parcel p;
    p.writeInplace(c.held);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInplace(c.asked) != nullptr, c.present) << c.asked;
    EXPECT_EQ(p.dataPosition(), c.after) << c.asked;
  }
  // A one-byte read moves past its padding.
  Parcel p;
  uint8_t one = 9;
  p.write(&one, 1);
  p.writeInt32(4);
  p.setDataPosition(0);
  uint8_t got = 0;
  EXPECT_EQ(p.read(&got, 1), OK);
  EXPECT_EQ(got, 9);
  EXPECT_EQ(p.readInt32(), 4);
}

TEST(BinderParcel, HoldsAtMostOneMebibyte) {
  Parcel p;
  // Leaves room for exactly one 64-bit value, so that write reaches the limit and the later ones
  // must fail without changing the size.
  ASSERT_NE(p.writeInplace(Parcel::kMaxSize - 8), nullptr);
  EXPECT_EQ(p.writeInt64(1), OK);
  EXPECT_EQ(p.writeInt32(1), NO_MEMORY);
  EXPECT_EQ(p.writeInplace(1), nullptr);
  EXPECT_EQ(p.writeString16(String16("x")), NO_MEMORY);
  EXPECT_EQ(p.dataSize(), Parcel::kMaxSize);
  Parcel q;
  EXPECT_EQ(q.writeInplace(SIZE_MAX), nullptr);
  EXPECT_EQ(q.dataSize(), 0u);
}

TEST(BinderParcel, InterfaceTokenIsComparedWhole) {
  // The near misses are one letter short and one letter long, so a comparison that stops at the
  // shorter string would accept them.
  for (const char *written : {"a.b.IFoo", "a.b.IFo", "a.b.IFooo", ""}) {
    Parcel p;
    p.writeInterfaceToken(String16(written));
    p.setDataPosition(0);
    EXPECT_EQ(p.enforceInterface(String16("a.b.IFoo")), std::string(written) == "a.b.IFoo") << written;
  }
  Parcel truncated;
  truncated.writeInt32(0);
  // Eight is the true length of "a.b.IFoo", so the length alone cannot give the mismatch away.
  truncated.writeInt32(8);  // a length with no units behind it
  truncated.setDataPosition(0);
  EXPECT_FALSE(truncated.enforceInterface(String16("a.b.IFoo")));
}

TEST(BinderParcel, StringsOfBadLengthsAreRefused) {
  // One negative length, one beyond the four bytes that follow, and one that overflows a signed
  // 32-bit int when doubled into bytes. The position must be back at 0, before the length word.
  for (int32_t len : {-2, 100, 0x7fffffff}) {
    Parcel p;
    p.writeInt32(len);
    p.writeInt32(0x00410041);
    p.setDataPosition(0);
    String16 s;
    EXPECT_FALSE(p.readString16(&s)) << len;
    EXPECT_EQ(p.dataPosition(), 0u);
  }
}

TEST(BinderParcel, OnlyListedObjectsAreBinders) {
  // Bytes that look like a handle but that the transport did not list.
  Parcel p;
  p.writeInt32(static_cast<int32_t>(Parcel::kTypeHandle));
  p.writeInt32(0);
  p.writeInt64(3);
  p.setDataPosition(0);
  sp<IBinder> b;
  EXPECT_EQ(p.readStrongBinder(&b), BAD_TYPE);
  EXPECT_EQ(b, nullptr);
  // Object lists must be whole, aligned and in order.
  std::vector<uint8_t> data(32, 0);
  struct Case {
    std::vector<uint32_t> offsets;
    status_t status;
  };
  // An object takes 16 of the 32 bytes. {16, 0} is out of order, 2 is misaligned, 20 would end at
  // 36, 8 overlaps the object at 0, and 0xfffffff0 + 16 wraps to 0 in 32 bits, which a plain end
  // check would let through.
  for (const Case &c : std::vector<Case>{{{0, 16}, OK}, {{16, 0}, BAD_VALUE}, {{2}, BAD_VALUE},
                                         {{20}, BAD_VALUE}, {{0, 8}, BAD_VALUE}, {{0xfffffff0u}, BAD_VALUE}}) {
    Parcel q;
    EXPECT_EQ(q.setData(data.data(), data.size(), c.offsets.data(), c.offsets.size()), c.status);
  }
}

}  // namespace
