// Pixel-open test: the kavro and qarnel rules at their limits, a DAC-step
// pair from a generated sensor with planted non-responding pixels, the
// order of the steps, frames of the wrong size and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "algo_testing/chip_setup.h"
#include "fp_ta_standins.h"
#include "fpgen/sensor.h"
#include "pixel_test/pv_pixel_test.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"
#include "test_heap.h"

namespace {

using Kind = fpgen::SensorModel::BadPixel::Kind;

using algo_testing::configureChip;
using algo_testing::logged;

class PixelTestTest : public testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_pixel_test_cancel();
    }
    void TearDown() override { pv_pixel_test_cancel(); }

    // Frames 3000 and 3000 - d, with single pixels of their own difference.
    uint32_t verdict(const fpgen::ChipGeometry& g, uint16_t d, const std::vector<std::pair<size_t, uint16_t>>& odd = {}) {
        // The second frame lies below the first by d, so the verdict sees d at each pixel not
        // listed in `odd`. Both d and the listed values must stay at or below 3000, or the
        // subtraction wraps in 16 bits.
        std::vector<uint16_t> first(static_cast<size_t>(g.pixels()), 3000), second(first.size(), static_cast<uint16_t>(3000 - d));
        for (auto [i, v] : odd) second[i] = static_cast<uint16_t>(3000 - v);
        EXPECT_EQ(pv_pixel_test_step1(first.data(), g.pixels()), PV_SUCCESS);
        EXPECT_EQ(pv_pixel_test_step2(second.data(), g.pixels()), PV_SUCCESS);
        // A preset that no expected count equals, so a verdict that failed to write its result
        // would show.
        uint32_t bad = 0xDEADBEEF;
        EXPECT_EQ(pv_pixel_test(&bad), PV_SUCCESS);
        return bad;
    }
};

TEST_F(PixelTestTest, KavroAverageLimits) {
    for (int type : {14, 17}) {
        const auto g = configureChip(type);
        const int m = type == 17 ? 2 : 1;
        // The pixels left after taking the margin off all four sides, which is the count reported
        // when the mean is out of range.
        const uint32_t inner = static_cast<uint32_t>((g.rows - 2 * m) * (g.cols - 2 * m));
        struct Case {
            uint16_t avg;
            uint32_t bad;
        };
        // All pixels share one difference, so it is also the mean: 1100 and 2100 are the last
        // values that pass, 1099 and 2101 the first that fail every inner pixel.
        for (const Case& c : {Case{1099, inner}, Case{1100, 0}, Case{2100, 0}, Case{2101, inner}}) {
            // Both chip types log the same text for the same mean, so a line left from type 14
            // would satisfy the check for type 17.
            fp_ta_standin::clearLog();
            EXPECT_EQ(verdict(g, c.avg), c.bad) << type << " " << c.avg;
            EXPECT_EQ(logged("[PV_TA][E][pv_pixel_test][pv_kavro_pixel_test] pixel_avg = " + std::to_string(c.avg) +
                             ", so set max number for bad points"),
                      c.bad != 0);
        }
    }
}

TEST_F(PixelTestTest, KavroPixelLimitAndMargin) {
    for (int type : {14, 17, 18}) {
        const auto g = configureChip(type);
        const auto at = [&](int r, int c) { return static_cast<size_t>(r) * g.cols + c; };
        // 319 is bad, 320 good; a pixel in row 1 lies inside the margin of chip type 17 only.
        const uint32_t bad = verdict(g, 1500, {{at(10, 10), 319}, {at(10, 20), 320}, {at(20, 30), 0}, {at(1, 30), 0}, {at(0, 5), 0}});
        // The few odd pixels hardly move the mean from 1500, so the per-pixel limit decides. 319
        // and the 0 at (20, 30) are bad for each type, the 0 at (1, 30) only with a margin of 1,
        // and the 0 at (0, 5) is never looked at.
        EXPECT_EQ(bad, type == 17 ? 2u : 3u) << type;
    }
}

TEST_F(PixelTestTest, QarnelBand) {
    // This rule has no margin, so the odd pixels may sit in the first row and at the very last
    // index, n - 1, and are still judged.
    const auto g = configureChip(0);
    const size_t n = static_cast<size_t>(g.pixels());
    // Average 300: the low limit is 0, only differences above 700 count.
    EXPECT_EQ(verdict(g, 300, {{1, 0}, {2, 700}, {3, 701}, {n - 1, 750}}), 2u);
    // Average 1000: 600 and 1400 are the limits.
    EXPECT_EQ(verdict(g, 1000, {{1, 599}, {2, 600}, {3, 1400}, {4, 1401}}), 2u);
}

TEST_F(PixelTestTest, DacStepPairFindsPlantedPixels) {
    for (int type : {11, 17, 0, 1}) {
        SCOPED_TRACE(type);
        const auto g = configureChip(type);
        fpgen::DefectPlan plan;
        const int k = 7;
        // Seven pixels on a slanted line, dead and stuck high in turn. Both coordinates start at 4
        // or more, clear of the margin of 2 on the near sides.
        for (int i = 0; i < k; ++i) plan.pixel(5 + 6 * i, 4 + 9 * i, i % 2 ? Kind::StuckHigh : Kind::Dead);
        fpgen::SensorParams params;
        const fpgen::SensorModel model(g, 3, params, plan);
        for (double step : {1500.0, 1000.0}) {
            fpgen::FrameConditions before{1}, after{2};
            // A planted pixel does not follow the step, so its difference stays far from that of
            // its neighbours, which move by about 1500 or 1000.
            after.drift = -step;  // the DAC step moves every responding pixel
            const fpgen::Frame a = model.base_frame(before), b = model.base_frame(after);
            ASSERT_EQ(pv_pixel_test_step1(a.pixels.data(), g.pixels()), PV_SUCCESS);
            ASSERT_EQ(pv_pixel_test_step2(b.pixels.data(), g.pixels()), PV_SUCCESS);
            uint32_t bad = 0;
            ASSERT_EQ(pv_pixel_test(&bad), PV_SUCCESS);
            const int m = type == 17 ? 2 : 1;
            const uint32_t inner = static_cast<uint32_t>((g.rows - 2 * m) * (g.cols - 2 * m));
            // A mean near 1500 lies inside 1100 to 2100, so kavro goes on to judge single pixels,
            // and the qarnel band around it is about 1100 to 1900. Either way only the planted
            // pixels fall out.
            if (step == 1500.0) {
                EXPECT_EQ(bad, static_cast<uint32_t>(k));  // both rules
            } else if (g.series != 0) {
                EXPECT_EQ(bad, inner);  // an average below 1100 fails every inner pixel
            }
        }
    }
}

TEST_F(PixelTestTest, OrderSizesAndSeries) {
    const auto g = configureChip(14);
    // One element more than the sensor has, so that the count of one too many below still
    // describes real memory.
    std::vector<uint16_t> frame(static_cast<size_t>(g.pixels()) + 1, 1000);
    uint32_t bad = 0xDEADBEEF;
    EXPECT_EQ(pv_pixel_test(&bad), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_pixel_test][pv_kavro_pixel_test] invalid parameters"));
    ASSERT_EQ(pv_pixel_test_step1(frame.data(), g.pixels()), PV_SUCCESS);
    EXPECT_EQ(pv_pixel_test(&bad), PV_ERROR_BAD_PARAMS);  // before step 2
    EXPECT_EQ(bad, 0xDEADBEEF);
    // A count other than rows x columns is refused and makes no copy.
    EXPECT_EQ(pv_pixel_test_step2(frame.data(), g.pixels() + 1), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_pixel_test_step2(frame.data(), g.pixels() - 1), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_pixel_test_step2(nullptr, g.pixels()), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(g_negative, nullptr);
    // A refused frame leaves the copy from the earlier step 1 in place, so step 2 alone completes
    // the pair next.
    EXPECT_EQ(pv_pixel_test_step1(frame.data(), g.pixels() * 2), PV_ERROR_BAD_PARAMS);
    ASSERT_EQ(pv_pixel_test_step2(frame.data(), g.pixels()), PV_SUCCESS);
    EXPECT_EQ(pv_pixel_test(nullptr), PV_ERROR_BAD_PARAMS);
    // No rule runs for series 3, so `bad` keeps its preset even though both frames are there.
    g_config.chip_series = 3;
    EXPECT_EQ(pv_pixel_test(&bad), PV_ERROR_UNSUPPORT_CHIP);
    EXPECT_EQ(bad, 0xDEADBEEF);
    g_config.chip_series = 1;
    // Both frames are equal here. That gives a poor count but still a completed test, so the
    // status is success.
    EXPECT_EQ(pv_pixel_test(&bad), PV_SUCCESS);
    // Copies made for another sensor size are not read: the verdict refuses
    // them, and the steps make them anew.
    const auto big = configureChip(11);
    EXPECT_EQ(pv_pixel_test(&bad), PV_ERROR_BAD_PARAMS);
    std::vector<uint16_t> a(static_cast<size_t>(big.pixels()), 3000), b(a.size(), 1500);
    ASSERT_EQ(pv_pixel_test_step1(a.data(), big.pixels()), PV_SUCCESS);
    // Only the first copy has the new size; the second still has the old one, and one stale copy
    // is enough to refuse.
    EXPECT_EQ(pv_pixel_test(&bad), PV_ERROR_BAD_PARAMS);
    ASSERT_EQ(pv_pixel_test_step2(b.data(), big.pixels()), PV_SUCCESS);
    EXPECT_EQ(pv_pixel_test(&bad), PV_SUCCESS);
    // Each pixel moved by 1500, which passes under either rule.
    EXPECT_EQ(bad, 0u);
    // Cancelled: both copies gone, the verdict refused again.
    pv_pixel_test_cancel();
    EXPECT_EQ(g_positive, nullptr);
    EXPECT_EQ(pv_pixel_test(&bad), PV_ERROR_BAD_PARAMS);
}

TEST_F(PixelTestTest, FailuresAndNoLeaks) {
    const auto g = configureChip(13);
    std::vector<uint16_t> frame(static_cast<size_t>(g.pixels()), 1000);
    {
        fp_testing::TestHeap heap;
        // Makes the next allocation fail, which in a first step is the frame copy itself.
        heap.failNth(1);
        EXPECT_EQ(pv_pixel_test_step1(frame.data(), g.pixels()), PV_ERROR_OUT_OF_MEMORY);
        EXPECT_TRUE(logged("[PV_TA][E][pv_pixel_test]pv_pixel_test_step1 g_positive out of memory"));
        // The failed step left a null pointer, so simply calling it again allocates and succeeds.
        ASSERT_EQ(pv_pixel_test_step1(frame.data(), g.pixels()), PV_SUCCESS);
        heap.failNth(1);
        EXPECT_EQ(pv_pixel_test_step2(frame.data(), g.pixels()), PV_ERROR_OUT_OF_MEMORY);
        EXPECT_TRUE(logged("[PV_TA][E][pv_pixel_test]pv_pixel_test_step2 g_negative out of memory"));
        ASSERT_EQ(pv_pixel_test_step2(frame.data(), g.pixels()), PV_SUCCESS);
        // A later run reuses the copies.
        ASSERT_EQ(pv_pixel_test_step2(frame.data(), g.pixels()), PV_SUCCESS);
        // Three successful steps but two blocks: the repeated step 2 wrote into the copy it
        // already had.
        EXPECT_EQ(heap.liveBlocks(), 2u);
        for (uint32_t series : {0u, 1u}) {
            g_config.chip_series = series;
            // The difference array is the only allocation a verdict makes, so this failure hits
            // it. Changing the series alone keeps the sensor size, so the copies stay valid for
            // both rules.
            heap.failNth(1);
            uint32_t bad = 0;
            EXPECT_EQ(pv_pixel_test(&bad), PV_ERROR_OUT_OF_MEMORY);
            // A failed verdict gives up nothing but its own work: the two frame copies remain.
            EXPECT_EQ(heap.liveBlocks(), 2u);
        }
        EXPECT_TRUE(logged("[PV_TA][E][pv_pixel_test][pv_qarnel_m_pixel_test] sensor_diff out of memory"));
        EXPECT_TRUE(logged("[PV_TA][E][pv_pixel_test][pv_kavro_pixel_test] sensor_diff out of memory"));
        pv_pixel_test_cancel();
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

}  // namespace
