// The operation and mode state machine: the current operation, the queue of
// ten slots and the set_mode calls the chip receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fp_ta_standins.h"
#include "pv_algo_fake.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"

namespace {

std::vector<uint32_t> g_modes;
uint32_t g_resumes = 0;
uint32_t g_fail_mode = 0;

uint32_t recordMode(uint32_t mode) {
    // Noted before the result is chosen, so a refused mode is listed too.
    g_modes.push_back(mode);
    return g_fail_mode-- > 0 ? PV_ERROR_SPI_TRANSFER_ERROR : PV_SUCCESS;
}
uint32_t countResume() {
    ++g_resumes;
    return PV_SUCCESS;
}

class PvState : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        pv_config_init();
        // With both settings at 0 the default operation is PV_OPERATION_NONE; tests that want
        // another default change them afterwards.
        g_config.nav_mode = 0;
        g_config.home_key_default = 0;
        pv_spi_function_t table{};
        // Slots not filled in below stay null, so the state machine skips optional calls such as
        // download_cfg.
        g_spi_function = table;
        g_spi_function.set_mode = recordMode;
        g_spi_function.data_sample_resume = countResume;
        g_modes.clear();
        g_resumes = 0;
        g_fail_mode = 0;
        pv_state_reset();
    }
    uint32_t run(uint32_t op) { return pv_state_execute_operation(op, &payload_); }
    // A copy of the slots in priority order, to be compared with queue_with.
    std::vector<uint32_t> queue() const { return {g_operation_array, g_operation_array + PV_OPERATION_QUEUE_SLOTS}; }
    // Builds a full expected queue from the occupied slots alone; the rest are
    // PV_OPERATION_INVALID, so a comparison also catches an unexpected entry.
    static std::vector<uint32_t> queue_with(std::initializer_list<std::pair<uint32_t, uint32_t>> slots) {
        std::vector<uint32_t> q(PV_OPERATION_QUEUE_SLOTS, PV_OPERATION_INVALID);
        for (const auto& [slot, op] : slots) q[slot] = op;
        return q;
    }
    static bool logged(const std::string& text) {
        for (const auto& line : fp_ta_standin::logLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    pv_state_payload_t payload_{};
};

TEST_F(PvState, FirstRequestBecomesCurrentAndSetsItsMode) {
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_INVALID);
    EXPECT_EQ(pv_state_get_current_mode(), PV_MODE_NONE);
    EXPECT_EQ(pv_state_get_priority_of_operation(PV_OPERATION_INVALID), 0u);
    ASSERT_EQ(run(PV_OPERATION_NONE), PV_SUCCESS);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NONE);
    EXPECT_EQ(g_modes, std::vector<uint32_t>{PV_MODE_SLEEP});
    // The same mode again reaches no chip.
    ASSERT_EQ(run(PV_OPERATION_SCREEN_OFF_SLEEP), PV_SUCCESS);
    EXPECT_EQ(g_modes.size(), 1u);
}

TEST_F(PvState, EnrolDuringNavigationAndBack) {
    run(PV_OPERATION_NAV);
    run(PV_OPERATION_ENROLL);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_ENROLL);
    // Enrolment has priority 1 and navigation 0, so navigation is displaced into slot 0.
    EXPECT_EQ(queue(), queue_with({{0, PV_OPERATION_NAV}}));
    // Navigation requested during enrolment waits.
    run(PV_OPERATION_NAV);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_ENROLL);
    EXPECT_EQ(pv_state_get_next_operation(), PV_OPERATION_NAV);
    ASSERT_EQ(pv_state_operation_done(&payload_), PV_SUCCESS);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NAV);
    // Taking navigation out of slot 0 leaves the queue empty. The repeated request had gone into
    // the same slot, so there is no second copy.
    EXPECT_EQ(queue(), queue_with({}));
    EXPECT_EQ(g_modes, (std::vector<uint32_t>{PV_MODE_NAV, PV_MODE_IMAGE, PV_MODE_NAV}));
    // Nothing queued: the default operation.
    g_config.home_key_default = 1;
    // Ends navigation with nothing waiting, which brings in the home key as the default.
    pv_state_operation_done(&payload_);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_HOME_KEY);
    EXPECT_TRUE(
        logged("[PV_TA][E][pv_state_common][state_pick_next_operation] g_operation_array is empty,execute default operation!"));
}

// The 10 s rule runs on the secure clock from the switch into the base operation.
TEST_F(PvState, BaseOperationHoldsForTenSeconds) {
    struct Case {
        uint64_t after_us;
        uint32_t op;
        uint32_t current;
    };
    // 5 s and exactly 10 s keep the base operation, 11 s lets the home key through, and a test
    // gets through after 1 microsecond.
    for (const Case& c : {Case{5000000, PV_OPERATION_HOME_KEY, PV_OPERATION_NAV_BASE},
                          Case{10000000, PV_OPERATION_HOME_KEY, PV_OPERATION_NAV_BASE},
                          Case{11000000, PV_OPERATION_HOME_KEY, PV_OPERATION_HOME_KEY},
                          Case{1, PV_OPERATION_TEST_KEY_MODE, PV_OPERATION_TEST_KEY_MODE}}) {
        SetUp();
        fp_ta_standin::setTime(1000);
        run(PV_OPERATION_NAV);
        run(PV_OPERATION_NAV_BASE);
        // Navigation asks for no resume, so the single count comes from the switch into the base
        // operation.
        EXPECT_EQ(g_resumes, 1u);
        fp_ta_standin::advanceTime(c.after_us);
        run(c.op);
        EXPECT_EQ(pv_state_get_current_operation(), c.current) << c.after_us;
        if (c.current == PV_OPERATION_NAV_BASE) {
            // Navigation was parked in slot 0 when the base operation took over. The home key also
            // has priority 0 and replaces it there.
            EXPECT_EQ(queue(), queue_with({{0, c.op}}));
        }
    }
}

TEST_F(PvState, PairsQueueUntilTheFingerUp) {
    run(PV_OPERATION_NAV);
    pv_state_require_down_and_up_in_pairs_begin();
    EXPECT_EQ(queue(), queue_with({{0, PV_OPERATION_NAV}}));
    run(PV_OPERATION_AUTHENTICATE_IMAGE);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NAV);
    // During pairing the higher priority does not displace navigation; the request waits in slot
    // 1.
    EXPECT_EQ(queue(), queue_with({{0, PV_OPERATION_NAV}, {1, PV_OPERATION_AUTHENTICATE_IMAGE}}));
    // A cancel while pairing empties slot 1 only.
    pv_state_cancel_operation(&payload_);
    EXPECT_EQ(queue(), queue_with({{0, PV_OPERATION_NAV}}));
    run(PV_OPERATION_AUTHENTICATE_IMAGE);
    pv_state_require_down_and_up_in_pairs_end(&payload_);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_AUTHENTICATE_IMAGE);
    // Ending the pairing takes slot 1 before slot 0, so navigation goes on waiting.
    EXPECT_EQ(queue(), queue_with({{0, PV_OPERATION_NAV}}));
    // A test operation during pairing ends it at once.
    pv_state_require_down_and_up_in_pairs_begin();
    run(PV_OPERATION_TEST_KEY_MODE);
    // Starting the pairing parked authentication in slot 1, and the test replaced navigation in
    // slot 0. The pairing then ends, slot 1 wins, and the test still waits.
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_AUTHENTICATE_IMAGE);
    EXPECT_EQ(queue(), queue_with({{0, PV_OPERATION_TEST_KEY_MODE}}));
}

TEST_F(PvState, CancelByPriority) {
    run(PV_OPERATION_NAV);
    // Written directly to set up a waiting enrolment without letting it displace navigation.
    g_operation_array[1] = PV_OPERATION_ENROLL;
    // Navigation is priority 0: the authentication cancel only empties slot 1.
    pv_state_cancel_operation(&payload_);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NAV);
    EXPECT_EQ(queue(), queue_with({}));
    // The test cancel ends it: the default operation follows.
    ASSERT_EQ(pv_state_cancel_test_operation(&payload_), PV_SUCCESS);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NONE);
    // A test operation during image authentication: navigation takes its
    // place, and the test (below the authentication's priority) waits.
    run(PV_OPERATION_AUTHENTICATE_IMAGE);
    // Cleared so that the list holds just the modes caused by the test request.
    g_modes.clear();
    run(PV_OPERATION_TEST_KEY_MODE);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NAV);
    EXPECT_EQ(g_modes, std::vector<uint32_t>{PV_MODE_NAV});
    EXPECT_EQ(queue(), queue_with({{0, PV_OPERATION_TEST_KEY_MODE}}));
}

// What a cancel undoes in the algorithm adapter, by the operation it ends.
TEST_F(PvState, CancelRowsReachTheAdapter) {
    // Every case is checked against all of these names, so a cancel that reaches the wrong one
    // fails as well.
    const std::vector<std::string> cancels = {"pv_algo_cancel_enroll", "pv_algo_cancel_authenticate",
                                              "pv_algo_cancel_test_performance", "pv_algo_cancel_test_enroll",
                                              "pv_algo_cancel_test_authenticate"};
    struct Case {
        uint32_t op;
        const char* cancel;  // nullptr: none of them
    };
    for (const Case& c : {Case{PV_OPERATION_ENROLL, "pv_algo_cancel_enroll"},
                          Case{PV_OPERATION_AUTHENTICATE_IMAGE, "pv_algo_cancel_authenticate"},
                          Case{PV_OPERATION_AUTHENTICATE_FF, "pv_algo_cancel_authenticate"},
                          Case{PV_OPERATION_AUTHENTICATE_SLEEP, nullptr},
                          Case{PV_OPERATION_AUTHENTICATE_FIDO, "pv_algo_cancel_authenticate"},
                          Case{PV_OPERATION_TEST_PERFORMANCE, "pv_algo_cancel_test_performance"},
                          Case{PV_OPERATION_TEST_UNTRUSTED_ENROLL, "pv_algo_cancel_test_enroll"},
                          Case{PV_OPERATION_TEST_UNTRUSTED_AUTHENTICATE, "pv_algo_cancel_test_authenticate"},
                          Case{PV_OPERATION_TEST_KEY_MODE, nullptr}}) {
        SetUp();
        run(c.op);
        ASSERT_EQ(pv_state_get_current_operation(), c.op);
        // Chooses the cancel call that matches the operation's priority.
        // PV_OPERATION_AUTHENTICATE_FIDO has priority 0 and so takes the test branch.
        if (pv_state_get_priority_of_operation(c.op) == 1) {
            pv_state_cancel_operation(&payload_);
        } else {
            pv_state_cancel_test_operation(&payload_);
        }
        // The queue is empty and both default settings are 0, so PV_OPERATION_NONE follows.
        EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NONE) << c.op;
        for (const std::string& name : cancels) {
            const bool expected = c.cancel != nullptr && name == c.cancel;
            EXPECT_EQ(pv_algo_fake::calls(name), expected ? 1u : 0u) << c.op << " " << name;
        }
    }
    // A cancel that finds another priority running undoes nothing.
    SetUp();
    run(PV_OPERATION_ENROLL);
    // Enrolment runs at priority 1, so a cancel at priority 0 empties slot 0 and leaves it
    // running.
    pv_state_cancel_test_operation(&payload_);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_ENROLL);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_cancel_enroll"), 0u);
}

TEST_F(PvState, ModeFailureSetsTheResetFlag) {
    g_fail_mode = 1;
    run(PV_OPERATION_ENROLL);
    // The failed mode change does not stop the operation from becoming current; the payload flag
    // and the log line carry the failure.
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_ENROLL);
    EXPECT_EQ(payload_.reset_flag, 1);
    EXPECT_TRUE(logged("[PV_TA][E][pv_state_common][state_set_mode] set mode failed, mode=MODE_IMAGE"));
}

TEST_F(PvState, Tables) {
    // Spot checks near the end of the table, where a missing or extra row would show as a shifted
    // value.
    EXPECT_EQ(pv_state_get_mode(40), PV_MODE_NONE);
    EXPECT_EQ(pv_state_get_priority_of_operation(39), 2u);
    EXPECT_EQ(pv_state_get_mode(43), PV_MODE_FINGER_BASE);
    // 43 is a test although 42, screen-off sleep, lies between it and the main range of 13 to 41.
    EXPECT_TRUE(pv_state_is_test_operation(43));
    EXPECT_FALSE(pv_state_is_test_operation(42));
    EXPECT_TRUE(pv_state_is_base_operation(8));
    EXPECT_FALSE(pv_state_is_authenticate(0));
    g_config.nav_mode = 3;
    // Any nonzero navigation mode makes navigation the default, ahead of the home key.
    EXPECT_EQ(pv_state_get_default_operation(), PV_OPERATION_NAV);
}

}  // namespace
