// The services stand-in that algorithm tests link: its clock, random script,
// heap behind the test heap, and log capture.
#include <gtest/gtest.h>

#include <cstring>

#include "fp_ta_standins.h"
#include "pv_platform/pv_config.h"
#include "test_heap.h"

namespace {

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { fp_ta_standin::resetAll(); }
};

TEST_F(StandinTest, ClockAndTimeDeltas) {
    uint64_t t = 0;
    EXPECT_EQ(pv_get_timestamp(nullptr), PV_ERROR_GENERIC);
    fp_ta_standin::setTime(5'000'000);
    EXPECT_EQ(pv_get_timestamp(&t), PV_SUCCESS);
    EXPECT_EQ(t, 5'000'000u);
    // The first delta measures from 0; later ones from the previous call.
    fp_ta_standin::setTime(0x1'0000'0010ull);
    // The delta is 32 bits wide: 0x100000010 measured from 0 is cut to 0x10.
    EXPECT_EQ(pv_get_time_delta(), 0x10u);  // low 32 bits
    fp_ta_standin::advanceTime(250);
    EXPECT_EQ(pv_get_time_delta(), 250u);
    // The start time itself keeps the full 64 bits and moves to the time of the latest call.
    EXPECT_EQ(g_start_time, 0x1'0000'0010ull + 250);
    // The step is added after a reading, so the first delta still sees the old time and gives 0,
    // and the second gives 1000.
    fp_ta_standin::setTimeStep(1000);
    EXPECT_EQ(pv_get_time_delta(), 0u);
    EXPECT_EQ(pv_get_time_delta(), 1000u);
    // One timestamp and four deltas make five; the call with a null pointer is not counted.
    EXPECT_EQ(fp_ta_standin::timeQueries(), 5u);
}

TEST_F(StandinTest, RandomScript) {
    uint8_t buf[6];
    // Queued bytes are used up first; after them the zero mode supplies the rest of the request.
    fp_ta_standin::queueRandom({1, 2, 3});
    fp_ta_standin::setZeroRandom(true);
    ASSERT_EQ(pv_generate_random(buf, 6), PV_SUCCESS);
    const uint8_t expect[6] = {1, 2, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, expect, 6), 0);

    std::memset(buf, 0xEE, sizeof buf);
    // The failure applies to the next draw only and leaves the buffer as it was, hence the 0xEE
    // fill. The failed draw still counts, which makes three draws in all.
    fp_ta_standin::failRandom(1);
    EXPECT_EQ(pv_generate_random(buf, 6), PV_ERROR_TA_GENERATE_RANDOM);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(pv_generate_random(buf, 6), PV_SUCCESS);
    EXPECT_EQ(fp_ta_standin::randomDraws(), 3u);

    // Unscripted draws repeat after a reset.
    fp_ta_standin::resetAll();
    uint8_t a[16], b[16];
    pv_generate_random(a, 16);
    fp_ta_standin::resetAll();
    pv_generate_random(b, 16);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

TEST_F(StandinTest, HeapGoesThroughTheTestHeap) {
    fp_testing::TestHeap heap;
    auto* p = static_cast<uint8_t*>(pv_malloc_with_default_value(10, 0x5A));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0x5A);
    auto* z = static_cast<uint8_t*>(pv_malloc(4));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[3], 0);
    EXPECT_EQ(heap.liveBlocks(), 2u);
    // Counts from here, so the very next allocation fails. The rule after it picks its victim by
    // function name instead, and the two together give the two failures checked at the end.
    heap.failNth(1);
    EXPECT_EQ(pv_malloc(8), nullptr);
    heap.failFunction("pv_malloc_with_default_value");
    EXPECT_EQ(pv_malloc_with_default_value(8, 1), nullptr);
    pv_free(p);
    pv_free(z);
    pv_free(nullptr);
    // Freeing the null pointer must not disturb the count: two blocks were live and two were
    // freed.
    EXPECT_EQ(heap.liveBlocks(), 0u);
    EXPECT_EQ(heap.failures(), 2u);
}

TEST_F(StandinTest, LogKeepsNewlineOnlyLinesAndHookRecordsIds) {
    pv_corlith_log("[PV_TA][E][pv_algo][%s] exit. err=%s, errno=%d", "f", pv_strerror(1003), 1003);
    // A line holding nothing but a newline is an entry of its own, as the adapter's pv_algo_exit
    // sends one after its message.
    pv_corlith_log("\n");
    ASSERT_EQ(fp_ta_standin::logLines().size(), 2u);
    EXPECT_EQ(fp_ta_standin::logLines()[0], "[PV_TA][E][pv_algo][f] exit. err=PV_ERROR_BAD_PARAMS, errno=1003");
    EXPECT_EQ(fp_ta_standin::logLines()[1], "\n");
    EXPECT_EQ(pv_sync_auth_result(7), PV_SUCCESS);
    ASSERT_EQ(fp_ta_standin::syncedAuthResults().size(), 1u);
    EXPECT_EQ(fp_ta_standin::syncedAuthResults()[0], 7u);
}

}  // namespace
