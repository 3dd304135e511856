// The notification-queue ring over plain memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nq_ring.h"

namespace {

// Checks nq_init, nq_push and nq_pop on zeroed vectors that hold 32 bytes of header and 32 bytes
// for each slot. The ring works in place on the address it is given, so the vector has to outlive
// it, and a test can corrupt an index by writing to the vector.
std::vector<uint8_t> arena(size_t n) { return std::vector<uint8_t>(n, 0); }

TEST(NqRing, SizesBelowTwoSlotsAreRefusedAndOneSlotIsAlwaysFullAndEmpty) {
  auto m = arena(128);
  nq_ring r{};
  EXPECT_EQ(nq_init(&r, reinterpret_cast<uintptr_t>(m.data()), 63), -1);
  ASSERT_EQ(nq_init(&r, reinterpret_cast<uintptr_t>(m.data()), 64), 0);
  EXPECT_EQ(r.max, 1u);
  nq_entry e{};
  // With one slot the ring can hold no entry, since one slot is kept free. An empty ring reports
  // the same code as a full one.
  EXPECT_EQ(nq_push(&r, &e), NQ_ERR_FULL);
  EXPECT_EQ(nq_pop(&r, &e), NQ_ERR_FULL);
}

TEST(NqRing, FourSlotsTakeThreeEntriesInOrderAndWrap) {
  auto m = arena(32 + 4 * 32);
  nq_ring r{};
  ASSERT_EQ(nq_init(&r, reinterpret_cast<uintptr_t>(m.data()), 32 + 4 * 32), 0);
  // Nine entries pass through four slots, so positions wrap during the second round. Values differ
  // by round (0 to 2, 10 to 12, 20 to 22), which would expose a stale slot.
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t i = 0; i < 3; ++i) {
      nq_entry e{};
      e.w[0] = 1;
      e.w[7] = round * 10 + i;
      ASSERT_EQ(nq_push(&r, &e), 0);
    }
    nq_entry e{};
    EXPECT_EQ(nq_push(&r, &e), NQ_ERR_FULL);
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(nq_pop(&r, &e), 0);
      EXPECT_EQ(e.w[7], round * 10 + i);
    }
    EXPECT_EQ(nq_pop(&r, &e), NQ_ERR_FULL);
  }
}

TEST(NqRing, IndicesOutsideTheRingAreRefused) {
  auto m = arena(32 + 4 * 32);
  nq_ring r{};
  ASSERT_EQ(nq_init(&r, reinterpret_cast<uintptr_t>(m.data()), 32 + 4 * 32), 0);
  const uint32_t bad = 4; // == max: one past the last slot
  std::memcpy(m.data() + 4, &bad, 4);
  nq_entry e{};
  EXPECT_EQ(nq_pop(&r, &e), NQ_ERR_BAD_INDEX);
  EXPECT_EQ(nq_push(&r, &e), NQ_ERR_BAD_INDEX);
  nq_ring none{};
  EXPECT_EQ(nq_pop(&none, &e), NQ_ERR_MISSING);
}

} // namespace
