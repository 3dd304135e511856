// TEST_SET_CONFIG: the record is held to what the detected chip supports,
// as at detection, and only the engineering switch reaches it; and the
// driver command's refused fault injection.
#include <cstring>
#include <vector>

#include "pv_test_cmd_fixture.h"

namespace {

class PvSetConfig : public PvTestCmd {
protected:
    // The current record with `edit` applied, placed at 56.
    template <typename F>
    void place(F edit) {
        std::vector<uint8_t> record(PV_CONFIG_SIZE);
        pv_config_pack(&g_config, record.data());
        edit(record.data());
        std::memcpy(payload_.data() + 56, record.data(), PV_CONFIG_SIZE);
    }
};

// The default chip (type 14) takes 8-50 enrolment samples and 1-10 fingers
// per user; the id bound (byte 8) is raised to the fingers per user.
TEST_F(PvSetConfig, TheRecordIsHeldToTheChipsClamps) {
    struct Case { uint32_t samples, per_user, max_fingers; uint32_t want_samples, want_per_user, want_max; };
    for (const Case c : {Case{3, 5, 32, 8, 5, 32}, Case{60, 5, 32, 50, 5, 32}, Case{20, 5, 32, 20, 5, 32},
                         Case{8, 0, 32, 8, 1, 32}, Case{8, 11, 32, 8, 10, 32}, Case{8, 7, 2, 8, 7, 7}}) {
        SCOPED_TRACE(testing::Message() << c.samples << " " << c.per_user << " " << c.max_fingers);
        pv_config_init();
        ASSERT_EQ(pv_sensor_init(), PV_SUCCESS);
        place([&](uint8_t* r) {
            pv_put_u32(r + 68, c.samples);
            pv_put_u32(r + 12, c.per_user);
            pv_put_u32(r + 8, c.max_fingers);
        });
        EXPECT_EQ(test(PV_CMD_TEST_SET_CONFIG), PV_SUCCESS);
        EXPECT_EQ(g_config.enroll_samples, c.want_samples);
        EXPECT_EQ(g_config.max_fingers_per_user, c.want_per_user);
        EXPECT_EQ(g_config.max_fingers, c.want_max);
        // The record as applied comes back at 56.
        EXPECT_EQ(word(56 + 68), c.want_samples);
        EXPECT_EQ(word(56 + 12), c.want_per_user);
        EXPECT_EQ(word(56 + 8), c.want_max);
    }
}

TEST_F(PvSetConfig, WithoutTheEngineeringSwitchNothingChanges) {
    const pv_config_t before = g_config;
    place([](uint8_t* r) {
        pv_put_u32(r + 12, 1);
        pv_put_u32(r + 72, 77);
        r[124] = 1;
    });
    pv_ta_set_engineering(false);
    EXPECT_EQ(test(PV_CMD_TEST_SET_CONFIG), PV_ERROR_UNKNOWN_CMD);
    EXPECT_EQ(std::memcmp(&g_config, &before, sizeof before), 0);
}

// Action 802 at 228 ends the running test operation once the record is in.
TEST_F(PvSetConfig, Action802EndsTheTestOperation) {
    EXPECT_EQ(test(PV_CMD_TEST_SPI_TRANSFER), PV_SUCCESS);
    ASSERT_EQ(pv_state_get_current_operation(), 29u);
    place([](uint8_t* r) { pv_put_u32(r + 72, 30); });
    pv_put_u32(payload_.data() + 228, 802);
    EXPECT_EQ(test(PV_CMD_TEST_SET_CONFIG), PV_SUCCESS);
    EXPECT_EQ(g_config.valid_image_quality_threshold, 30u);
    EXPECT_NE(pv_state_get_current_operation(), 29u);
}

// The fault-injection request is refused: logged, 1010, and no setting,
// mask or operation of the application moves.
TEST_F(PvTestCmd, TaCrashIsLoggedRefusedAndChangesNothing) {
    g_ignore_irq_mask = 0x80;
    g_test_esd_exception_count = 3;
    EXPECT_EQ(test(PV_CMD_TEST_SPI_TRANSFER), PV_SUCCESS);
    const pv_config_t config = g_config;
    const uint32_t operation = pv_state_get_current_operation();
    const uint32_t mode = pv_state_get_current_mode();
    EXPECT_EQ(driver("ta_crash"), PV_ERROR_GENERIC);
    EXPECT_TRUE(logged("ta_crash requested, refused"));
    EXPECT_EQ(std::memcmp(&g_config, &config, sizeof config), 0);
    EXPECT_EQ(g_ignore_irq_mask, 0x80u);
    EXPECT_EQ(g_test_esd_exception_count, 3u);
    EXPECT_EQ(pv_state_get_current_operation(), operation);
    EXPECT_EQ(pv_state_get_current_mode(), mode);
}

}  // namespace
