// Finger-down detection on generated sensor frames: for every sample-area
// layout, the events the decision table predicts for finger down, finger
// leaving, no change, weak and strong changes; the navigation layout; and
// the exact log lines of every error path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fp_core/finger_down.h"
#include "fp_ta_standins.h"
#include "fpgen/impression.h"
#include "fpgen/sensor.h"

namespace {

using fpgen::ChipGeometry;
using fpgen::Frame;
using fpgen::FrameConditions;
using fpgen::SensorModel;
using fpgen::SensorParams;

// Threshold 100 for both layouts: hi = 140, lo = 60.
fdt_init_para paramsFor(const ChipGeometry& g) {
    fdt_init_para p{};
    p.min_area_count = 2;
    p.threshold_gain = 4;
    p.nav_rows = static_cast<uint8_t>(g.fdt_nav_rows);
    p.threshold_divisor = 64;
    p.nav_threshold_base = 100;
    p.image_threshold_base = 100;
    p.sensor_rows = static_cast<uint32_t>(g.rows);
    p.sensor_cols = static_cast<uint32_t>(g.cols);
    return p;
}

SensorParams cleanSensor() {
    SensorParams s;
    s.bad_pixel_fraction = 0;  // stuck pixels would add variance to single areas
    return s;
}

std::vector<std::string> lastLines(size_t n) {
    const auto& all = fp_ta_standin::logLines();
    return {all.end() - static_cast<long>(std::min(n, all.size())), all.end()};
}

std::vector<std::string> errorLines(const std::string& fn, const std::string& text, const std::string& err, int code) {
    return {"[PV_TA][E][pv_fdt][" + fn + "] " + text, "\n",
            "[PV_TA][E][pv_fdt][" + fn + "] exit. err=" + err + ", errno=" + std::to_string(code), "\n"};
}

class FingerDownLayoutTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        fp_ta_standin::resetBases();
        fp_ta_standin::clearLog();
        geo_ = *fpgen::chip_geometry(GetParam());
        sensor_ = std::make_unique<SensorModel>(geo_, 100 + GetParam(), cleanSensor());
        master_ = fpgen::make_master(200 + GetParam(), {180, 220, 7, std::nullopt});
        const fdt_init_para p = paramsFor(geo_);
        ASSERT_EQ(pv_fdt_init(1, static_cast<uint32_t>(geo_.chip_type), &p), 0u);
        base_ = sensor_->base_frame({1});
        fp_ta_standin::setImageBase(base_.pixels.data(), static_cast<uint32_t>(base_.pixels.size()));
    }

    fpgen::Impression touch(double pressure = 0.5) {
        fpgen::ImpressionParams ip;
        ip.pressure = pressure;
        ip.seed = 7;
        return fpgen::render_impression(master_, geo_.rows, geo_.cols, ip);
    }

    uint32_t imageEvent(const Frame& f) {
        uint32_t ev = 99;
        EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, f.pixels.data(), &ev), 0u);
        return ev;
    }

    ChipGeometry geo_;
    std::unique_ptr<SensorModel> sensor_;
    fpgen::MasterPrint master_;
    Frame base_;
};

TEST_P(FingerDownLayoutTest, ImageFramesGiveThePredictedEvents) {
    struct Case {
        const char* what;
        FrameConditions cond;
        bool finger;
        uint32_t want;
    };
    const Case cases[] = {
        // Only noise: no area differs, none in the middle band.
        {"no change", {2}, false, FDT_EVENT_NO_CHANGE},
        // Ridges under skin: strong, high-variance areas, most pixels down.
        {"finger down", {3}, true, FDT_EVENT_TOUCH},
        // A uniform shift between lo and hi in every area, variance low.
        {"weak change", {4, 100}, false, FDT_EVENT_WEAK_CHANGE},
        // Uniform shifts beyond hi: strong; above the base also rising.
        {"strong rise", {5, 300}, false, FDT_EVENT_TOUCH_ABOVE},
        {"strong fall", {6, -300}, false, FDT_EVENT_TOUCH},
        // Ridge structure raising the reading: high variance, mostly up.
        {"structure above", {7, 0, 0, 0, -1.0}, true, FDT_EVENT_TOUCH_ABOVE},
        // A shift below lo is no change at all.
        {"small drift", {8, 40}, false, FDT_EVENT_NO_CHANGE},
    };
    const fpgen::Impression imp = touch();
    for (const Case& c : cases) {
        const Frame f = c.finger ? sensor_->finger_frame(imp, c.cond) : sensor_->base_frame(c.cond);
        EXPECT_EQ(imageEvent(f), c.want) << c.what << " on chip type " << geo_.chip_type;
    }
}

TEST_P(FingerDownLayoutTest, FingerLeavingAFingerBaseReadsAsAboveTheBase) {
    const fpgen::Impression imp = touch();
    const Frame finger = sensor_->finger_frame(imp, {11});
    fp_ta_standin::setImageBase(finger.pixels.data(), static_cast<uint32_t>(finger.pixels.size()));
    EXPECT_EQ(imageEvent(sensor_->base_frame({12})), FDT_EVENT_TOUCH_ABOVE);
    EXPECT_EQ(imageEvent(sensor_->finger_frame(imp, {13})), FDT_EVENT_NO_CHANGE);
}

TEST_P(FingerDownLayoutTest, PixelsMovingBothWaysReadAsTouch) {
    // Skin that raises the reading between ridges and lowers it on them.
    SensorParams sp = cleanSensor();
    sp.valley_drop = -700;
    sp.ridge_drop = 900;
    const SensorModel both(geo_, 100 + GetParam(), sp);
    EXPECT_EQ(imageEvent(both.finger_frame(touch(), {14})), FDT_EVENT_TOUCH);
}

TEST_P(FingerDownLayoutTest, NavigationFramesGiveThePredictedEvents) {
    const bool whole_image = geo_.chip_type == 8;
    const Frame nav_base = whole_image ? sensor_->base_frame({21}) : sensor_->nav_base_frame({21});
    fp_ta_standin::setNavBase(nav_base.pixels.data(), static_cast<uint32_t>(nav_base.pixels.size()));
    const fpgen::Impression imp = touch();
    struct Case {
        const char* what;
        FrameConditions cond;
        bool finger;
        uint32_t want;
    };
    const Case cases[] = {
        {"no change", {22}, false, FDT_EVENT_NO_CHANGE},
        {"finger down", {23}, true, FDT_EVENT_TOUCH},
        {"weak change", {24, 100}, false, FDT_EVENT_WEAK_CHANGE},
        {"strong rise", {25, 300}, false, FDT_EVENT_TOUCH_ABOVE},
        {"strong fall", {26, -300}, false, FDT_EVENT_TOUCH},
    };
    for (const Case& c : cases) {
        Frame f;
        if (whole_image) f = c.finger ? sensor_->finger_frame(imp, c.cond) : sensor_->base_frame(c.cond);
        else f = c.finger ? sensor_->nav_frame(imp, c.cond) : sensor_->nav_base_frame(c.cond);
        uint32_t ev = 99;
        ASSERT_EQ(pv_fdt_get_event_type(FDT_DATA_NAV, f.pixels.data(), &ev), 0u);
        EXPECT_EQ(ev, c.want) << c.what << " on chip type " << geo_.chip_type;
        EXPECT_EQ(g_fdt_data_para.mode, whole_image ? 0u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, FingerDownLayoutTest, ::testing::ValuesIn(fpgen::kKavroChipTypes),
                         [](const auto& info) { return "chip" + std::to_string(info.param); });

// A frame equal to its base except for chosen areas shifted by a value.
class FingerDownAreaTest : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetBases();
        geo_ = *fpgen::chip_geometry(10);
        base_.assign(static_cast<size_t>(geo_.pixels()), 2000);
        fp_ta_standin::setImageBase(base_.data(), static_cast<uint32_t>(base_.size()));
    }
    uint32_t eventWithShiftedAreas(uint8_t min_areas, int areas, int shift) {
        fdt_init_para p = paramsFor(geo_);
        p.min_area_count = min_areas;
        EXPECT_EQ(pv_fdt_init(1, 10, &p), 0u);
        std::vector<uint16_t> f = base_;
        // Image areas of the 80-row layout start at rows and columns 4, 36, 68.
        for (int a = 0; a < areas; ++a)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) f[static_cast<size_t>(4 + y) * 80 + 4 + 32 * a + x] = static_cast<uint16_t>(2000 + shift);
        uint32_t ev = 99;
        EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, f.data(), &ev), 0u);
        return ev;
    }
    ChipGeometry geo_;
    std::vector<uint16_t> base_;
};

TEST_F(FingerDownAreaTest, MinimumAreaCountDecidesWeakChange) {
    EXPECT_EQ(eventWithShiftedAreas(2, 1, 100), FDT_EVENT_NO_CHANGE);
    EXPECT_EQ(eventWithShiftedAreas(2, 2, 100), FDT_EVENT_WEAK_CHANGE);
    // A minimum of 0 counts as 1.
    EXPECT_EQ(eventWithShiftedAreas(0, 1, 100), FDT_EVENT_WEAK_CHANGE);
    // One strong area is a touch whatever the minimum.
    EXPECT_EQ(eventWithShiftedAreas(3, 1, 200), FDT_EVENT_TOUCH_ABOVE);
    EXPECT_EQ(eventWithShiftedAreas(3, 1, -200), FDT_EVENT_TOUCH);
    // Exactly hi (140) is not above hi; exactly lo (60) is not inside the band.
    EXPECT_EQ(eventWithShiftedAreas(1, 1, 140), FDT_EVENT_NO_CHANGE);
    EXPECT_EQ(eventWithShiftedAreas(1, 1, 60), FDT_EVENT_NO_CHANGE);
    EXPECT_EQ(eventWithShiftedAreas(1, 1, 61), FDT_EVENT_WEAK_CHANGE);
    EXPECT_EQ(eventWithShiftedAreas(1, 1, 141), FDT_EVENT_TOUCH_ABOVE);
}

// On the 80 x 80 sensor (base 2000, hi 140, one area needed): the variance
// divides by 63 (the 64 pixels of an area less one), a pixel moved when it
// is more than 32 above or below its base, and "mostly" means a tenth of
// the 78 x 78 inner pixels (608). Each case decides on one side of a value.
TEST_F(FingerDownAreaTest, VarianceDivisorPixelStepAndShareArePinned) {
    fdt_init_para p = paramsFor(geo_);
    p.min_area_count = 1;
    ASSERT_EQ(pv_fdt_init(1, 10, &p), 0u);
    auto event = [&](const std::vector<uint16_t>& f) {
        uint32_t ev = 99;
        EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, f.data(), &ev), 0u);
        return ev;
    };
    // k pixels of the first image area (rows and columns 4-11) raised by d.
    auto area = [&](std::vector<uint16_t> f, int k, int d) {
        for (int i = 0; i < k; ++i) f[static_cast<size_t>(4 + i / 8) * 80 + 4 + i % 8] = static_cast<uint16_t>(2000 + d);
        return f;
    };
    // n pixels of rows 13-30 (outside every sample area) raised by d.
    auto spread = [&](std::vector<uint16_t> f, int n, int d) {
        for (int i = 0; i < n; ++i) f[static_cast<size_t>(13 + i / 78) * 80 + 1 + i % 78] = static_cast<uint16_t>(2000 + d);
        return f;
    };
    // Five differences of 44 in an area: 8936 / 63 = 141 is above hi (a
    // sixty-fourth would be 139); twelve of 30: 8800 / 63 = 139 is not (a
    // sixty-second would be 141).
    EXPECT_EQ(event(area(base_, 5, 44)), FDT_EVENT_TOUCH);
    EXPECT_EQ(event(area(base_, 12, 30)), FDT_EVENT_NO_CHANGE);
    // With one clearly varying area (32 pixels 32 up: not moved pixels), the
    // pixel test decides between touch and touch above the base.
    const std::vector<uint16_t> varying = area(base_, 32, 32);
    EXPECT_EQ(event(varying), FDT_EVENT_TOUCH);
    EXPECT_EQ(event(spread(varying, 608, 33)), FDT_EVENT_TOUCH_ABOVE);
    EXPECT_EQ(event(spread(varying, 608, 32)), FDT_EVENT_TOUCH);
    EXPECT_EQ(event(spread(varying, 607, 33)), FDT_EVENT_TOUCH);
}

TEST(FingerDownInitTest, ThresholdsAndChipType8UsesTheNavigationThreshold) {
    fp_ta_standin::resetBases();
    const ChipGeometry g8 = *fpgen::chip_geometry(8), g9 = *fpgen::chip_geometry(9);
    fdt_init_para p = paramsFor(g8);
    p.image_threshold_base = 101;
    p.threshold_gain = 3;
    p.threshold_divisor = 7;
    p.nav_threshold_base = 40;
    ASSERT_EQ(pv_fdt_init(1, 8, &p), 0u);
    EXPECT_EQ(g_fdt_data_para.image_threshold, 101u * 3 * 16 / 7);
    EXPECT_EQ(g_fdt_data_para.nav_threshold, 40u * 3 * 16 / 7);
    EXPECT_EQ(g_fdt_data_para.tenth_pixels, 88u * 108 / 10);
    EXPECT_EQ(g_chip_type, 8u);

    // A shift of 400 lies below the image band (lo 415) but above the
    // navigation threshold's hi (383): chip type 8 sees a rise, type 9 nothing.
    const SensorModel s(g8, 5, cleanSensor());
    const Frame base = s.base_frame({1}), shifted = s.base_frame({2, 400});
    fp_ta_standin::setImageBase(base.pixels.data(), static_cast<uint32_t>(base.pixels.size()));
    uint32_t ev = 99;
    ASSERT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, shifted.pixels.data(), &ev), 0u);
    EXPECT_EQ(ev, FDT_EVENT_TOUCH_ABOVE);
    EXPECT_EQ(g_fdt_data_para.image_threshold, 101u * 3 * 16 / 7) << "restored after the call";

    p.nav_rows = static_cast<uint8_t>(g9.fdt_nav_rows);
    ASSERT_EQ(pv_fdt_init(1, 9, &p), 0u);
    ASSERT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, shifted.pixels.data(), &ev), 0u);
    EXPECT_EQ(ev, FDT_EVENT_NO_CHANGE);

    // Navigation row tables follow n: 0, n/2, n-2 for the 88-row layout.
    EXPECT_EQ(g_fdt_data_para.nav_row_table[1], 25 / 2);
    EXPECT_EQ(g_fdt_data_para.nav_row_table[2], 23);
    const ChipGeometry g7 = *fpgen::chip_geometry(7);
    fdt_init_para p7 = paramsFor(g7);
    ASSERT_EQ(pv_fdt_init(1, 7, &p7), 0u);
    const std::vector<int> rows7(g_fdt_data_para.nav_row_table, g_fdt_data_para.nav_row_table + 5);
    EXPECT_EQ(rows7, (std::vector<int>{0, 6, 13, 19, 24}));
}

TEST(FingerDownInitTest, BadParametersAreRefusedWithTheirLogLines) {
    const ChipGeometry g = *fpgen::chip_geometry(9);
    const fdt_init_para good = paramsFor(g);
    struct Case {
        const char* what;
        uint32_t series;
        bool null_params;
        fdt_init_para p;
        const char* line;
    };
    fdt_init_para zero_div = good, unknown = good, too_narrow = good, no_nav = good;
    zero_div.threshold_divisor = 0;
    unknown.sensor_rows = 70;
    too_narrow.sensor_cols = 90;  // the 88-row layout's areas reach column 100
    no_nav.nav_rows = 1;
    const Case cases[] = {
        {"chip series 0", 0, false, good, "invalid chip type"},
        {"no parameters", 1, true, good, "invalid chip type"},
        {"zero divisor", 1, false, zero_div, "invalid fdt params"},
        {"unknown geometry", 1, false, unknown, "unsupported sensor size"},
        {"areas outside", 1, false, too_narrow, "unsupported sensor size"},
        {"navigation rows 1", 1, false, no_nav, "invalid fdt params"},
    };
    for (const Case& c : cases) {
        fp_ta_standin::clearLog();
        EXPECT_EQ(pv_fdt_init(c.series, 9, c.null_params ? nullptr : &c.p), 1003u) << c.what;
        EXPECT_EQ(fp_ta_standin::logLines(), errorLines("pv_fdt_init", c.line, "PV_ERROR_BAD_PARAMS", 1003)) << c.what;
    }
    // The variant with whole-image navigation frames reports no navigation rows.
    fdt_init_para f = paramsFor(*fpgen::chip_geometry(8));
    ASSERT_EQ(f.nav_rows, 0);
    EXPECT_EQ(pv_fdt_init(1, 8, &f), 0u);
}

TEST(FingerDownErrorTest, DetectionErrorsLogTheirLines) {
    fp_ta_standin::resetBases();
    const ChipGeometry g = *fpgen::chip_geometry(13);
    const fdt_init_para p = paramsFor(g);
    ASSERT_EQ(pv_fdt_init(1, 13, &p), 0u);
    const std::vector<uint16_t> frame(static_cast<size_t>(g.pixels()), 1000);
    const std::string fn = "pv_fdt_get_event_type";
    uint32_t ev = 99;

    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, nullptr, &ev), 1003u);
    EXPECT_EQ(fp_ta_standin::logLines(), errorLines(fn, "invalid chip type", "PV_ERROR_BAD_PARAMS", 1003));
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, frame.data(), nullptr), 1003u);
    EXPECT_EQ(fp_ta_standin::logLines(), errorLines(fn, "invalid chip type", "PV_ERROR_BAD_PARAMS", 1003));

    // No finger base held.
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, frame.data(), &ev), 1003u);
    EXPECT_EQ(fp_ta_standin::logLines(), errorLines(fn, "get finger base rawdata fail", "PV_ERROR_BAD_PARAMS", 1003));
    // A base shorter than the sensor is no base either.
    fp_ta_standin::setImageBase(frame.data(), static_cast<uint32_t>(frame.size() - 1));
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, frame.data(), &ev), 1003u);
    EXPECT_EQ(fp_ta_standin::logLines(), errorLines(fn, "get finger base rawdata fail", "PV_ERROR_BAD_PARAMS", 1003));

    // The navigation base cannot be had: its error is passed on.
    fp_ta_standin::failNavBase(1057);
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_NAV, frame.data(), &ev), 1057u);
    EXPECT_EQ(lastLines(4), errorLines(fn, "get nav base fail", "PV_ERROR_INVALID_BASE", 1057));
    fp_ta_standin::failNavBase(0);
    // A navigation base shorter than a navigation frame.
    fp_ta_standin::setNavBase(frame.data(), 25 * 64 - 1);
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_NAV, frame.data(), &ev), 1003u);
    EXPECT_EQ(fp_ta_standin::logLines(), errorLines(fn, "get nav base fail", "PV_ERROR_BAD_PARAMS", 1003));

    // Unknown data type: 1022 and the event is not written.
    ev = 77;
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(2, frame.data(), &ev), 1022u);
    EXPECT_EQ(ev, 77u);
    EXPECT_EQ(fp_ta_standin::logLines(), errorLines(fn, "invalid fdt data type", "PV_ERROR_INVALID_DATA", 1022));

    // Before a successful initialisation nothing is judged.
    g_chip_series = 0;
    fp_ta_standin::setImageBase(frame.data(), static_cast<uint32_t>(frame.size()));
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_fdt_get_event_type(FDT_DATA_IMAGE, frame.data(), &ev), 1003u);
    EXPECT_EQ(fp_ta_standin::logLines(), errorLines(fn, "invalid chip type", "PV_ERROR_BAD_PARAMS", 1003));

    // Missing base or frame in the detection itself.
    EXPECT_EQ(FDT_isTouchedByFinger(nullptr, frame.data()), FDT_EVENT_MISSING);
    EXPECT_EQ(Image_isTouchedByFinger(frame.data(), nullptr), FDT_EVENT_MISSING);
}

}  // namespace
