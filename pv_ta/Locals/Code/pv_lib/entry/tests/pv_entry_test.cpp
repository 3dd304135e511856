// The command entry: categories, queries, user commands, the bounds of a
// command's length, and the test and dump entries behind the engineering
// switch. Each case runs on a whole shared buffer (512 KiB).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_ta_standins.h"
#include "pv_algo_fake.h"
#include "pv_entry/pv_ta_entry.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"

namespace {

uint32_t set_mode_ok(uint32_t) { return PV_SUCCESS; }

class PvEntry : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        g_spi_function = pv_spi_function_t{};
        g_spi_function.set_mode = set_mode_ok;
        pv_state_reset();
        pv_ta_set_engineering(false);
        buffer_.assign(PV_TA_SHARED_BUFFER_SIZE, 0xCD);
    }
    uint32_t word(uint32_t offset) const { return pv_get_u32(buffer_.data() + offset); }
    // Runs a command: id at byte 0, header as given.
    pv_ta_command_header send(uint32_t category, uint32_t id, uint32_t length, uint32_t query_class = 0,
                              uint32_t query_id = 0) {
        pv_put_u32(buffer_.data(), id);
        pv_ta_command_header h{query_class, query_id, category, length};
        EXPECT_EQ(zq_fp_invokeCommand(&h, buffer_.data(), length), PV_SUCCESS);
        return h;
    }
    static bool logged(const std::string& text) {
        for (const auto& line : fp_ta_standin::logLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<uint8_t> buffer_;
};

TEST_F(PvEntry, NullHeaderOrBufferIsRefused) {
    pv_ta_command_header h{};
    EXPECT_EQ(zq_fp_invokeCommand(nullptr, buffer_.data(), 72), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(zq_fp_invokeCommand(&h, nullptr, 72), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta_entry][zq_fp_invokeCommand] exit. err=PV_ERROR_BAD_PARAMS, errno=1003"));
}

TEST_F(PvEntry, QueriesAnswerInTheHeaderOrTheBuffer) {
    // (1, 133): the authenticator version replaces word 2.
    pv_ta_command_header h = send(0, 0, 16, 1, 133);
    EXPECT_EQ(h.category, 2017052212u);
    EXPECT_EQ(h.length, 16u);

    // (2, 150) with no finger identified: the texts all the same, the
    // header and the bytes between kept.
    const std::vector<uint8_t> before = buffer_;
    h = send(0, 0, 134, 2, 150);
    EXPECT_EQ(h.length, 134u);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_.data() + 4)), "Kavro-F-Series_V1.0.09.170215");
    EXPECT_EQ(buffer_[33], 0);
    EXPECT_EQ(std::memcmp(buffer_.data() + 34, before.data() + 34, 35), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_.data() + 69)).size(), 6u);
    EXPECT_EQ(buffer_[75], 0);
    EXPECT_EQ(buffer_[76], 0xCD);
    EXPECT_TRUE(logged("pv_ta_get_last_identify_id failed"));

    // (1, 132) without an identification: nothing but its log line.
    h = send(0, 0, 16, 1, 132);
    EXPECT_EQ(h.length, 16u);
}

TEST_F(PvEntry, UnknownQueriesAndCategoriesChangeNothing) {
    struct Case { uint32_t category, query_class, query_id; };
    for (const Case c : {Case{7, 1, 131}, Case{0, 1, 131}, Case{0, 3, 133}, Case{5, 2, 7}}) {
        buffer_.assign(PV_TA_SHARED_BUFFER_SIZE, 0xCD);
        const std::vector<uint8_t> before = buffer_;
        pv_ta_command_header h{c.query_class, c.query_id, c.category, 200};
        EXPECT_EQ(zq_fp_invokeCommand(&h, buffer_.data(), 200), PV_SUCCESS);
        EXPECT_EQ(h.category, c.category);
        EXPECT_EQ(h.length, 200u);
        EXPECT_EQ(buffer_, before) << c.category << "/" << c.query_class << "/" << c.query_id;
    }
}

TEST_F(PvEntry, UserCommands) {
    send(2, 102, 16 + 4);
    EXPECT_EQ(word(16), 2017052212u);

    // The shared-memory check: 1024 bytes of 0xAA come back as 0x55.
    std::memset(buffer_.data() + 16, 0xAA, 1024);
    buffer_[16 + 1024] = 0;
    send(2, 104, 16 + 1030);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 16, buffer_.begin() + 16 + 1024), std::vector<uint8_t>(1024, 0x55));
    EXPECT_FALSE(logged("share memory"));

    // A byte 10 of 0x00 is named in the log; the buffer is filled anyway.
    std::memset(buffer_.data() + 16, 0xAA, 1030);
    buffer_[16 + 10] = 0;
    send(2, 104, 16 + 1030);
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_user_test_share_memory_check] hal to ta share memory failed. buf[10] = 0x00"));
    // Bytes 1024-1029 carrying the pattern are each named too.
    EXPECT_TRUE(logged("hal to ta share memory exceed data length"));
    EXPECT_EQ(buffer_[16 + 1023], 0x55);

    // Unknown id: 1003, logged, nothing written.
    fp_ta_standin::clearLog();
    send(2, 99, 16 + 8);
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_invoke_user_cmd_entry_point] exit. err=PV_ERROR_BAD_PARAMS, errno=1003"));
}

TEST_F(PvEntry, FieldsPastTheLengthRunNothing) {
    // 102 writes 4 bytes: a 3-byte payload gets none.
    send(2, 102, 16 + 3);
    EXPECT_EQ(word(16), 0xCDCDCDCDu);
    // 104 needs its 1024 bytes.
    send(2, 104, 16 + 1000);
    EXPECT_EQ(buffer_[16], 0xCD);
}

TEST_F(PvEntry, MainAndTestLengthBounds) {
    struct Case { uint32_t category, length; bool head_written; };
    const Case cases[] = {
        {1, 71, false}, {1, 72, true}, {1, 3, false},          // below 16 never wraps
        {1, 0x80000, true}, {1, 0x80001, false}, {1, 0xFFFFFFFF, false},
        {3, 71, false}, {3, 72, true}, {3, 15, false},
    };
    for (const Case& c : cases) {
        buffer_.assign(PV_TA_SHARED_BUFFER_SIZE, 0xCD);
        send(c.category, 1067, c.length);
        const bool written = word(16 + 12) != 0xCDCDCDCDu;
        EXPECT_EQ(written, c.head_written) << c.category << " length " << c.length;
        if (written) {
            EXPECT_EQ(word(16 + 12), PV_ERROR_UNKNOWN_CMD);
            EXPECT_EQ(word(16 + 8), PV_OPERATION_INVALID);
            EXPECT_EQ(word(16 + 16), PV_OPERATION_INVALID);
        }
    }
}

TEST_F(PvEntry, TestAndDumpNeedTheEngineeringSwitch) {
    for (bool engineering : {false, true}) {
        pv_ta_set_engineering(engineering);
        buffer_.assign(PV_TA_SHARED_BUFFER_SIZE, 0xCD);
        send(3, 1024, 72);
        // With the switch the table runs it (and it fails here: no chip).
        EXPECT_EQ(word(16 + 12) == PV_ERROR_UNKNOWN_CMD, !engineering);
        buffer_.assign(PV_TA_SHARED_BUFFER_SIZE, 0xCD);
        fp_ta_standin::clearLog();
        send(4, 1076, 72);
        EXPECT_EQ(word(16 + 12), 0xCDCDCDCDu);  // dumps have no head
        EXPECT_EQ(logged("[PV_TA][E][pv_ta_dump][pv_ta_invoke_dump_cmd_entry_point] invalid parameters cmd_id=PV_CMD_DUMP_DATA"),
                  !engineering);
    }
}

}  // namespace
