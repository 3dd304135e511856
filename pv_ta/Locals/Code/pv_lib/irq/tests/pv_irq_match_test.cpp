// What a real image does in the authentication operations that carry no
// hardware auth token, and when the interrupt path saves the calibration:
// the modelled sensor, the real driver and the real adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pv_entry/pv_ta_entry.h"
#include "pv_irq_sensor_fixture.h"
#include "pv_test_cmd/pv_test_cmd.h"
#include "pv_platform/pv_platform.h"

namespace {

// Another finger than the enrolled one (a fixed seed: it matches nothing).
constexpr uint64_t kImpostor = 12;
constexpr const char* kCalibration = "pv_calibration.so";

class PvIrqMatch : public PvIrqSensor {
protected:
    uint32_t preprocessed() {
        uint32_t n = 0;
        secure([&] { n = pv_algo_get_preprocess_times(); });
        return n;
    }
    bool token_is_empty() const {
        return std::vector<uint8_t>(payload_.begin() + PV_IRQ_AUTH_TOKEN,
                                    payload_.begin() + PV_IRQ_AUTH_TOKEN + PV_AUTH_TOKEN_SIZE) ==
               std::vector<uint8_t>(PV_AUTH_TOKEN_SIZE, 0);
    }
};

// A FIDO authentication that matches builds the user-verification token,
// which this build cannot wrap for its receiver: 1010, no token of either
// kind, and the match still ends the operation.
TEST_F(PvIrqMatch, AFidoMatchGives1010AndNoToken) {
    ready();
    const uint32_t finger = enrol_finger(1);
    ASSERT_NE(finger, 0u) << logs();
    ASSERT_EQ(save(finger), PV_SUCCESS) << logs();
    authenticating(PV_OPERATION_AUTHENTICATE_FIDO);
    std::fill(payload_.begin(), payload_.end(), 0);
    // Impression 30 of the enrolled finger matches it (fixed seeds).
    chip_->touch(impression(kFinger, 30));
    const std::vector<Irq> answered = loop();
    ASSERT_EQ(answered.size(), 2u) << logs();
    EXPECT_EQ(answered[1].type, kImg);
    EXPECT_EQ(answered[1].operation, PV_OPERATION_AUTHENTICATE_FIDO);
    EXPECT_EQ(answered[1].result, PV_ERROR_GENERIC) << logs();
    EXPECT_EQ(word(PV_IRQ_RESULT_FINGER), finger) << "a match";
    uint32_t matched = 0;
    secure([&] { matched = g_authenticate_last_result; });
    EXPECT_EQ(matched, 1u);
    EXPECT_EQ(word(PV_IRQ_FIDO_LENGTH), 0u);
    EXPECT_TRUE(token_is_empty());
    EXPECT_NE(operation(), PV_OPERATION_AUTHENTICATE_FIDO) << "the match ended the operation";
}

// Once the adapter has preprocessed more than 19 images, the next handled
// image saves the calibration and the count starts again; never earlier.
// Each lift refreshes the base (which saves it too), so the images come
// from one touch: an impostor held down, with retries allowed beyond the
// images needed, each failed match asking for one more image.
TEST_F(PvIrqMatch, TheCalibrationIsSavedOnceMoreThanNineteenImagesWerePreprocessed) {
    ready();
    ASSERT_TRUE(object_exists(kCalibration)) << "written by the base cycle";
    uint32_t removed = 1;
    secure([&] {
        removed = pv_so_delete_persistent_object(kCalibration);
        g_config.auth_retries = 40;
    });
    ASSERT_EQ(removed, PV_SUCCESS);
    authenticating(PV_OPERATION_AUTHENTICATE_IMAGE);
    const uint32_t start = preprocessed();
    chip_->touch(impression(kImpostor, 1));
    std::vector<uint32_t> counts;  // after each image
    bool saved = false;
    for (int n = 0; n < 40 && !saved && chip_->irq_line(); ++n) {
        const Irq i = irq();
        if ((i.type & kImg) == 0) continue;
        EXPECT_EQ(i.operation, PV_OPERATION_AUTHENTICATE_IMAGE);
        EXPECT_EQ(i.result, PV_ERROR_MATCH_FAIL_AND_RETRY) << logs();
        counts.push_back(preprocessed());
        saved = object_exists(kCalibration);
    }
    ASSERT_TRUE(saved) << logs();
    ASSERT_GE(counts.size(), 2u);
    EXPECT_EQ(counts.back(), 0u) << "the count restarts with the saved record";
    // Up to the save the count only grew, one image at a time, to 19 or
    // fewer: the image that took it past 19 was the one that saved.
    for (size_t k = 0; k + 1 < counts.size(); ++k) {
        EXPECT_EQ(counts[k], start + k + 1) << k;
        EXPECT_LE(counts[k], 19u) << k;
    }
    EXPECT_EQ(counts[counts.size() - 2], 19u);
    chip_->lift();
}

// TEST_SET_CONFIG with a finger limit below the fingers the adapter holds
// is refused, and the configuration stays as it was.
TEST_F(PvIrqMatch, SetConfigRefusesAFingerLimitBelowTheEnrolledFingers) {
    ready();
    for (uint64_t finger : {kFinger, kImpostor}) {
        const uint32_t id = enrol_finger(1, finger);
        ASSERT_NE(id, 0u) << finger << logs();
        ASSERT_EQ(save(id), PV_SUCCESS) << logs();
    }
    // Both stored fingers loaded into the adapter, as the group's selection
    // does (each enrolment here started from an empty list).
    uint32_t loaded = 1;
    secure([&] { loaded = pv_ta_switch_fingerprint_user(kGroup); });
    ASSERT_EQ(loaded, PV_SUCCESS) << logs();
    std::vector<uint8_t> payload(4096, 0);
    pv_config_t before{};
    uint32_t limit = 0;
    secure([&] {
        before = g_config;
        pv_config_pack(&g_config, payload.data() + 56);
        pv_put_u32(payload.data() + 56 + 12, 1);
        pv_ta_set_engineering(true);
        pv_ta_invoke_test_cmd_entry_point(PV_CMD_TEST_SET_CONFIG,
                                          pv_payload{payload.data(), static_cast<uint32_t>(payload.size())});
        pv_ta_set_engineering(false);
        limit = g_config.max_fingers_per_user;
    });
    EXPECT_EQ(pv_get_u32(payload.data() + PV_CMD_HEADER_RESULT), PV_ERROR_BAD_PARAMS) << logs();
    EXPECT_EQ(limit, before.max_fingers_per_user);
    EXPECT_EQ(pv_get_u32(payload.data() + 56 + 12), before.max_fingers_per_user) << "the record kept comes back";
    uint32_t algo_limit = 0;
    secure([&] { algo_limit = g_algo_config.max_fingers_per_user; });
    EXPECT_EQ(algo_limit, before.max_fingers_per_user);
}

}  // namespace
