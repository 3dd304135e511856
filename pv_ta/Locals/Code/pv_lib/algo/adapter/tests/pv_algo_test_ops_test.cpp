// The adapter's test and debug operations on generated frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "adapter_support.h"
#include "fp_core/calibration_block.h"
#include "fp_core/cpl.h"
#include "fp_core/finger_template.h"
#include "fp_ta_standins.h"
#include "pipeline_support.h"
#include "pv_algo.h"

using namespace adapter_test;

namespace {

constexpr int kChip = 11;
constexpr uint32_t kN = 14784;
constexpr uint32_t kGroup = 1;

// The top byte is widened before the shift because a value of 0x80 or more, shifted by 24 as an
// int, would run into the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Each test starts with a calibrated sensor and group 1 active. The adapter keeps state between
// calls, hence the reset on both sides.
class TestOps : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        config_ = configFor(kChip);
        initAndCalibrate(config_, sensor_, kGroup);
    }
    void TearDown() override { resetAll(); }

    // The seed sets both the print and the random source for its placement, so tests that pass
    // different seeds work on different fingers.
    std::vector<uint16_t> fingerFrame(uint64_t seed) {
        fpgen::Rng rng(seed);
        const fpgen::MasterPrint master = fpgen::make_master(seed);
        return sensor_.finger_frame(fp_test::fullContactImpression(master, 112, 132, rng)).pixels;
    }

    pv_algo_config_t config_;
    fpgen::SensorModel sensor_ = sensorFor(kChip);
};

// Computes the expected noise in floating point next to the adapter's integer result: the squared
// difference from the base is summed per pixel over 30 frames, its root taken, and the roots
// averaged and multiplied by 6.
TEST_F(TestOps, NoiseIsSixTimesTheMeanRmsFromIndexThirty) {
    // Temporal noise large against the integer roots' truncation.
    constexpr double kSigma = 10;
    fpgen::FrameConditions base_cond;
    base_cond.noise_sigma = kSigma;
    const fpgen::Frame base = sensor_.base_frame(base_cond);
    std::vector<double> squares(kN, 0.0);
    // The same record goes into all 30 calls. The index must run from 1 to 30, and the finished
    // flag is set at 30 and not before.
    std::vector<uint8_t> record(PV_NOISE_RECORD_SIZE, 0);
    for (uint32_t index = 1; index <= 30; ++index) {
        fpgen::FrameConditions cond;
        // A separate seed per frame gives each one its own noise. Repeating a seed would repeat
        // the same differences.
        cond.noise_seed = 1000 + index;
        cond.noise_sigma = kSigma;
        const fpgen::Frame frame = sensor_.base_frame(cond);
        for (uint32_t i = 0; i < kN; ++i) {
            const double d = static_cast<double>(frame.pixels[i]) - base.pixels[i];
            squares[i] += d * d;
        }
        ASSERT_EQ(pv_algo_test_data_noise(frame.pixels.data(), kN, base.pixels.data(), kN, record.data(), index), 0u);
        EXPECT_EQ(le32(record, PV_NOISE_INDEX_OFFSET), index);
        EXPECT_EQ(record[PV_NOISE_FINISHED_OFFSET], index == 30 ? 1 : 0) << index;
    }
    double mean_rms = 0;
    for (double s : squares) mean_rms += std::sqrt(s / 30);
    mean_rms /= kN;
    const double noise = le32(record, PV_NOISE_VALUE_OFFSET);
    // Integer roots and divisions truncate: at most one unit per step, times 6.
    EXPECT_LE(noise, 6 * mean_rms + 1e-9);
    EXPECT_GE(noise, 6 * (mean_rms - 2));
    // Frame and base each carry the sensor's temporal noise.
    const double model = 6 * std::sqrt(2.0) * kSigma;
    // Two independent noises of sigma 10 give a difference with an rms of sqrt(200), about 14.14,
    // so the model is about 84.9. The base's noise is the same in all 30 differences, which makes
    // the roots vary by pixel and their mean fall somewhat below that. The 12 percent margin,
    // about 10.2, leaves room for it.
    EXPECT_NEAR(noise, model, 0.12 * model);
}

TEST_F(TestOps, NoiseRefusesBadCounts) {
    // Longer than the largest count tried, kN + 1, so no case names more pixels than the vectors
    // hold.
    std::vector<uint16_t> frame(20000, 1), base(20000, 1);
    std::vector<uint8_t> record(PV_NOISE_RECORD_SIZE, 0);
    struct Case {
        uint32_t frame_count, base_count;
        uint32_t want;
    } cases[] = {{kN, kN, 0}, {kN, kN - 1, 1003}, {0, kN, 1003}, {kN + 1, kN + 1, 1003}, {100, 0, 1003}};
    // The first case is a valid control. The pair of kN + 1 shows that equal counts are not
    // enough: they must also match the sensor's size.
    for (const Case& c : cases) {
        EXPECT_EQ(pv_algo_test_data_noise(frame.data(), c.frame_count, base.data(), c.base_count, record.data(), 1),
                  c.want)
            << c.frame_count << " " << c.base_count;
    }
    EXPECT_TRUE(loggedPrefix("[PV_TA][E][pv_algo][pv_algo_test_data_noise] bad params, buf=0x"));
    EXPECT_TRUE(loggedSuffix(", buf_len=14784, base=") || loggedSuffix(", base_len=14783")) << logText();
}

TEST_F(TestOps, RawDataCarriesTheSelectedWorkingImage) {
    std::vector<uint16_t> frame = fingerFrame(4);
    std::vector<uint8_t> record(PV_RAW_DATA_RECORD_SIZE, 0xEE);
    const uint32_t times = pv_algo_get_preprocess_times();
    ASSERT_EQ(pv_algo_test_raw_data(frame.data(), kN, record.data()), 0u);
    std::vector<uint8_t> dump(PV_DUMP_AREA_SIZE);
    ASSERT_EQ(pv_algo_dump_algo_debug_info(PV_ALGO_OP_DUMP_COMMON, dump.data()), 0u);
    const uint32_t selector = le32(dump, PV_DUMP_SELECTOR_OFFSET);
    // There are two working images and the selector tells which one is current. Comparing with a
    // fixed one would fail whenever the other was chosen.
    const size_t work = selector != 0 ? PV_DUMP_WORK2_OFFSET : PV_DUMP_WORK1_OFFSET;
    EXPECT_TRUE(std::equal(record.begin() + PV_RAW_DATA_IMAGE_OFFSET, record.begin() + PV_RAW_DATA_IMAGE_OFFSET + kN,
                           dump.begin() + work));
    const int32_t quality = static_cast<int32_t>(le32(record, PV_RAW_DATA_QUALITY_OFFSET));
    EXPECT_GT(quality, 0);
    EXPECT_LE(quality, 100);
    EXPECT_EQ(pv_algo_get_preprocess_times(), times + 1);

    // Without a calibration block nothing calibrates: 1009, the record still written.
    pv_algo_destroy();
    pv_algo_reset_calibration_state();
    // Filled again so that the zero quality below must have been written by the failing call and
    // is not left from the earlier one.
    std::fill(record.begin(), record.end(), 0xEE);
    EXPECT_EQ(pv_algo_test_raw_data(frame.data(), kN, record.data()), PV_ERROR_PREPROCESS_FAILED);
    EXPECT_EQ(le32(record, PV_RAW_DATA_QUALITY_OFFSET), 0u);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_test_raw_data] preProcess failed"));
    EXPECT_EQ(pv_algo_test_raw_data(nullptr, kN, record.data()), PV_ERROR_BAD_PARAMS);
}

TEST_F(TestOps, DumpFillsItsOffsets) {
    // The calibration from SetUp outlives this second init, since the save below still succeeds.
    ASSERT_EQ(pv_algo_init(pack(configFor(kChip)).data()), 0u);  // sensor "sensor-11"
    std::vector<uint16_t> frame = fingerFrame(6);
    int32_t q = 0, a = 0;
    ASSERT_EQ(pv_algo_get_acquired_info(frame.data(), kN, PV_ALGO_OP_AUTHENTICATE, &q, &a), 0u);
    uint8_t* saved = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(pv_algo_save_calibration(&saved, &length), 0u);
    // The checker needs the current frame_num. It is taken from bytes 122 and 123 of a saved
    // calibration record, low byte first, so the dump is checked against a separate output of the
    // adapter.
    const uint32_t frame_num = saved[122] | (saved[123] << 8);
    cpl_free(saved);

    std::vector<uint8_t> dump(PV_DUMP_AREA_SIZE, 0);
    ASSERT_EQ(pv_algo_dump_algo_debug_info(PV_ALGO_OP_AUTHENTICATE, dump.data()), 0u);
    // The checker expects the sensor id "sensor-1..."; chip 11's is "sensor-11".
    EXPECT_EQ(runRecordChecker("dump", dump, std::to_string(q) + " " + std::to_string(a) + " " +
                                                 std::to_string(frame_num)),
              0);
    EXPECT_EQ(std::memcmp(dump.data() + PV_DUMP_CHIP_ID_OFFSET, "chip-a", 6), 0);
    EXPECT_EQ(std::memcmp(dump.data() + PV_DUMP_VENDOR_ID_OFFSET, "vendor-a", 8), 0);

    fp_ta_standin::clearLog();
    // An unsupported operation is logged but still returns 0, so the log is the place where it
    // shows.
    ASSERT_EQ(pv_algo_dump_algo_debug_info(3, dump.data()), 0u);
    EXPECT_TRUE(logged(std::string("[PV_TA][E][pv_algo][pv_algo_dump_algo_debug_info] unsupport operation=") +
                       pv_stroperation(3) + ", operation_code=3"))
        << logText();
    EXPECT_EQ(pv_algo_dump_algo_debug_info(0, nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_dump_algo_debug_info] bad params"));
    pv_algo_cancel_authenticate();
}

TEST_F(TestOps, VersionsAndSensorBrokenArguments) {
    uint8_t algo[64], pre[64];
    // The fill makes the zero at algo[63] proof that the call wrote up to the last byte of the 64.
    std::memset(algo, 0xEE, 64);
    ASSERT_EQ(pv_algo_test_get_algo_version(algo, pre), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(algo)), FP_TEMPLATE_VERSION);
    EXPECT_EQ(algo[63], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pre)), "Preprocess_v_1.01.01");
    EXPECT_EQ(pv_algo_test_get_algo_version(nullptr, pre), PV_ERROR_BAD_PARAMS);

    const fpgen::Frame base = sensor_.base_frame();
    std::vector<uint8_t> map(kN, 0);
    // Starts at 9 so that the 0 expected for two identical frames has to come from the call.
    uint32_t level = 9;
    EXPECT_EQ(pv_algo_check_sensor_broken(base.pixels.data(), base.pixels.data(), map.data(), &level), 0u);
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(pv_algo_check_sensor_broken(base.pixels.data(), nullptr, map.data(), &level), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_check_sensor_broken] bad parameter"));
}

// The finger is still being enrolled, so it has status 2, where a stored finger has status 1.
// Authentication must log that and answer NOT_MATCH, not accept the finger.
TEST_F(TestOps, TestAuthenticationOfAnEnrollingFingerIsNoMatch) {
    ASSERT_EQ(pv_algo_test_pre_enroll(), 0u);
    std::vector<uint16_t> frame = fingerFrame(8);
    int32_t q = 0, a = 0, score = 0;
    ASSERT_EQ(pv_algo_get_acquired_info(frame.data(), kN, PV_ALGO_OP_TEST_AUTHENTICATE, &q, &a), 0u);
    uint32_t group = 0, id = 0;
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_algo_test_authenticate(1, &group, &id, &q, &a, &score), PV_ERROR_NOT_MATCH);
    EXPECT_TRUE(loggedPrefix("[PV_TA][E][pv_algo][pv_algo_test_authenticate] invalid status=2, finger_id="))
        << logText();
    EXPECT_EQ(pv_algo_get_result(PV_ALGO_OP_TEST_AUTHENTICATE)->mat, nullptr) << "the filed image is consumed";
    // The first attempt used up the acquired image even though it did not match, so another
    // attempt without a new acquisition is a bad parameter.
    EXPECT_EQ(pv_algo_test_authenticate(1, &group, &id, &q, &a, &score), PV_ERROR_BAD_PARAMS);
    pv_algo_cancel_test_enroll();
}

}  // namespace
