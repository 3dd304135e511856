// The slot layer's own rules without the phone: 64-bit random values and
// their failure, the challenge a failed PRE_ENROLL leaves, the operation an
// authentication starts, and the slot search.
#include <gtest/gtest.h>

#include <vector>

#include "fp_ta_standins.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"
#include "pv_user/pv_user.h"

namespace {

uint32_t set_mode_ok(uint32_t) { return PV_SUCCESS; }

class User : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_config_init();
        g_spi_function = pv_spi_function_t{};
        g_spi_function.set_mode = set_mode_ok;
        pv_state_reset();
        g_challenge = 0;
    }
};

TEST_F(User, RandomValuesAndTheirFailure) {
    uint64_t v = 0;
    // Two draws of four bytes: 01 02 03 04 gives the high word 0x04030201, and 05 06 07 08 the low
    // word 0x08070605.
    fp_ta_standin::queueRandom({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    ASSERT_EQ(pv_ta_generate_64bit_rand(&v), PV_SUCCESS);
    EXPECT_EQ(v, 0x0403020108070605u) << "first draw the high word, second the low, each little-endian";

    // A failed draw is an error, never a clock value in its place.
    fp_ta_standin::failRandom(1);
    // Gives the clock a known value, so that a time is available and the call must still fail.
    fp_ta_standin::setTime(12345);
    EXPECT_EQ(pv_ta_generate_64bit_rand(&v), PV_ERROR_TA_GENERATE_RANDOM);
    // A generator that keeps giving zero is a failed one.
    fp_ta_standin::setZeroRandom(true);
    EXPECT_EQ(pv_ta_generate_64bit_rand(&v), PV_ERROR_TA_GENERATE_RANDOM);
    fp_ta_standin::setZeroRandom(false);
    // The first eight bytes make a zero value, which is rejected. The next eight give high word 0
    // and low word 0x01000000, so a zero half is accepted and only a zero whole is drawn again.
    fp_ta_standin::queueRandom({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(pv_ta_generate_64bit_rand(&v), PV_SUCCESS);
    EXPECT_EQ(v, 0x01000000u) << "a zero value is drawn again";
}

TEST_F(User, FailedPreEnrollLeavesNoChallenge) {
    std::vector<uint8_t> p(128, 0xEE);
    ASSERT_EQ(pv_ta_pre_enroll(p.data()), PV_SUCCESS);
    EXPECT_NE(g_challenge, 0u);
    fp_ta_standin::failRandom(1);
    // The payload still holds the first challenge; the failed call must return its error without
    // touching it.
    const std::vector<uint8_t> before = p;
    EXPECT_EQ(pv_ta_pre_enroll(p.data()), PV_ERROR_TA_GENERATE_RANDOM);
    EXPECT_EQ(g_challenge, 0u) << "the earlier challenge ended too";
    EXPECT_EQ(p, before);
    ASSERT_EQ(pv_ta_pre_enroll(p.data()), PV_SUCCESS);
    EXPECT_EQ(pv_ta_post_enroll(), PV_SUCCESS);
    EXPECT_EQ(g_challenge, 0u);
}

// The fingerprint-on-screen-off choice, ff, counts only while the screen is off: off with ff gives
// the FF operation and off without it the sleep one, while a lit screen gives the image operation
// either way.
TEST_F(User, AuthenticationStartsTheOperationOfTheScreenState) {
    struct Case {
        uint32_t screen;
        uint8_t ff;
        uint32_t stored_screen;
        uint32_t operation;
    };
    // In the first three rows the stored screen state is the opposite of the requested one, so the
    // right operation can come only from the request.
    const Case cases[] = {
        {1, 1, 0, PV_OPERATION_AUTHENTICATE_IMAGE},
        {0, 1, 1, PV_OPERATION_AUTHENTICATE_FF},
        {0, 0, 1, PV_OPERATION_AUTHENTICATE_SLEEP},
        {0xFFFFFFFF, 0, 1, PV_OPERATION_AUTHENTICATE_IMAGE},  // unknown: the stored state
        {0xFFFFFFFF, 1, 0, PV_OPERATION_AUTHENTICATE_FF},
    };
    for (const Case& c : cases) {
        pv_state_reset();
        // Set directly in place of activating a group, which keeps storage out of this test.
        g_set_active_group_flag = 1;
        g_screen_on_flag = c.stored_screen;
        g_config.ff_enabled = c.ff;
        std::vector<uint8_t> p(PV_TA_AUTHENTICATE_PAYLOAD, 0);
        // Bytes 0x10 to 0x17, lowest first, read back as 0x1716151413121110.
        for (int i = 0; i < 8; ++i) p[PV_TA_FIELD_OPERATION_ID + i] = static_cast<uint8_t>(0x10 + i);
        for (int i = 0; i < 4; ++i) p[PV_TA_FIELD_SCREEN_STATE + i] = static_cast<uint8_t>(c.screen >> (8 * i));
        ASSERT_EQ(pv_ta_authenticate(p.data()), PV_SUCCESS);
        EXPECT_EQ(pv_state_get_current_operation(), c.operation) << c.screen << " ff " << int(c.ff);
        EXPECT_EQ(g_operation_id, 0x1716151413121110u);
        // An unknown screen state is used for the choice but must not overwrite the stored one.
        EXPECT_EQ(g_screen_on_flag, c.screen == 0xFFFFFFFF ? c.stored_screen : c.screen);
    }
}

TEST_F(User, SlotSearch) {
    ASSERT_EQ(pv_ta_init_finger_index_hash_table(), PV_SUCCESS);
    ASSERT_EQ(g_finger_index_slots, 5u);
    // A 0 marks a free slot, so slots 1 and 3 are free here.
    const uint32_t held[5] = {11, 0, 33, 0, 55};
    for (int i = 0; i < 5; ++i) g_finger_index_hash_table[i] = held[i];
    struct Case {
        uint32_t status;
        uint32_t finger;
        uint32_t result;
        uint32_t slot;
    };
    // Status 2 takes the first free slot even for finger 33, which slot 2 already holds. Status 1
    // and 3 look for the id itself, and an id that is not found gives the same error as a full
    // table.
    const Case cases[] = {
        {1, 33, PV_SUCCESS, 2},
        {2, 33, PV_SUCCESS, 1},  // a new finger takes the first free slot
        {2, 99, PV_SUCCESS, 1},
        {1, 99, PV_ERROR_REACH_FINGERS_UPLIMIT, 0},
        {3, 55, PV_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        uint32_t slot = 0;
        EXPECT_EQ(pv_ta_find_slot_for_finger(c.status, c.finger, &slot), c.result) << c.finger;
        // The slot is compared only on success; a refused search promises nothing about it.
        if (c.result == PV_SUCCESS) {
            EXPECT_EQ(slot, c.slot) << c.finger;
        }
    }
    EXPECT_EQ(pv_ta_find_slot_for_finger(1, 11, nullptr), PV_ERROR_BAD_PARAMS);
    // The table keeps its size when the configuration changes afterwards.
    g_config.max_fingers_per_user = 50;
    for (int i = 0; i < 5; ++i) g_finger_index_hash_table[i] = 7;
    uint32_t slot = 0;
    EXPECT_EQ(pv_ta_find_slot_for_finger(2, 8, &slot), PV_ERROR_REACH_FINGERS_UPLIMIT);
}

}  // namespace

namespace {

TEST_F(User, EntryPointsMakeAndReleaseTheWorkBuffers) {
    pv_base_data_t* const standin_record = g_base_data;
    g_base_data = nullptr;
    ASSERT_EQ(pv_ta_create_entry_point(), PV_SUCCESS);
    ASSERT_NE(g_image_data, nullptr);
    EXPECT_EQ(g_nav_data, g_image_data) << "one buffer serves image, navigation and heart-beat data";
    EXPECT_EQ(g_hbd_data, g_image_data);
    ASSERT_NE(g_base_data, nullptr);
    EXPECT_EQ(g_base_data->pixel_count, 0u);
    EXPECT_NE(g_spi_function.set_mode, nullptr) << "the chip operation table is filled";
    // Writing the last byte touches the far end of the allocation, which a non-null pointer alone
    // would not prove.
    g_image_data[PV_TA_WORK_BUFFER_SIZE - 1] = 1;  // the whole buffer is there
    pv_ta_destroy_entry_point();
    EXPECT_EQ(g_image_data, nullptr);
    EXPECT_EQ(g_nav_data, nullptr);
    EXPECT_EQ(g_base_data, nullptr);
    g_base_data = standin_record;
}

}  // namespace

namespace {

// With the configuration's token check off (an engineering setting) no
// token is checked: the enrolment starts, and the token's user id is taken
// only when its challenge is the open one.
TEST_F(User, TokenCheckOffChecksNoToken) {
    pv_algo_fake::reset();
    pv_algo_config_t c{};
    c.chip_info = 0x421C0015;
    c.max_fingers = 32;
    c.max_fingers_per_user = 5;
    c.enrolling_min_templates = 1;
    std::vector<uint8_t> bytes(PV_ALGO_CONFIG_SIZE);
    pv_algo_config_pack(&c, bytes.data());
    ASSERT_EQ(pv_algo_init(bytes.data()), PV_SUCCESS);
    // Must come after the fixture's pv_config_init, which would otherwise set the configuration
    // over it.
    g_config.enroll_token_check = 0;
    g_set_active_group_flag = 1;
    g_challenge = 0x0102030405060708u;
    struct Case {
        uint64_t challenge;
        uint64_t user_id_after;
    };
    for (const Case k : {Case{0x99, 0}, Case{0x0102030405060708u, 0xABCDu}}) {
        pv_state_reset();
        g_user_id = 0;
        std::vector<uint8_t> p(PV_TA_ENROLL_PAYLOAD, 0x77);  // version 0x77, garbage MAC
        // The challenge follows the token's version byte, lowest byte first, and the user id
        // starts at byte 9: CD AB and six zeros read as 0xABCD.
        for (int i = 0; i < 8; ++i) p[PV_TA_FIELD_TOKEN + 1 + i] = static_cast<uint8_t>(k.challenge >> (8 * i));
        for (int i = 0; i < 8; ++i) p[PV_TA_FIELD_TOKEN + 9 + i] = static_cast<uint8_t>(i == 0 ? 0xCD : i == 1 ? 0xAB : 0);
        // The request expects version 0 while the token carries 0x77, a mismatch that would be
        // refused if the check were on.
        p[PV_TA_FIELD_TOKEN_VERSION] = 0;
        EXPECT_EQ(pv_ta_enroll(p.data()), PV_SUCCESS);
        EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_ENROLL);
        EXPECT_EQ(g_user_id, k.user_id_after);
    }
    // Both enrolments reached the adapter, also the one whose challenge did not match.
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_pre_enroll"), 2u);
    pv_algo_fake::reset();
}

}  // namespace
