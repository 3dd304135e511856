// Finger and calibration records through the adapter, checked by zlib and
// an independent Python parser.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "adapter_support.h"
#include "fp_core/calibration_block.h"
#include "fp_core/cpl.h"
#include "fp_ta_standins.h"
#include "pv_algo.h"
#include "test_heap.h"

using namespace adapter_test;

namespace {

constexpr int kChip = 11;  // 112 x 132, configuration word 0x421C0015
constexpr uint32_t kN = 112 * 132;
constexpr uint32_t kGroup = 3;

// The adapter is driven through free functions and keeps its state between calls, so each test
// starts and ends with resetAll. SetUp then leaves a calibrated sensor, group 3 active and one
// template stream that the tests frame under different ids.
class Records : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        config_ = configFor(kChip);
        initAndCalibrate(config_, sensor_, kGroup);
        stream_ = randomTemplateStream(config_.chip_info, 5, 3);
    }
    void TearDown() override { resetAll(); }

    // Returns the ids in the adapter's own order, which the ordering test depends on. Eight slots
    // are enough for the limit of five fingers. The check is an EXPECT because a gtest ASSERT
    // cannot be used in a function that returns a value.
    std::vector<uint32_t> listed() {
        uint32_t groups[8] = {};
        uint32_t ids[8] = {};
        uint32_t count = 0;
        EXPECT_EQ(pv_algo_enumerate(groups, ids, &count), 0u);
        return std::vector<uint32_t>(ids, ids + count);
    }

    pv_algo_config_t config_;
    // Built with the fixture object, so it exists before SetUp passes it to initAndCalibrate.
    fpgen::SensorModel sensor_ = sensorFor(kChip);
    std::vector<uint8_t> stream_;
};

// 0xCBF43926 is the standard CRC-32 check value for "123456789", stored with its high byte first.
// With no input the initial 0xFFFFFFFF is merely inverted, giving four zero bytes. A negative
// count must behave the same way, so "abc" with -3 reads nothing.
TEST(RecordCrc, CheckValuesWrittenBigEndian) {
    struct Case {
        const char* text;
        int32_t count;
        std::vector<uint8_t> want;
    } cases[] = {{"123456789", 9, {0xCB, 0xF4, 0x39, 0x26}},
                 {"", 0, {0, 0, 0, 0}},
                 {"abc", -3, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        uint32_t context = 0;
        uint8_t out[4];
        pv_algo_crc32_init(&context);
        EXPECT_EQ(context, 0xFFFFFFFFu);
        pv_algo_crc32_update(&context, reinterpret_cast<const uint8_t*>(c.text), c.count);
        pv_algo_crc32_final(&context, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.want) << c.text;
    }
}

// Follows one record through add, size query and write, then feeds the written bytes back in. The
// checker's arguments are the id, weight and group in decimal: 0xA1B2C3D4 is 2712847316.
TEST_F(Records, StoredFingerRoundTripsByteForByte) {
    const std::vector<uint8_t> record = frameFingerRecord(0xA1B2C3D4, 7, kGroup, stream_);
    uint32_t id = 0;
    ASSERT_EQ(pv_algo_add(record.data(), static_cast<uint32_t>(record.size()), kGroup, &id), 0u) << logText();
    EXPECT_EQ(id, 0xA1B2C3D4u);
    uint32_t status = 9;
    EXPECT_EQ(pv_algo_get_finger_status(kGroup, id, &status), 0u);
    EXPECT_EQ(status, 1u);

    uint32_t size = 0;
    ASSERT_EQ(pv_algo_get_fingerTempInfo_size(id, &size), 0u);
    EXPECT_EQ(size, record.size());
    // The buffer gets exactly the reported size. One byte less is refused, while a larger buffer
    // changes the CRC because the padding is counted in.
    std::vector<uint8_t> written(size);
    ASSERT_EQ(pv_algo_get_finger_pdu(kGroup, id, written.data(), size), 0u);
    // The framing is the record's; the loaded template may have been repainted.
    EXPECT_TRUE(std::equal(record.begin() + 5, record.begin() + 20, written.begin() + 5));
    EXPECT_EQ(runRecordChecker("finger", written, "2712847316 7 3"), 0);

    // What the adapter writes reads back and is written again byte for byte.
    pv_algo_set_active_group(kGroup);
    // An id that is already listed is refused, so this add depends on the group call above having
    // emptied the list, even though the group is the same one.
    ASSERT_EQ(pv_algo_add(written.data(), size, kGroup, &id), 0u);
    std::vector<uint8_t> again(size);
    ASSERT_EQ(pv_algo_get_finger_pdu(kGroup, id, again.data(), size), 0u);
    EXPECT_EQ(again, written);

    // A longer buffer is filled with the record and zeros, the CRC over all of it.
    std::vector<uint8_t> longer(size + 6, 0xEE);
    ASSERT_EQ(pv_algo_get_finger_pdu(kGroup, id, longer.data(), size + 6), 0u);
    // Bytes 1 to 4 hold the CRC, which now also covers six padding zeros and so differs from the
    // shorter record. The comparison therefore starts at offset 5.
    EXPECT_TRUE(std::equal(written.begin() + 5, written.end(), longer.begin() + 5));
    // The buffer was filled with 0xEE, so a zero here shows that the padding was written and not
    // just left over.
    EXPECT_EQ(longer.back(), 0);
}

TEST_F(Records, OptionalFieldsBeforeTheTemplateAreSkipped) {
    // An optional field is a token byte, 0xF4 or 0xF5, followed by eight bytes. The reader has to
    // step over nine bytes per field to find the template.
    std::vector<uint8_t> f4(9, 0x11), f5(9, 0x22);
    f4[0] = 0xF4;
    f5[0] = 0xF5;
    std::vector<uint8_t> both = f4;
    both.insert(both.end(), f5.begin(), f5.end());
    uint32_t next_id = 100;
    // Covers both fields, the second alone and neither. Each record takes a new id, 100 to 102,
    // because a repeated one would be refused as a duplicate.
    for (const std::vector<uint8_t>& optional : {both, f5, std::vector<uint8_t>{}}) {
        const std::vector<uint8_t> record = frameFingerRecord(next_id, 1, kGroup, stream_, optional);
        uint32_t id = 0;
        EXPECT_EQ(pv_algo_add(record.data(), static_cast<uint32_t>(record.size()), kGroup, &id), 0u) << logText();
        EXPECT_EQ(id, next_id++);
    }
    EXPECT_EQ(listed().size(), 3u);
}

// One good finger, 0x51, stays listed throughout. Every refusal must return its own code and leave
// exactly that id in the list.
TEST_F(Records, RefusedFingerRecordsLeaveTheListAsItWas) {
    const std::vector<uint8_t> good = frameFingerRecord(0x51, 4, kGroup, stream_);
    uint32_t id = 0;
    ASSERT_EQ(pv_algo_add(good.data(), static_cast<uint32_t>(good.size()), kGroup, &id), 0u);
    fp_ta_standin::clearLog();

    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        uint32_t length;  // 0: the record's size
        uint32_t group;
        uint32_t want;
        std::string line;
    };
    std::vector<uint8_t> bad_token = frameFingerRecord(0x52, 4, kGroup, stream_);
    // The token at byte 0 lies outside the CRC, which starts at offset 5, so the record needs no
    // new checksum to reach the token check.
    bad_token[0] = 0xF1;
    // The length case reuses the listed record, so its BAD_PARAMS also shows that the length is
    // judged before the duplicate id. In the log, finger_id=81 is 0x51 in decimal, and err=-65530
    // is the returned 0xFFFF0006 printed as a signed number.
    const std::vector<Case> cases = {
        {"length 38", good, 38, kGroup, PV_ERROR_BAD_PARAMS, "[PV_TA][E][pv_algo][pv_algo_add] invalid parameters"},
        {"first token", bad_token, 0, kGroup, PV_ERROR_INVALID_DATA,
         "[PV_TA][E][pv_algo][pv_algo_add] invalid token for crc32 field, buf[0]=0xF1"},
        {"another group", frameFingerRecord(0x53, 4, 0, stream_), 0, 1, PV_ERROR_INVALID_DATA,
         "[PV_TA][E][pv_algo][pv_algo_add] invalid group_id, saved=0, required=1"},
        {"an id already listed", frameFingerRecord(0x51, 9, kGroup, stream_), 0, kGroup, PV_ERROR_INVALID_DATA,
         "[PV_TA][E][pv_algo][pv_algo_add] invalid finger id, finger_id=81"},
        {"not a template", frameFingerRecord(0x54, 4, kGroup, std::vector<uint8_t>(40, 0x55)), 0, kGroup,
         0xFFFF0006u, "[PV_TA][E][pv_algo][pv_algo_add] decode finger template info fail,err=-65530"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that an earlier refusal cannot supply the expected line.
        fp_ta_standin::clearLog();
        const uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(c.record.size());
        EXPECT_EQ(pv_algo_add(c.record.data(), length, c.group, &id), c.want) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << logText();
        EXPECT_EQ(listed(), std::vector<uint32_t>{0x51}) << c.what;
    }
    // Every single flipped byte after offset 4 fails the CRC.
    for (size_t i = 5; i < good.size(); ++i) {
        // Id 0x55 is not listed, so a refusal here cannot be the duplicate check, which returns
        // the same error code.
        std::vector<uint8_t> flipped = frameFingerRecord(0x55, 4, kGroup, stream_);
        flipped[i] ^= 0x40;
        ASSERT_EQ(pv_algo_add(flipped.data(), static_cast<uint32_t>(flipped.size()), kGroup, &id),
                  PV_ERROR_INVALID_DATA)
            << "byte " << i;
    }
    EXPECT_EQ(listed(), std::vector<uint32_t>{0x51});
    // The exit line names the error and each line has its newline-only line.
    const auto& lines = fp_ta_standin::logLines();
    // Guards the size() - 2 index below. A refused add logs at least its reason and its exit line,
    // each followed by a newline entry, which makes four.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 2], "[PV_TA][E][pv_algo][pv_algo_add] exit. err=PV_ERROR_INVALID_DATA, errno=1022");
    EXPECT_EQ(lines.back(), "\n");
}

TEST_F(Records, FullListShortBufferAndGroupAreRefused) {
    for (uint32_t i = 1; i <= 5; ++i) {
        const std::vector<uint8_t> r = frameFingerRecord(i, i, kGroup, stream_);
        uint32_t id = 0;
        ASSERT_EQ(pv_algo_add(r.data(), static_cast<uint32_t>(r.size()), kGroup, &id), 0u);
    }
    // Valid in itself and with an unused id, so the count of five is the sole ground for refusing
    // it.
    const std::vector<uint8_t> sixth = frameFingerRecord(6, 6, kGroup, stream_);
    uint32_t id = 0;
    EXPECT_EQ(pv_algo_add(sixth.data(), static_cast<uint32_t>(sixth.size()), kGroup, &id),
              PV_ERROR_REACH_FINGERS_UPLIMIT);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_add] up to the limit max_fingers_per_user=5"));
    // Reports the same limit without a record, so a caller can ask before starting to enroll.
    EXPECT_EQ(pv_algo_fingers_limit_check(), PV_ERROR_REACH_FINGERS_UPLIMIT);

    uint32_t size = 0;
    ASSERT_EQ(pv_algo_get_fingerTempInfo_size(3, &size), 0u);
    std::vector<uint8_t> buffer(size);
    // Finger 3 exists and the group is right, so each of the next calls spoils a single argument:
    // length, buffer, group and then id. A wrong group counts as a bad parameter, whereas an
    // unknown id has its own error.
    EXPECT_EQ(pv_algo_get_finger_pdu(kGroup, 3, buffer.data(), size - 1), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_algo_get_finger_pdu(kGroup, 3, nullptr, size), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo]pv_algo_save invalid parameters"));
    EXPECT_EQ(pv_algo_get_finger_pdu(kGroup + 1, 3, buffer.data(), size), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_algo_get_finger_pdu(kGroup, 99, buffer.data(), size), PV_ERROR_FINGER_NOT_EXIST);
    EXPECT_EQ(pv_algo_get_fingerTempInfo_size(99, &size), PV_ERROR_FINGER_NOT_EXIST);
    // size still held finger 3's length before the failed query, so the zero must have been
    // written on the error path.
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_get_fingerTempInfo_size] finger id not exist, finger id=99"));
}

// Orders 0 and 2 sort by falling weight, order 1 by rising weight, and order 5 keeps the order of
// adding. Ids 1 and 3 share weight 5 and stay in the order they were added in every case. Weight
// 0xFFFFFFFF must compare as unsigned: read as -1 it would put id 4 last under order 0, not first.
TEST_F(Records, ListOrderFollowsTemplateOrder) {
    struct Case {
        uint32_t order;
        std::vector<uint32_t> want;  // ids 1..4 added with weights 5, 9, 5, 0xFFFFFFFF
    } cases[] = {{0, {4, 2, 1, 3}}, {2, {4, 2, 1, 3}}, {1, {1, 3, 2, 4}}, {5, {1, 2, 3, 4}}};
    for (const Case& c : cases) {
        pv_algo_config_t config = config_;
        config.template_order = c.order;
        ASSERT_EQ(pv_algo_init(pack(config).data()), 0u);
        // Each round adds ids 1 to 4 again, which works just when the list left by the previous
        // round is gone.
        pv_algo_set_active_group(kGroup);
        const uint32_t weights[] = {5, 9, 5, 0xFFFFFFFF};
        for (uint32_t i = 0; i < 4; ++i) {
            const std::vector<uint8_t> r = frameFingerRecord(i + 1, weights[i], kGroup, stream_);
            uint32_t id = 0;
            ASSERT_EQ(pv_algo_add(r.data(), static_cast<uint32_t>(r.size()), kGroup, &id), 0u);
        }
        EXPECT_EQ(listed(), c.want) << "template_order " << c.order;
    }
}

// Fails the first allocation of an add, then the second, and so on. The round in which no failure
// was triggered has gone past the last allocation, so every one has been tried and the loop ends.
TEST_F(Records, EveryFailedAllocationOfAnAddIsCleanedUp) {
    const std::vector<uint8_t> record = frameFingerRecord(0x77, 2, kGroup, stream_);
    for (uint64_t nth = 1;; ++nth) {
        // A new heap per round restarts the allocation count. The record was built earlier and
        // plays no part in it.
        fp_testing::TestHeap heap;
        heap.failNth(nth);
        uint32_t id = 0;
        const uint32_t result = pv_algo_add(record.data(), static_cast<uint32_t>(record.size()), kGroup, &id);
        if (heap.failures() == 0) {
            ASSERT_EQ(result, 0u);
            // After a successful add the list still owns its blocks. Setting the group empties the
            // list, and then nothing may remain allocated.
            pv_algo_set_active_group(kGroup);
            EXPECT_EQ(heap.liveBlocks(), 0u);
            break;
        }
        EXPECT_EQ(result, PV_ERROR_OUT_OF_MEMORY) << "allocation " << nth;
        EXPECT_TRUE(listed().empty());
        EXPECT_EQ(heap.liveBlocks(), 0u) << "allocation " << nth;
    }
}

// --- Calibration record ------------------------------------------------------

std::vector<uint8_t> savedCalibration() {
    // The adapter allocates the buffer and the caller must release it with cpl_free, so the bytes
    // are copied into a vector first.
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(pv_algo_save_calibration(&buffer, &length), 0u);
    std::vector<uint8_t> record(buffer, buffer + length);
    cpl_free(buffer);
    return record;
}

// Recomputes the CRC after an edit so that the loader gets past it to the field under test. It
// uses zlib and not the adapter's own CRC. The sum covers offset 5 onward and is stored high byte
// first: 0xCBF43926 would become CB F4 39 26 in bytes 1 to 4.
void reseal(std::vector<uint8_t>& r) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, r.data() + 5, static_cast<uInt>(r.size() - 5)));
    for (int i = 0; i < 4; ++i) {
        r[1 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
}

// Serves as a snapshot of the adapter's state, for reading single values and for comparing the
// whole area before and after a refused load.
std::vector<uint8_t> dumpArea() {
    std::vector<uint8_t> dump(PV_DUMP_AREA_SIZE);
    EXPECT_EQ(pv_algo_dump_algo_debug_info(PV_ALGO_OP_DUMP_COMMON, dump.data()), 0u);
    return dump;
}

// Values inside the records are little-endian, unlike the CRC. The caller must keep at + 1 within
// the vector.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST_F(Records, CalibrationRecordRoundTrips) {
    std::vector<uint8_t> record = savedCalibration();
    // For 14784 pixels this is 59264 bytes. The kr values start at 127, the b token sits at 127 +
    // 2 * kN = 29695, and the b values run from 29696 to the end.
    ASSERT_EQ(record.size(), 4 * kN + 128);
    EXPECT_EQ(runRecordChecker("calibration", record, std::to_string(kN) + " sensor-11 0"), 0);
    EXPECT_EQ(pv_algo_get_preprocess_times(), 0u);

    // Distinct frame_num and kr values land where the record says.
    record[122] = 37;
    // Each kr becomes 0x2000 plus the low byte of its index, so a shifted or swapped read shows
    // up. Index 300 gives 300 & 0xFF = 44, hence 0x202C in the dump.
    for (uint32_t i = 0; i < kN; ++i) {
        record[127 + 2 * i] = static_cast<uint8_t>(i);
        record[128 + 2 * i] = 0x20;
    }
    reseal(record);
    // Discards the kr, frame_num and state left by the calibration in SetUp, so that the values
    // checked below come from the record.
    pv_algo_init_calibration_kr_and_framenum();
    pv_algo_reset_calibration_state();
    ASSERT_EQ(pv_algo_load_calibration(record.data(), static_cast<uint32_t>(record.size())), 0u) << logText();
    EXPECT_EQ(pv_algo_get_calibration_state(), 1u);
    const std::vector<uint8_t> dump = dumpArea();
    EXPECT_EQ(dump[PV_DUMP_FRAME_NUM_OFFSET], 37);
    EXPECT_EQ(le16(dump, PV_DUMP_KR_OFFSET + 2 * 300), 0x2000 | (300 & 0xFF));
    uint16_t* base = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(pv_algo_get_base_b(&base, &count), 0u);
    ASSERT_EQ(count, kN);
    // A stride of 97 has no factor in common with 112 or 132, so the 153 samples spread over rows
    // and columns.
    for (uint32_t i = 0; i < kN; i += 97) {
        ASSERT_EQ(base[i], le16(record, 128 + 2 * kN + 2 * i)) << i;
    }
    EXPECT_EQ(savedCalibration(), record);
}

TEST_F(Records, RefusedCalibrationRecordsLeaveTheBlockAsItWas) {
    const std::vector<uint8_t> good = savedCalibration();
    const std::vector<uint8_t> before = dumpArea();
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        uint32_t want;
        std::string line;
    };
    // With seal the CRC is made to match again and the edited field itself must be refused.
    // Without it the edit is left for the token or CRC check to catch.
    auto edited = [&](size_t at, uint8_t value, bool seal) {
        std::vector<uint8_t> r = good;
        r[at] = value;
        if (seal) reseal(r);
        return r;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    std::vector<uint8_t> late_kr = good;
    // This token comes after all the kr values. Resealing leaves it as the one thing wrong with
    // the record.
    late_kr[127 + 2 * kN] = 0xF6;  // the b token
    reseal(late_kr);
    // The version text starts at byte 6, and its last character, at index 19, turns 1.01.01 into
    // 1.01.02. The sensor id starts at 71, and index 7 turns sensor-11 into sensor-21. A 2 in byte
    // 123, the high byte of frame_num, makes it at least 512. Later code picks the sensor case as
    // cases[6], so keep the order.
    const std::vector<Case> cases = {
        {"one byte more", longer, PV_ERROR_BAD_PARAMS, ""},
        {"one byte less", shorter, PV_ERROR_BAD_PARAMS, ""},
        {"first token", edited(0, 0xF1, false), PV_ERROR_INVALID_DATA,
         "[PV_TA][E][pv_algo][algo_check_crc32] corrupt data, data[0]=0xF1"},
        {"CRC byte", edited(3, good[3] ^ 1, false), PV_ERROR_INVALID_DATA, ""},
        {"version token", edited(5, 0xF2, true), PV_ERROR_INVALID_DATA,
         "[PV_TA][E][pv_algo][algo_calibration_decode_preprocess_version] corrupt data, data[0]=0xF2"},
        {"another preprocess version", edited(6 + 19, '2', true), PV_ERROR_INVALID_PREPROCESS_VERSION,
         "[PV_TA][E][pv_algo][algo_calibration_check_preprocess_version] invalid preprocess version"},
        {"another sensor", edited(71 + 7, '2', true), 1082u, ""},
        {"frame_num above 400", edited(123, 2, true), PV_ERROR_INVALID_DATA, ""},
        {"b token", late_kr, PV_ERROR_INVALID_DATA, ""},
    };
    for (const Case& c : cases) {
        fp_ta_standin::clearLog();
        EXPECT_EQ(pv_algo_load_calibration(c.record.data(), static_cast<uint32_t>(c.record.size())), c.want)
            << c.what;
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.what << "\n" << logText();
        }
        EXPECT_EQ(dumpArea(), before) << c.what;
    }
    // The log is cleared for each case, so this is the exit line of the last one, the b token.
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_load_calibration] exit. err=PV_ERROR_INVALID_DATA, errno=1022"));
    // Any one byte after offset 4, sampled across every field.
    for (size_t at = 5; at < good.size(); at += 173) {
        const std::vector<uint8_t> r = edited(at, good[at] ^ 0x08, false);
        ASSERT_EQ(pv_algo_load_calibration(r.data(), static_cast<uint32_t>(r.size())), PV_ERROR_INVALID_DATA) << at;
    }
    // The sensor line names the stored bytes; the error has no name of its own.
    fp_ta_standin::clearLog();
    pv_algo_load_calibration(cases[6].record.data(), static_cast<uint32_t>(good.size()));
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][algo_calibration_check_sensor_id] invalid sensor id, old sensor "
                       "id=0x73, 0x65, 0x6E, 0x73, 0x6F, 0x72, 0x2D, 0x32, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, "
                       "0x00, 0x00"))
        << logText();
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_load_calibration] exit. err=INVALID_ERROR, errno=1082"));
    // Another chip or vendor id of the same sensor loads.
    EXPECT_EQ(pv_algo_load_calibration(edited(88, 'X', true).data(), static_cast<uint32_t>(good.size())), 0u);
    EXPECT_EQ(pv_algo_load_calibration(edited(105, 'Y', true).data(), static_cast<uint32_t>(good.size())), 0u);
}

// With chip_series 0 the load returns success yet the calibration state stays 0, so a caller
// cannot take a zero result to mean that the sensor is calibrated.
TEST_F(Records, SeriesZeroLoadsFrameNumAndKrOnly) {
    std::vector<uint8_t> record = savedCalibration();
    record[122] = 12;
    // Replaces the low byte of the first kr. Its high byte stays 0x20 from the saved calibration,
    // which gives the 0x2034 expected below.
    record[127] = 0x34;
    reseal(record);
    pv_algo_config_t config = config_;
    config.chip_series = 0;
    ASSERT_EQ(pv_algo_init(pack(config).data()), 0u);
    pv_algo_init_calibration_kr_and_framenum();
    pv_algo_reset_calibration_state();
    ASSERT_EQ(pv_algo_load_calibration(record.data(), static_cast<uint32_t>(record.size())), 0u);
    EXPECT_EQ(pv_algo_get_calibration_state(), 0u);
    const std::vector<uint8_t> dump = dumpArea();
    EXPECT_EQ(dump[PV_DUMP_FRAME_NUM_OFFSET], 12);
    EXPECT_EQ(le16(dump, PV_DUMP_KR_OFFSET), 0x2034);
    EXPECT_EQ(le16(dump, PV_DUMP_B_OFFSET), 0) << "b is not loaded";
}

TEST_F(Records, ACalibrationAttemptWithoutABlockLogsTheCoreStatus) {
    pv_algo_destroy();
    // Cleared after the destroy call, because the whole log is compared below and an extra line
    // would fail the test.
    fp_ta_standin::clearLog();
    fpgen::Frame base = sensor_.base_frame();
    EXPECT_EQ(pv_algo_calibration(base.pixels.data(), kN), PV_ERROR_PREPROCESS_FAILED);
    const std::vector<std::string> want = {
        "[PV_TA][E][pv_algo][pv_algo_calibration] preProcess err status=0x80000002", "\n",
        "[PV_TA][E][pv_algo][pv_algo_calibration] preProcess failed", "\n",
        "[PV_TA][E][pv_algo][pv_algo_calibration] exit. err=PV_ERROR_PREPROCESS_FAILED, errno=1009", "\n"};
    EXPECT_EQ(fp_ta_standin::logLines(), want);
    EXPECT_EQ(pv_algo_get_calibration_state(), 0u);
}

TEST_F(Records, SavingNeedsACalibration) {
    pv_algo_reset_calibration_state();
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(pv_algo_save_calibration(&buffer, &length), PV_ERROR_PREPROCESS_FAILED);
    EXPECT_TRUE(logged(
        "[PV_TA][E][pv_algo][pv_algo_save_calibration] invalid calibration parameters, g_calibration_type=0"));
    EXPECT_EQ(pv_algo_get_base_b(reinterpret_cast<uint16_t**>(&buffer), &length), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_get_base_b] hasn't been calibration"));
    // The state is still uncalibrated, so BAD_PARAMS in place of PREPROCESS_FAILED shows that the
    // null pointer is checked first.
    EXPECT_EQ(pv_algo_save_calibration(nullptr, &length), PV_ERROR_BAD_PARAMS);
    uint8_t version[64];
    ASSERT_EQ(pv_algo_get_preprocess_version(version), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(version)), "Preprocess_v_1.01.01");
    EXPECT_EQ(version[63], 0);
}

}  // namespace
