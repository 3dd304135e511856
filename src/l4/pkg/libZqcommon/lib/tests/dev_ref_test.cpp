// Shared device references: per-thread counts and stores.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <l4host/hooks.h>

#include "zqcommon/dev_ref.h"

namespace {

// Drives the reference record with callbacks that count their calls and return what a test has
// set. The tests share g_ref and the counters, and SetUp resets neither, so the exact counts rely
// on each test starting in a fresh process. A return of 0 from open or close only says that the
// request was accepted; the callback's own result arrives through rlt.
tvm_dev_ref g_ref = TVM_DEV_REF_INITIALIZER(g_ref);
int g_opens = 0, g_closes = 0, g_open_result = 0, g_close_result = 0;

// The argument becomes the store, so a test can tell by address whose open it is looking at.
int open_fn(void *arg, uintptr_t *store) {
  ++g_opens;
  *store = reinterpret_cast<uintptr_t>(arg);
  return g_open_result;
}
int close_fn(void *, uintptr_t *store) {
  ++g_closes;
  // A close that is set to fail keeps the store, as for a device that is still open.
  if (g_close_result == 0)
    *store = 0;
  return g_close_result;
}
int plain_fn(void *) { return 0; }

class DevRef : public ::testing::Test {
protected:
  void SetUp() override { l4h_set_time_scale(0.01); }
};

TEST_F(DevRef, NestedUseOfOneThreadOpensAndClosesOnce) {
  // Starts at a value that no callback here returns, so the 0 checked below must have been written
  // by the open.
  int rlt = -9;
  int a = 1;
  ASSERT_EQ(0, tvm_dev_ref_open_by_store(&g_ref, open_fn, &rlt, &a));
  EXPECT_EQ(0, rlt);
  // A second open by the same thread only raises the count to 2; open_fn does not run again.
  ASSERT_EQ(0, tvm_dev_ref_open_by_store(&g_ref, open_fn, &rlt, &a));
  EXPECT_EQ(1, g_opens);
  EXPECT_EQ(2, tvm_dev_ref_get_ref(&g_ref));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&a), tvm_dev_get_store(&g_ref));
  ASSERT_EQ(0, tvm_dev_ref_close_by_store(&g_ref, close_fn, &rlt, nullptr));
  // Going from 2 to 1 does not run close_fn; the next close, from 1 to 0, does, and the store is
  // cleared.
  EXPECT_EQ(0, g_closes);
  ASSERT_EQ(0, tvm_dev_ref_close_by_store(&g_ref, close_fn, &rlt, nullptr));
  EXPECT_EQ(1, g_closes);
  EXPECT_EQ(0, tvm_dev_ref_get_ref(&g_ref));
  EXPECT_EQ(0u, tvm_dev_get_store(&g_ref));
}

TEST_F(DevRef, EachThreadHasItsOwnRecordAndStore) {
  int a = 1, b = 2;
  uintptr_t seen_a = 0, seen_b = 0;
  // Both threads stay alive until both have looked, so their identities
  // differ.
  std::atomic<int> arrived{0};
  auto user = [&arrived](int *arg, uintptr_t *seen) {
    int rlt = 0;
    tvm_dev_ref_open_by_store(&g_ref, open_fn, &rlt, arg);
    *seen = tvm_dev_get_store(&g_ref);
    ++arrived;
    while (arrived < 2)
      std::this_thread::yield();
  };
  std::thread ta(user, &a, &seen_a);
  std::thread tb(user, &b, &seen_b);
  ta.join();
  tb.join();
  // One open per thread, although both threads use the same g_ref.
  EXPECT_EQ(2, g_opens);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&a), seen_a);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&b), seen_b);
  EXPECT_EQ(0u, tvm_dev_get_store(&g_ref)); // this thread holds none
  // The two threads ended without closing, and their references still block the destroy.
  EXPECT_EQ(-1002, tvm_dev_ref_destroy(&g_ref));
}

TEST_F(DevRef, FailingFunctionsLeaveTheRecordAsItWas) {
  int rlt = 0;
  g_open_result = -5;
  // The call itself returns 0 while rlt holds the callback's -5. The count stays 0, so the next
  // open runs the callback again and g_opens reaches 2.
  ASSERT_EQ(0, tvm_dev_ref_open_by_store(&g_ref, open_fn, &rlt, nullptr));
  EXPECT_EQ(-5, rlt);
  EXPECT_EQ(0, tvm_dev_ref_get_ref(&g_ref));
  g_open_result = 0;
  ASSERT_EQ(0, tvm_dev_ref_open_by_store(&g_ref, open_fn, &rlt, nullptr));
  EXPECT_EQ(2, g_opens);
  g_close_result = -6;
  ASSERT_EQ(0, tvm_dev_ref_close_by_store(&g_ref, close_fn, &rlt, nullptr));
  EXPECT_EQ(-6, rlt);
  // The failed close keeps the reference, so the close can be tried again and then brings the
  // count to 0.
  EXPECT_EQ(1, tvm_dev_ref_get_ref(&g_ref));
  g_close_result = 0;
  ASSERT_EQ(0, tvm_dev_ref_close_by_store(&g_ref, close_fn, &rlt, nullptr));
  EXPECT_EQ(0, rlt);
  EXPECT_EQ(0, tvm_dev_ref_get_ref(&g_ref));
}

TEST_F(DevRef, BadUseIsRefused) {
  int rlt = 0;
  // A close without an open gives -1001, while a null record, function or result pointer gives -4.
  EXPECT_EQ(-1001, tvm_dev_ref_close(&g_ref, plain_fn, &rlt, nullptr));
  EXPECT_EQ(-4, tvm_dev_ref_open(nullptr, plain_fn, &rlt, nullptr));
  EXPECT_EQ(-4, tvm_dev_ref_open(&g_ref, nullptr, &rlt, nullptr));
  EXPECT_EQ(-4, tvm_dev_ref_open(&g_ref, plain_fn, nullptr, nullptr));
  EXPECT_EQ(-1, tvm_dev_ref_get_ref(nullptr));
  EXPECT_EQ(0u, tvm_dev_get_store(nullptr));
  ASSERT_EQ(0, tvm_dev_ref_open(&g_ref, plain_fn, &rlt, nullptr));
  EXPECT_EQ(-1002, tvm_dev_ref_destroy(&g_ref));
  EXPECT_EQ(1, tvm_dev_ref_get_ref(&g_ref)); // still usable
  ASSERT_EQ(0, tvm_dev_ref_close(&g_ref, plain_fn, &rlt, nullptr));
  EXPECT_EQ(0, tvm_dev_ref_destroy(&g_ref));
}

} // namespace
