// The main dispatcher: the payload head after every command, the bounds of
// each command's fields, and the screen, ESD and heart-beat commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_ta_standins.h"
#include "pv_algo_fake.h"
#include "pv_base/pv_base.h"
#include "pv_broken/pv_broken.h"
#include "pv_dispatch/pv_nav_record.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"
#include "pv_fido/pv_fido.h"
#include "pv_user/pv_user.h"

namespace {

// Modes asked of the chip, in order. An empty list shows that a command never reached set_mode.
std::vector<uint32_t> g_modes;
uint8_t g_esd_flag = 0;

uint32_t record_mode(uint32_t mode) {
    g_modes.push_back(mode);
    return PV_SUCCESS;
}
uint32_t ok() { return PV_SUCCESS; }
uint32_t ok_kind(uint32_t) { return PV_SUCCESS; }
uint32_t ok_dac(uint32_t, uint32_t) { return PV_SUCCESS; }
uint32_t g_init_finished_calls = 0;
uint32_t g_broken_starts = 0;
// The comma expression counts the call and then yields PV_SUCCESS, so the count itself is never
// the result.
uint32_t count_init_finished() { return ++g_init_finished_calls, PV_SUCCESS; }
uint32_t count_broken_start() { return ++g_broken_starts, PV_SUCCESS; }
// Leaves the buffer untouched, so the ids in the algorithm's configuration stay zero.
uint32_t no_id(uint8_t*, uint32_t) { return PV_SUCCESS; }
// Hands out a pointer, so the array is static and still exists after the call returns.
uint32_t fdt_base(uint16_t** values, uint32_t* count) {
    static uint16_t set[PV_BASE_FDT_VALUES] = {};
    *values = set;
    *count = PV_BASE_FDT_VALUES;
    return PV_SUCCESS;
}
// The four bytes all differ, so a swapped byte order or swapped values would show in the payload.
uint32_t orientation(uint16_t* first, uint16_t* second) {
    *first = 0x0102;
    *second = 0x0304;
    return PV_SUCCESS;
}
uint32_t esd(uint8_t* flag) {
    *flag = g_esd_flag;
    return PV_SUCCESS;
}

// Runs commands through the real dispatcher and state module, with the chip replaced by the small
// functions above. Chip driver, counters, configuration and state are globals, so SetUp puts them
// back before each test.
class PvDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        pv_config_init();
        // Starts from an empty table, so no entry survives from an earlier test; only the calls
        // these tests need are filled in.
        g_spi_function = pv_spi_function_t{};
        g_spi_function.set_mode = record_mode;
        g_spi_function.data_sample_resume = ok;
        g_spi_function.download_cfg = ok_kind;
        g_spi_function.update_dac_for_sensor_pixel_open_test = ok_dac;
        g_spi_function.esd_check = esd;
        g_spi_function.nav_complete = ok;
        g_spi_function.get_chip_id = g_spi_function.get_vendor_id = no_id;
        g_spi_function.get_sensor_id = g_spi_function.get_sensor_otp_info = no_id;
        g_spi_function.get_fdt_base = fdt_base;
        g_spi_function.chip_config_init = ok;
        g_spi_function.aes_set = ok;
        g_spi_function.get_orientation = orientation;
        g_spi_function.init_finished = count_init_finished;
        g_spi_function.start_sensor_broken_check = count_broken_start;
        g_init_finished_calls = 0;
        g_broken_starts = 0;
        g_modes.clear();
        g_esd_flag = 0;
        g_screen_on_flag = 0;
        g_esd_exception_count = 0;
        g_test_esd_exception_count = 0;
        g_authenticate_last_result = 0;
        pv_state_reset();
        pv_base_reset();
        // 0xCD marks bytes nobody wrote: a field that still reads 0xCD was left as the client sent
        // it.
        payload_.assign(4096, 0xCD);
    }
    // A length below 4096 is only what the dispatcher is told. The buffer stays full size, so a
    // write past the stated length could be seen by the test.
    uint32_t run(uint32_t command, uint32_t length = 4096) {
        return pv_ta_invoke_cmd_entry_point(command, pv_payload{payload_.data(), length});
    }
    uint32_t word(uint32_t at) const { return pv_get_u32(payload_.data() + at); }
    // Looks for the text anywhere in a line, so callers can leave out the parts that vary.
    static bool logged(const std::string& text) {
        for (const auto& line : fp_ta_standin::logLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<uint8_t> payload_;
};

TEST_F(PvDispatch, UnknownIdsGive1068WithTheHeadFilled) {
    // A mix of gaps inside the command range and ids outside it; the dispatcher must answer them
    // all alike.
    for (uint32_t id : {1067u, 1071u, 1024u, 1075u, 999u, 1080u}) {
        payload_.assign(4096, 0xCD);
        EXPECT_EQ(run(id), PV_ERROR_UNKNOWN_CMD) << id;
        EXPECT_EQ(payload_[0], 0xCD);  // reset_flag as the client sent it
        EXPECT_EQ(word(4), pv_state_get_current_mode());
        EXPECT_EQ(word(8), PV_OPERATION_INVALID);
        EXPECT_EQ(word(12), PV_ERROR_UNKNOWN_CMD);
        // The operation queue starts at byte 16, one word per slot, and with nothing queued each
        // slot reads as invalid.
        for (uint32_t i = 0; i < PV_OPERATION_QUEUE_SLOTS; ++i) EXPECT_EQ(word(16 + 4 * i), PV_OPERATION_INVALID);
        EXPECT_EQ(payload_[56], 0xCD);
    }
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_invoke_cmd_entry_point] invalid parameters cmd_id=PV_CMD_FDT_DOWN_TIMEOUT, cmd_id_code=1071"));
}

// The command's operation must be the current one in the head when the call returns, not just
// queued.
TEST_F(PvDispatch, LongPressCheckRunsItsOperation) {
    EXPECT_EQ(run(PV_CMD_CHECK_FINGER_LONG_PRESS), PV_SUCCESS);
    EXPECT_EQ(word(12), PV_SUCCESS);
    EXPECT_EQ(word(8), PV_OPERATION_CHECK_FINGER_LONG_PRESS);
}

// Initialisation's end starts a base cycle (navigation base first) and, when
// configured, the broken-sensor check; the chip hears of the end once.
TEST_F(PvDispatch, InitFinishedStartsTheBaseCycle) {
    // The sensor description is global and SetUp does not restore it, so the test puts the code
    // back itself.
    const uint32_t saved_code = g_sensor.algo_sensor_code;
    for (uint8_t broken : {0, 1}) {
        // Run again for the second round, so the call counts and the state start from zero and the
        // expected counts stay 1.
        SetUp();
        g_sensor.algo_sensor_code = 64u << 14 | 64u << 23;  // a 64 x 64 sensor
        g_config.broken_check_enabled = broken;
        EXPECT_EQ(run(PV_CMD_INIT_FINISHED), PV_SUCCESS) << int(broken);
        EXPECT_EQ(word(8), PV_OPERATION_NAV_BASE);
        // The low bytes of 0x0102 and 0x0304, since the handler stores the low byte first.
        EXPECT_EQ(payload_[56], 0x02);
        EXPECT_EQ(payload_[58], 0x04);
        EXPECT_EQ(g_init_finished_calls, 1u);
        EXPECT_EQ(g_broken_starts, broken);
        // The checker exists only in the round that has it configured.
        EXPECT_EQ(g_broken_check != nullptr, broken == 1);
        // Removes the checker, so the next round or test does not find one left over.
        pv_broken_check_destroy();
    }
    g_sensor.algo_sensor_code = saved_code;
}

// Two separate bounds: a payload shorter than the head gets no answer in memory at all, while one
// that holds the head but not the command's fields still gets the error in its head.
TEST_F(PvDispatch, HeadNeedsFiftySixBytesAndFieldsTheirOwn) {
    EXPECT_EQ(run(PV_CMD_EXIT, 55), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(word(12), 0xCDCDCDCDu);  // nothing written
    // Exactly the head is enough for a command without fields of its own.
    EXPECT_EQ(run(PV_CMD_EXIT, 56), PV_SUCCESS);
    EXPECT_EQ(word(12), 0u);

    // Commands whose fields reach past the payload run nothing, but report.
    struct Case { uint32_t id, short_length; };
    // Lengths just short of what the command needs. The ESD check writes byte 57 and so needs 58
    // bytes; DETECT_SENSOR writes a 172-byte record from byte 56 and so needs 228.
    for (const Case c : {Case{PV_CMD_ENROLL, 133}, Case{PV_CMD_AUTHENTICATE, 75}, Case{PV_CMD_DETECT_SENSOR, 227},
                         Case{PV_CMD_AUTHENTICATE_FIDO, 131}, Case{PV_CMD_HMAC_KEY, 311},
                         Case{PV_CMD_ESD_CHECK, 57}, Case{PV_CMD_REMOVE, 143}}) {
        payload_.assign(4096, 0xCD);
        g_modes.clear();
        EXPECT_EQ(run(c.id, c.short_length), PV_ERROR_BAD_PARAMS) << c.id;
        EXPECT_EQ(word(12), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(word(8), PV_OPERATION_INVALID);
        EXPECT_TRUE(g_modes.empty());
        // The last byte within the stated length is still the fill value, so the handler did not
        // write there before the refusal.
        EXPECT_EQ(payload_[c.short_length - 1], 0xCD);
    }
}

// No finger is enrolled, so the handler takes that branch before it looks at the authentication.
// With the FF feature off it asks for NONE, not the power key.
TEST_F(PvDispatch, ScreenOffWithoutFingersRunsNoneEvenWhileAuthenticating) {
    g_config.ff_enabled = 0;
    ASSERT_EQ(pv_state_execute_operation(PV_OPERATION_AUTHENTICATE_IMAGE, reinterpret_cast<pv_state_payload_t*>(payload_.data())), PV_SUCCESS);
    EXPECT_EQ(run(PV_CMD_SCREEN_OFF), PV_SUCCESS);
    // 44, not 3: it waits behind the running authentication (priority 1 over 0).
    EXPECT_EQ(word(8), PV_OPERATION_AUTHENTICATE_IMAGE);
    // Byte 16 is the queue's first slot, where the waiting operation shows up.
    EXPECT_EQ(word(16), PV_OPERATION_NONE);
    EXPECT_EQ(g_screen_on_flag, 0u);
}

TEST_F(PvDispatch, ScreenOnDuringScreenOffSleepCancelsItThenRunsTheChosenOperation) {
    ASSERT_EQ(pv_state_execute_operation(PV_OPERATION_SCREEN_OFF_SLEEP, reinterpret_cast<pv_state_payload_t*>(payload_.data())), PV_SUCCESS);
    // The operation was started directly on the state module, not through the dispatcher, which
    // fills the head; the word still holds the fill value.
    EXPECT_EQ(word(8) == PV_OPERATION_SCREEN_OFF_SLEEP, false);  // not yet reported
    EXPECT_EQ(run(PV_CMD_SCREEN_ON), PV_SUCCESS);
    EXPECT_EQ(g_screen_on_flag, 1u);
    // No authentication, navigation or camera operation was running, so the handler's choice is
    // the default one.
    EXPECT_EQ(word(8), pv_state_get_default_operation());
    EXPECT_NE(word(8), PV_OPERATION_SCREEN_OFF_SLEEP);
}

// Walks the check through its outcomes in one sequence; the event count carries over from step to
// step, so the order of the blocks matters.
TEST_F(PvDispatch, EsdCheck) {
    // Screen off: no check, reset_flag left as sent.
    EXPECT_EQ(run(PV_CMD_ESD_CHECK), PV_SUCCESS);
    // Success alone does not tell a skipped check from a clean one. The untouched fill byte and
    // the log line do.
    EXPECT_EQ(payload_[0], 0xCD);
    EXPECT_TRUE(logged("can't esd check screen_on=0"));

    // Screen on, the chip reports none: bytes 0, 56, 57 cleared.
    g_screen_on_flag = 1;
    EXPECT_EQ(run(PV_CMD_ESD_CHECK), PV_SUCCESS);
    EXPECT_EQ(payload_[0], 0);
    EXPECT_EQ(payload_[56], 0);
    EXPECT_EQ(payload_[57], 0);

    // Four events in a row: re-initialisation asked only at the fourth; a
    // clean check between resets the count.
    g_esd_flag = 1;
    std::vector<int> reinit;
    for (int i = 0; i < 4; ++i) {
        run(PV_CMD_ESD_CHECK);
        EXPECT_EQ(payload_[0], 1);
        // The sum is 0 or 2 when both bytes agree; a 1 would mean that only one was set.
        reinit.push_back(payload_[56] + payload_[57]);
    }
    EXPECT_EQ(reinit, (std::vector<int>{0, 0, 0, 2}));
    g_esd_flag = 0;
    run(PV_CMD_ESD_CHECK);
    g_esd_flag = 1;
    run(PV_CMD_ESD_CHECK);
    EXPECT_EQ(payload_[56], 0);
    // The count had reached 4, the clean check set it to 0, and this event makes it 1, so
    // re-initialisation is not asked for.
    EXPECT_EQ(g_esd_exception_count, 1u);

    // A test command's pending events count as events.
    g_esd_flag = 0;
    // The chip reports nothing here, so the event can only come from the pending count, which
    // drops from 1 to 0.
    g_test_esd_exception_count = 1;
    run(PV_CMD_ESD_CHECK);
    EXPECT_EQ(payload_[0], 1);
    EXPECT_EQ(g_test_esd_exception_count, 0u);
}

TEST_F(PvDispatch, StartHeartBeatNeedsItsSupport) {
    // The refusal comes before the heart-beat module is initialised, so this test needs no set-up
    // for it.
    g_config.hbd_supported = 0;
    EXPECT_EQ(run(PV_CMD_START_HBD), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(word(12), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_start_hbd] chip do not support hbd mode!"));
}

TEST_F(PvDispatch, SettingsAndSessionIds) {
    // Byte 56 is the new setting; 0 turns the feature off.
    payload_[56] = 0;
    EXPECT_EQ(run(PV_CMD_ENABLE_FF_FEATURE), PV_SUCCESS);
    EXPECT_EQ(g_config.ff_enabled, 0);
    g_authenticator_id = 0x1122334455667788ull;
    EXPECT_EQ(run(PV_CMD_GET_AUTH_ID), PV_SUCCESS);
    EXPECT_EQ(pv_get_u64(payload_.data() + 56), 0x1122334455667788ull);
    EXPECT_EQ(run(PV_CMD_GET_SESSION_ID), PV_SUCCESS);
    // The same bytes held the authenticator id a moment ago, so the zero was really written by
    // this command.
    EXPECT_EQ(pv_get_u64(payload_.data() + 56), 0u);
    pv_put_u32(payload_.data() + 56, 7);
    EXPECT_EQ(run(PV_CMD_SET_SAFE_CLASS), PV_ERROR_BAD_PARAMS);  // 0-4 only
}

// The commands that run through the finger-slot layer, as the dispatcher
// routes them (the adapter is the test stand-in; no stored objects: a group
// is already active).
TEST_F(PvDispatch, AuthenticatePicksTheOperationByTheScreenState) {
    g_set_active_group_flag = 1;
    // One row: the screen word sent by the client, the flag stored earlier, the FF setting and the
    // operation expected.
    struct Case { uint32_t screen; uint32_t stored_screen; uint8_t ff; uint32_t operation; };
    const Case cases[] = {
        {1, 0, 1, PV_OPERATION_AUTHENTICATE_IMAGE},
        {0, 1, 1, PV_OPERATION_AUTHENTICATE_FF},
        {0, 1, 0, PV_OPERATION_AUTHENTICATE_SLEEP},
        {0xFFFFFFFF, 1, 0, PV_OPERATION_AUTHENTICATE_IMAGE},
        {0xFFFFFFFF, 0, 1, PV_OPERATION_AUTHENTICATE_FF},
    };
    // The first three rows store the opposite of what the client sends, to show that the client's
    // word wins. With 0xFFFFFFFF the stored flag decides: 1 gives the image operation and 0 the FF
    // one.
    for (const Case& c : cases) {
        // Without the reset, the previous row's authentication would still be running and could
        // hold back the next one.
        pv_state_reset();
        g_screen_on_flag = c.stored_screen;
        g_config.ff_enabled = c.ff;
        payload_.assign(4096, 0);
        // The operation id is the 64-bit value at byte 64 and the screen word follows at 72.
        pv_put_u64(payload_.data() + 64, 0xABCDEF);
        pv_put_u32(payload_.data() + 72, c.screen);
        EXPECT_EQ(run(PV_CMD_AUTHENTICATE), PV_SUCCESS) << c.screen;
        EXPECT_EQ(word(8), c.operation) << c.screen << "/" << c.stored_screen << "/" << int(c.ff);
        EXPECT_EQ(g_operation_id, 0xABCDEFu);
    }
}

TEST_F(PvDispatch, EnumerateNeedsAnActiveGroup) {
    // The same command is sent twice and only the flag differs, so the flag alone explains the
    // change of result.
    g_set_active_group_flag = 0;
    EXPECT_EQ(run(PV_CMD_ENUMERATE), PV_ERROR_NO_GROUP_ID);
    EXPECT_EQ(word(12), PV_ERROR_NO_GROUP_ID);
    g_set_active_group_flag = 1;
    EXPECT_EQ(run(PV_CMD_ENUMERATE), PV_SUCCESS);
    // The payload was filled with 0xCD, so this zero was written as the answer for an empty group.
    EXPECT_EQ(word(56), 0u);
}

// Zero is a valid answer, not an error. Over the 0xCD fill, eight zero bytes prove that the id was
// written.
TEST_F(PvDispatch, AuthIdIsZeroBeforeAnySave) {
    g_authenticator_id = 0;
    EXPECT_EQ(run(PV_CMD_GET_AUTH_ID), PV_SUCCESS);
    EXPECT_EQ(pv_get_u64(payload_.data() + 56), 0u);
}

TEST_F(PvDispatch, FidoAaidOfThirtyThreeBytesStoresNothing) {
    g_set_active_group_flag = 1;
    // Cleared first, so a user id of 0 at the end shows that the 7 sent below was never stored.
    g_authenticator_fido = pv_fido_request_t{};
    payload_.assign(4096, 0);
    pv_put_u32(payload_.data() + 56, 7);
    // The length under test, 33. The refusal must come before any part of the request is kept and
    // before an operation starts.
    pv_put_u32(payload_.data() + 60, 33);
    pv_put_u32(payload_.data() + 96, 32);
    EXPECT_EQ(run(PV_CMD_AUTHENTICATE_FIDO), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(word(12), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(g_authenticator_fido.user_id, 0u);
    EXPECT_EQ(word(8), PV_OPERATION_INVALID);
}

}  // namespace

namespace {

// Counts the calls that deliver frames, which tells how often the handler went round its read
// loop.
uint32_t g_nav_reads = 0;
uint32_t g_nav_up_after = 0;  // reads before the finger leaves (0: never)
// Supplies no raw data; the frames are made by the split step that follows each read.
uint32_t nav_read(uint8_t*, uint32_t* length) {
    *length = 0;
    return PV_SUCCESS;
}
// Three frames a read, each filling its whole slot's samples.
uint32_t nav_split(uint16_t* frames, uint32_t* pixels, uint8_t* count, uint8_t* up) {
    ++g_nav_reads;
    // The slot size is in bytes while frames points to 16-bit samples, so the step is halved but
    // the memset length is not.
    for (uint32_t k = 0; k < 3; ++k)
        std::memset(frames + k * (PV_NAV_FRAME_SLOT_SIZE / 2), 0x11, PV_NAV_FRAME_SLOT_SIZE);
    *pixels = 64;
    *count = 3;
    *up = g_nav_up_after != 0 && g_nav_reads >= g_nav_up_after ? 1 : 0;
    return PV_SUCCESS;
}

// Adds a navigation record and a chip that delivers three frames a read to the dispatcher fixture.
class PvNavEvent : public PvDispatch {
protected:
    void SetUp() override {
        // The base SetUp empties the driver table, so it must run before the two navigation
        // entries are set.
        PvDispatch::SetUp();
        g_spi_function.get_nav_image = nav_read;
        g_spi_function.post_get_nav_image = nav_split;
        g_nav_reads = 0;
        g_nav_up_after = 0;
        // Must match the three frames that nav_split delivers: the handler reserves room by this
        // number, not by what a read really adds.
        g_sensor.nav_frames = 3;
        // Exactly the record: a write past it is a fault the sanitizer sees.
        record_.assign(PV_NAV_RECORD_SIZE, 0xEE);
        g_nav_data = record_.data();
    }
    // The record belongs to the fixture and is freed with it, so the global pointer must not
    // outlive the test.
    void TearDown() override { g_nav_data = nullptr; }
    std::vector<uint8_t> record_;
};

TEST_F(PvNavEvent, StopsBeforeAReadWouldPassTheTwentiethSlot) {
    // The handler takes the smaller of 40 and 20, so the slots are the bound here, not the
    // setting.
    g_config.nav_config[7] = 40;  // held to the record's 20
    run(PV_CMD_DETECT_NAV_EVENT);
    // 0, 3, ..., 18: a seventh read could add frames 18-20, so none starts.
    EXPECT_EQ(g_nav_reads, 6u);
    EXPECT_EQ(pv_get_u32(record_.data() + PV_NAV_FRAME_COUNT_OFFSET), 18u);
    // The reads ended with n at 18, below the limit of 20, so the slot after the last frame is
    // marked.
    EXPECT_EQ(pv_nav_slot_finger_up(record_.data(), 18), 1);
    // The record was filled with 0xEE, so a zero here comes from the handler's clearing at the
    // start.
    EXPECT_EQ(pv_nav_slot(record_.data(), 19)[0], 0);  // cleared, never written
    // Marking frame 0 valid leaves its samples whole, to the slot's last byte.
    EXPECT_EQ(pv_nav_slot_valid(record_.data(), 0), 1);
    EXPECT_EQ(pv_nav_slot(record_.data(), 0)[PV_NAV_FRAME_SLOT_SIZE - 2], 0x11);
    EXPECT_EQ(pv_nav_slot(record_.data(), 0)[PV_NAV_FRAME_SLOT_SIZE - 1], 0x11);
    // The detector is not initialised here: its refusal is the result.
    EXPECT_EQ(word(12), PV_ERROR_BAD_PARAMS);
}

TEST_F(PvNavEvent, FingerUpEndsTheReads) {
    g_config.nav_config[7] = 20;
    // Finger down on the first read and up on the second, well before the limit of 20 frames.
    g_nav_up_after = 2;
    // The result is not checked, since the detector is not initialised in this test; only the
    // record left by the read loop counts.
    run(PV_CMD_DETECT_NAV_EVENT);
    EXPECT_EQ(g_nav_reads, 2u);
    EXPECT_EQ(pv_get_u32(record_.data() + PV_NAV_FRAME_COUNT_OFFSET), 6u);
    // Two reads of three frames fill slots 0 to 5, so the mark goes into slot 6.
    EXPECT_EQ(pv_nav_slot_finger_up(record_.data(), 6), 1);
}

}  // namespace
