// tvm_mutex edge cases, the bare spin lock and the atomic wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <l4host/hooks.h>

#include "vmbridge/locks.h"

namespace {

// Pins down the return codes of the mutex, the spin lock and the atomic wrappers, and the lock
// word they leave behind. A mutex knows its owner, so the same call gives different codes to the
// holder and to another thread; the tests start threads where that matters. The fixture shortens
// scaled waits to a hundredth.
class Locks : public ::testing::Test {
protected:
  void SetUp() override { l4h_set_time_scale(0.01); }
};

TEST_F(Locks, OwnerRelockTrylockAndForeignUnlock) {
  tvm_mutex m = TVM_MUTEX_INITIALIZER;
  ASSERT_EQ(0, tvm_mutex_lock(&m));
  // The owner gets -1002 at once where waiting for itself would never end.
  EXPECT_EQ(-1002, tvm_mutex_lock(&m));
  EXPECT_EQ(-1002, tvm_mutex_trylock(&m));
  // Filled in by the other thread and read only after join, so plain ints are enough.
  int other_try = 0, other_unlock = 0;
  std::thread([&] {
    other_try = tvm_mutex_trylock(&m);
    other_unlock = tvm_mutex_unlock(&m);
  }).join();
  EXPECT_EQ(-1001, other_try);
  EXPECT_EQ(-1001, other_unlock);
  EXPECT_EQ(1u, m.lock); // still held
  EXPECT_EQ(0, tvm_mutex_unlock(&m));
  EXPECT_EQ(-1001, tvm_mutex_unlock(&m)); // not locked
}

TEST_F(Locks, UninitialisedAndDestroyedMutexesAreRefused) {
  // All zero bytes do not count as an initialised mutex.
  tvm_mutex zero{};
  EXPECT_EQ(-4, tvm_mutex_lock(&zero));
  EXPECT_EQ(0u, zero.lock); // the word went back to free
  EXPECT_EQ(-4, tvm_mutex_unlock(&zero));
  EXPECT_EQ(-4, tvm_mutex_lock(nullptr));
  tvm_mutex m;
  ASSERT_EQ(0, tvm_mutex_init(&m));
  EXPECT_EQ(0, tvm_mutex_destroy(&m));
  EXPECT_EQ(-4, tvm_mutex_trylock(&m));
  EXPECT_EQ(-4, tvm_mutex_destroy(&m));
}

TEST_F(Locks, WaitersGetTheMutexInTurnAndDestroyWaits) {
  tvm_mutex m = TVM_MUTEX_INITIALIZER;
  int inside = 0, worst = 0;
  auto worker = [&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(0, tvm_mutex_lock(&m));
      // inside and worst are plain ints guarded by the mutex alone. If two workers were ever
      // inside together, worst would reach 2.
      worst = std::max(worst, ++inside);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --inside;
      ASSERT_EQ(0, tvm_mutex_unlock(&m));
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(1, worst);

  std::atomic<bool> released{false};
  ASSERT_EQ(0, tvm_mutex_lock(&m));
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
  });
  // destroy polls until the word is free; release it from here after 20 ms.
  std::thread destroyer([&] { EXPECT_EQ(0, tvm_mutex_destroy(&m)); EXPECT_TRUE(released.load()); });
  holder.join();
  // This thread took the mutex and has to unlock it itself; the holder thread would get -1001.
  // Joining holder first ensures released is set before destroy can succeed.
  ASSERT_EQ(0, tvm_mutex_unlock(&m));
  destroyer.join();
}

TEST_F(Locks, SpinLockAndAtomics) {
  _mutex_t sm;
  ASSERT_EQ(0, create_sm(&sm, 0));
  EXPECT_EQ(0, create_sm(nullptr, 0));
  EXPECT_EQ(0, sm_ctrl(&sm, SM_ACQUIRE, 7));
  // Release must name the owner that acquired: 8 is refused and the lock stays with 7.
  EXPECT_EQ(-3, sm_ctrl(&sm, SM_RELEASE, 8));
  EXPECT_EQ(1u, sm.lock);
  EXPECT_EQ(0, sm_ctrl(&sm, SM_RELEASE, 7));
  EXPECT_EQ(-3, sm_ctrl(&sm, 2, 7));
  volatile uint32_t w = 5;
  // -1 means the exchange took place: the word goes from 5 to 6, so the next call, which again
  // expects 5, fails with 0 and leaves 6.
  EXPECT_EQ(-1, tvm_atomic_cmpxchg(&w, 5, 6));
  EXPECT_EQ(0, tvm_atomic_cmpxchg(&w, 5, 7));
  // The word is 6 before this exchange and 0 before the next.
  EXPECT_EQ(-1, tvm_atomic_xchg(&w, 0));
  EXPECT_EQ(0, tvm_atomic_xchg(&w, 1));
}

} // namespace
