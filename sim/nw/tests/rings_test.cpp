// Ring and buffer formats checked byte by byte: the notification-queue
// rings, the log ring and the shared-block arena.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nw/log_reader.h"
#include "nw/nq_ring.h"
#include "nw/shared_arena.h"

namespace nwsim {
namespace {

constexpr uint64_t kBase = 0x80000000;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void put_le32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = v >> (8 * i); }

struct NwsimRings : ::testing::Test {
  OwnedPhysMemory mem{kBase, 0x10000};
  uint8_t* raw(uint64_t phys, size_t n) { return mem.span(phys, n).data(); }
};

TEST_F(NwsimRings, ProducerWritesLittleEndianEntriesAndKeepsOneSlotFree) {
  // What the gate's ring initialisation leaves: get = put = 0, max = 3.
  uint8_t* hdr = raw(kBase, 128);
  put_le32(hdr + 8, 3);
  NqRing n2t(PhysRegion(mem, kBase, 128), NqRing::Role::Producer);
  EXPECT_EQ(n2t.capacity(), 3u);
  NqEntry e;
  e.words = {1, 68, 0x80600000, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  EXPECT_EQ(n2t.push(e), NqStatus::Ok);
  EXPECT_EQ(le32(hdr + 4), 1u) << "put";
  EXPECT_EQ(le32(hdr + 32 + 8), 0x80600000u) << "entry 0 word 2";
  EXPECT_EQ(hdr[32 + 28], 0xA5);
  EXPECT_EQ(n2t.push(e), NqStatus::Ok);
  EXPECT_EQ(n2t.push(e), NqStatus::Full) << "max 3 takes two entries";
  put_le32(hdr + 0, 2);  // the gate consumed two
  EXPECT_EQ(n2t.push(e), NqStatus::Ok);
  EXPECT_EQ(le32(hdr + 4), 0u) << "put wrapped";
  put_le32(hdr + 0, 7);  // a get index beyond the ring
  EXPECT_EQ(n2t.push(e), NqStatus::Corrupt);

  // 64 bytes hold one slot, which is always kept free.
  NqRing tiny(PhysRegion(mem, kBase + 0x1000, 64), NqRing::Role::Producer);
  EXPECT_EQ(tiny.capacity(), 1u);
  EXPECT_EQ(tiny.push(e), NqStatus::Full);
  EXPECT_THROW(NqRing(PhysRegion(mem, kBase + 0x2000, 63), NqRing::Role::Producer),
               std::invalid_argument);
}

TEST_F(NwsimRings, ConsumerReadsWhatThePeerPutAndChecksItsIndex) {
  uint8_t* hdr = raw(kBase, 0x1000);
  NqRing t2n(PhysRegion(mem, kBase, 0x1000), NqRing::Role::Consumer);
  EXPECT_EQ(t2n.capacity(), 127u);
  NqEntry out;
  EXPECT_EQ(t2n.pop(out), NqStatus::Empty);
  for (uint32_t w = 0; w < 8; ++w) put_le32(hdr + 32 + 4 * w, 0x100 + w);
  put_le32(hdr + 4, 1);
  ASSERT_EQ(t2n.pop(out), NqStatus::Ok);
  EXPECT_EQ(out.words[0], 0x100u);
  EXPECT_EQ(out.words[7], 0x107u);
  EXPECT_EQ(le32(hdr + 0), 1u) << "get published";
  EXPECT_EQ(t2n.pop(out), NqStatus::Empty);
  put_le32(hdr + 4, 127);  // put == max is outside the ring
  EXPECT_EQ(t2n.pop(out), NqStatus::Corrupt);
}

// Writes a line the way the gate's log service does: up to the end of the
// data area, the rest from its start.
void gate_log(uint8_t* ring, uint32_t capacity, const std::string& line) {
  uint32_t pos = le32(ring + 8);
  const uint32_t n = static_cast<uint32_t>(line.size());
  const uint32_t free = capacity - pos;
  if (n < free) {
    std::memcpy(ring + 16 + pos, line.data(), n);
    pos += n;
  } else {
    std::memcpy(ring + 16 + pos, line.data(), free);
    std::memcpy(ring + 16, line.data() + free, n - free);
    pos = n - free;
  }
  put_le32(ring + 8, pos);
}

TEST_F(NwsimRings, LogLineThatWrapsArrivesWhole) {
  constexpr uint32_t kRing = 0x1000, kCap = kRing - 16;
  uint8_t* ring = raw(kBase, kRing);
  LogRingReader reader(PhysRegion(mem, kBase, kRing));
  reader.prepare();
  EXPECT_EQ(le32(ring + 4), kRing) << "size word for the gate";
  gate_log(ring, kCap, std::string(kCap - 40 - 1, 'p') + "\n");
  auto first = reader.poll();
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.lines[0].size(), kCap - 41);
  // 100 bytes with 40 free: 40 at the end, 60 at the start.
  const std::string line = "[I][server:1/main] " + std::string(80, 'w');
  ASSERT_EQ(line.size() + 1, 100u);
  gate_log(ring, kCap, line + "\n");
  EXPECT_EQ(le32(ring + 8), 60u);
  auto second = reader.poll();
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0], line);
  // A line split over two polls is delivered once complete.
  gate_log(ring, kCap, "half ");
  EXPECT_TRUE(reader.poll().lines.empty());
  gate_log(ring, kCap, "done\n");
  EXPECT_EQ(reader.poll().lines, std::vector<std::string>{"half done"});

  put_le32(ring + 8, kCap);  // outside the data area
  auto bad = reader.poll();
  EXPECT_TRUE(bad.refused);
  EXPECT_TRUE(bad.lines.empty());
}

TEST_F(NwsimRings, ArenaHandsOutZeroedPagesAndReusesFreedOnes) {
  SharedArena arena(mem, kBase + 0x8000, 0x3000);
  std::memset(raw(kBase + 0x8000, 0x3000), 0xEE, 0x3000);
  SharedBlock a = arena.allocate(68);
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(a.phys(), kBase + 0x8000);
  EXPECT_EQ(a.size(), 68u);
  EXPECT_EQ(raw(a.phys(), 1)[0], 0);
  EXPECT_TRUE(arena.covers(a.phys() + 0x10, 0x20));
  EXPECT_FALSE(arena.covers(a.phys() + 0xFF0, 0x20)) << "crosses the end of the block";
  SharedBlock b = arena.allocate(0x2000);
  ASSERT_TRUE(b.valid());
  EXPECT_FALSE(arena.allocate(1).valid()) << "arena full";
  const uint64_t freed = a.phys();
  a = SharedBlock();
  EXPECT_FALSE(arena.covers(freed, 4));
  SharedBlock c = arena.allocate(100);
  EXPECT_EQ(c.phys(), freed);
}

}  // namespace
}  // namespace nwsim
