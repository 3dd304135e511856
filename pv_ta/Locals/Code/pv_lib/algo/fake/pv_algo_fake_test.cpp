// The adapter's stand-in behaves as the application expects of the real
// adapter on the paths its unit tests drive.
#include "pv_algo_fake.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "fp_core/cpl.h"
#include "fp_ta_standins.h"
#include "pv_algo.h"

namespace {

// The 112 x 132 geometry gives the 14784 samples used as the length of the calibration base and of
// the frames below.
constexpr uint32_t kChipInfo = 0x421C0015;  // 112 x 132, kind 2

std::vector<uint8_t> config(uint32_t max_fingers_per_user = 5) {
    pv_algo_config_t c{};
    c.chip_info = kChipInfo;
    // Copies 16 of the literal's 17 characters, so the field holds sensor-012345678 with no
    // terminator.
    std::memcpy(c.sensor_id, "sensor-0123456789", 16);
    c.chip_series = 1;
    c.max_fingers = 32;
    c.max_fingers_per_user = max_fingers_per_user;
    c.enrolling_min_templates = 8;
    c.valid_image_quality_threshold = 25;
    c.valid_image_area_threshold = 65;
    c.template_order = 0;
    std::vector<uint8_t> bytes(PV_ALGO_CONFIG_SIZE);
    pv_algo_config_pack(&c, bytes.data());
    return bytes;
}

class FakeAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        ASSERT_EQ(pv_algo_init(config().data()), 0u);
        std::vector<uint16_t> base(14784, 3000);
        ASSERT_EQ(pv_algo_calibration(base.data(), 14784), 0u);
        pv_algo_set_active_group(7);
    }
    void TearDown() override { pv_algo_fake::reset(); }

    // Enrols one finger in group 7 and returns its id. Each step files a frame before it enrols,
    // and the default script takes its step count from enrolling_min_templates = 8, so remaining
    // runs 7, 6, ... 0. The finger is then marked stored, because authentication matches only a
    // finger listed with the right status.
    uint32_t enrollOne() {
        EXPECT_EQ(pv_algo_pre_enroll(7), 0u);
        uint32_t group = 0, id = 0, dup = 0;
        uint16_t remaining = 0xFFFF;
        for (int step = 0; step < 8; ++step) {
            int32_t q = 0, a = 0;
            EXPECT_EQ(pv_algo_get_acquired_info(frame_.data(), 14784, PV_ALGO_OP_ENROLL, &q, &a), 0u);
            EXPECT_EQ(pv_algo_enroll(&group, &id, &remaining, &dup), 0u);
            EXPECT_EQ(remaining, 7 - step);
        }
        EXPECT_EQ(group, 7u);
        EXPECT_EQ(pv_algo_set_finger_status(7, id, PV_FINGER_STATUS_STORED), 0u);
        return id;
    }

    // Files a frame for authentication first, then returns the adapter's status unchanged, so a
    // test can expect a match or a refusal.
    uint32_t authenticate(uint32_t* id) {
        int32_t q = 0, a = 0, score = 0;
        uint32_t group = 0;
        uint8_t save = 0, stitch = 0;
        EXPECT_EQ(pv_algo_get_acquired_info(frame_.data(), 14784, PV_ALGO_OP_AUTHENTICATE, &q, &a), 0u);
        return pv_algo_authenticate(1, &group, id, &save, &stitch, &q, &a, &score);
    }

    std::vector<uint16_t> frame_ = std::vector<uint16_t>(14784, 2000);
};

TEST_F(FakeAdapter, CrcIsZlibsWrittenBigEndian) {
    const uint8_t text[] = "123456789";
    uint32_t c = 0;
    uint8_t out[4];
    pv_algo_crc32_init(&c);
    pv_algo_crc32_update(&c, text, 9);
    // A negative length must leave the running value alone; otherwise the check value of the nine
    // digits below would change.
    pv_algo_crc32_update(&c, text, -1);
    pv_algo_crc32_final(&c, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xCB, 0xF4, 0x39, 0x26}));
    EXPECT_EQ(c, crc32(0, text, 9));
}

TEST_F(FakeAdapter, EnrolsStoresAndMatchesTheChosenFinger) {
    const uint32_t id = enrollOne();
    uint32_t size = 0;
    ASSERT_EQ(pv_algo_get_fingerTempInfo_size(id, &size), 0u);
    std::vector<uint8_t> record(size);
    ASSERT_EQ(pv_algo_get_finger_pdu(7, id, record.data(), size), 0u);
    // The CRC covers everything from byte 5 on; byte 0 is the 0xF0 marker and bytes 1 to 4 hold
    // the CRC, high byte first.
    const uint32_t crc = crc32(0, record.data() + 5, size - 5);
    EXPECT_EQ(record[0], 0xF0);
    EXPECT_EQ(record[1], crc >> 24);
    EXPECT_EQ(record[4], crc & 0xFF);

    // Destroying and initialising again empties the finger list, so the stored record can be added
    // under its old id.
    pv_algo_destroy();
    ASSERT_EQ(pv_algo_init(config().data()), 0u);
    pv_algo_set_active_group(7);
    uint32_t added = 0;
    ASSERT_EQ(pv_algo_add(record.data(), size, 7, &added), 0u);
    EXPECT_EQ(added, id);
    EXPECT_EQ(pv_algo_add(record.data(), size, 7, &added), PV_ERROR_INVALID_DATA) << "an id already listed";

    uint32_t matched = 0;
    EXPECT_EQ(authenticate(&matched), PV_ERROR_NOT_MATCH);
    pv_algo_fake::script().auth_finger = id;
    fp_ta_standin::setTime(1000);
    EXPECT_EQ(authenticate(&matched), 0u);
    EXPECT_EQ(matched, id);
    uint32_t last = 0;
    // The age limit is inclusive: a match made at 1000 is still reported 5000000 later and times
    // out one unit after that.
    fp_ta_standin::setTime(1000 + 5000000);
    EXPECT_EQ(pv_algo_get_last_identify_id(&last, 5000000), 0u);
    EXPECT_EQ(last, id);
    fp_ta_standin::setTime(1000 + 5000001);
    EXPECT_EQ(pv_algo_get_last_identify_id(&last, 5000000), PV_ERROR_TIMEOUT);
    // The count includes the call that found no match.
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_authenticate"), 2u);
}

TEST_F(FakeAdapter, RefusesWhatTheRealAdapterRefuses) {
    const uint32_t id = enrollOne();
    std::vector<uint8_t> record(PV_FINGER_RECORD_OVERHEAD + 16);
    ASSERT_EQ(pv_algo_get_finger_pdu(7, id, record.data(), static_cast<uint32_t>(record.size())), 0u);
    EXPECT_EQ(pv_algo_get_finger_pdu(7, id, record.data(), 20), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_algo_get_finger_pdu(8, id, record.data(), static_cast<uint32_t>(record.size())),
              PV_ERROR_BAD_PARAMS);
    pv_algo_set_active_group(7);
    uint32_t added = 0;
    // Starts at 5, the first byte the CRC covers.
    for (size_t i = 5; i < record.size(); ++i) {
        std::vector<uint8_t> bad = record;
        bad[i] ^= 0x01;
        EXPECT_EQ(pv_algo_add(bad.data(), static_cast<uint32_t>(bad.size()), 7, &added), PV_ERROR_INVALID_DATA)
            << "byte " << i;
    }
    EXPECT_EQ(pv_algo_add(record.data(), static_cast<uint32_t>(record.size()), 8, &added), PV_ERROR_INVALID_DATA);
    EXPECT_EQ(pv_algo_add(record.data(), 38, 7, &added), PV_ERROR_BAD_PARAMS);

    int32_t q = 0, a = 0;
    // One below the configured threshold of 25, while the area stays at its passing default.
    pv_algo_fake::script().quality = 24;
    ASSERT_EQ(pv_algo_pre_enroll(7), 0u);
    EXPECT_EQ(pv_algo_get_acquired_info(frame_.data(), 14784, PV_ALGO_OP_ENROLL, &q, &a),
              PV_ERROR_ACQUIRED_IMAGER_DIRTY);
    pv_algo_fake::script().quality = 80;
    // The queued status uses up one step without progress, so remaining is still the full 8
    // afterwards.
    pv_algo_fake::queueEnrollStatus(PV_ERROR_DUPLICATE_AREA);
    ASSERT_EQ(pv_algo_get_acquired_info(frame_.data(), 14784, PV_ALGO_OP_ENROLL, &q, &a), 0u);
    uint32_t group = 0, fid = 0, dup = 0;
    uint16_t remaining = 0;
    EXPECT_EQ(pv_algo_enroll(&group, &fid, &remaining, &dup), PV_ERROR_DUPLICATE_AREA);
    EXPECT_EQ(remaining, 8);
}

TEST_F(FakeAdapter, CalibrationRecordRoundTrips) {
    uint8_t* record = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(pv_algo_save_calibration(&record, &length), 0u);
    EXPECT_EQ(length, 4u * 14784 + 128);
    pv_algo_reset_calibration_state();
    EXPECT_EQ(pv_algo_load_calibration(record, length - 1), PV_ERROR_BAD_PARAMS);
    // Flipping one bit gives a content error, whereas the wrong length above gives a parameter
    // error; the same XOR two lines on restores the byte, so the intact record then loads.
    record[200] ^= 1;
    EXPECT_EQ(pv_algo_load_calibration(record, length), PV_ERROR_INVALID_DATA);
    record[200] ^= 1;
    ASSERT_EQ(pv_algo_load_calibration(record, length), 0u);
    EXPECT_EQ(pv_algo_get_calibration_state(), 1u);
    uint16_t* base = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(pv_algo_get_base_b(&base, &count), 0u);
    EXPECT_EQ(count, 14784u);
    // The reloaded base must carry the flat 3000 that SetUp calibrated with, although the
    // calibration state was reset in between.
    EXPECT_EQ(base[100], 3000);
    // The record was allocated by the save call and is the caller's to free.
    cpl_free(record);
}

}  // namespace
