// The interrupt sequence: the steps and their pauses, the failure path, the
// ignore mask, reset handling, and the enrol and authenticate handlers over
// the adapter's test stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter_setup.h"
#include "chip_script.h"
#include "fp_ta_standins.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_algo_records.h"
#include "pv_base/pv_base.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "fp_core/finger_down.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "pv_state/pv_state.h"
#include "pv_user/pv_user.h"

namespace {

using chip_script::calls;
using chip_script::script;

// Type words are bit masks: one interrupt can report several causes at once, so the tests join
// these with | and check them with &.
constexpr uint32_t kFd = PV_IRQ_FINGER_DOWN_MASK;
constexpr uint32_t kFu = PV_IRQ_FINGER_UP_MASK;
constexpr uint32_t kImg = PV_IRQ_IMAGE_MASK;
constexpr uint32_t kReset = PV_IRQ_RESET_MASK;
constexpr uint32_t kGroup = 7;

// Drives pv_irq() one command at a time over a scripted chip: the types queued in script() are
// what get_irq_type hands out, and calls() counts the chip functions reached. The counts run on
// until chip_script::install() is called again, so a test that checks exact counts installs after
// its own setup. The payload is kept between commands, as the sequence resumes from the step word
// left in it.
class PvIrq : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        pv_config_init();
        chip_script::install();
        pv_state_reset();
        pv_irq_reset();
        pv_base_reset();
        // A valid image base: finger-ups start no base cycle.
        g_is_base_data_ok = 1;
        // These globals only borrow the fixture's vectors. TearDown sets them back to null because
        // the vectors die with the fixture, and gtest builds a new one for each test.
        g_image_data = image_.data();
        g_nav_data = nav_.data();
        // A match sets this global to 1, so it is cleared here to keep one test's match from
        // showing up in the next.
        g_authenticate_last_result = 0;
        payload_.assign(PV_IRQ_PAYLOAD_SIZE, 0);
    }
    void TearDown() override {
        g_image_data = nullptr;
        g_nav_data = nullptr;
        pv_algo_fake::reset();
    }
    // One IRQ command starting a new interrupt at `step`.
    uint32_t irq(uint32_t type, uint32_t step = 1) {
        // Types are read in the order queued. A command that ends before reading its type would
        // leave it for the next one.
        script().types.push_back(type);
        // Only the step word is rewritten; type, done flag and results of the previous interrupt
        // stay in the payload. A test that must see fields untouched assigns a fresh payload
        // first.
        pv_put_u32(payload_.data() + PV_IRQ_STEP, step);
        return pv_irq(payload_.data());
    }
    // Resumes a paused interrupt: no type is queued and the step word is left as the last command
    // wrote it.
    uint32_t again() { return pv_irq(payload_.data()); }
    // ASSERT in a helper returns from the helper only. A failed start is reported, but the calling
    // test runs on.
    void run(uint32_t op) {
        ASSERT_EQ(pv_state_execute_operation(op, reinterpret_cast<pv_state_payload_t*>(payload_.data())), PV_SUCCESS);
    }
    // Needed before any test that reaches the enrol or authenticate handlers; the tests of the
    // bare step sequence go without it.
    void adapter_ready() { ASSERT_EQ(adapter_setup::start(kGroup, 8), PV_SUCCESS); }
    // The real finger-down detector on the default sensor, its image base at 3000:
    // frames at 2400 are a touch, 2900 a weak change (no finger), 3000 no change.
    void finger_down_detector_ready() {
        // Comes first because the detector's parameters and the base below take their sizes from
        // g_sensor.
        ASSERT_EQ(pv_sensor_init(), PV_SUCCESS);
        fdt_init_para p{};
        p.min_area_count = 2;
        p.threshold_gain = 4;
        p.nav_rows = static_cast<uint8_t>(g_sensor.nav_rows);
        p.threshold_divisor = 64;
        p.nav_threshold_base = 100;
        p.image_threshold_base = 100;
        p.sensor_rows = g_sensor.rows;
        p.sensor_cols = g_sensor.cols;
        ASSERT_EQ(pv_fdt_init(1, g_config.chip_type, &p), PV_SUCCESS);
        // With a flat base each pixel differs by the same amount: 3000 - 2400 = 600 for a touch,
        // 3000 - 2900 = 100 for the weak change.
        const std::vector<uint16_t> base(g_sensor.pixel_count, 3000);
        fp_ta_standin::setImageBase(base.data(), g_sensor.pixel_count);
    }
    uint32_t word(uint32_t at) const { return pv_get_u32(payload_.data() + at); }
    static bool logged(const std::string& text) { return fp_ta_standin::logged(text); }
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> image_ = std::vector<uint8_t>(PV_TA_WORK_BUFFER_SIZE, 0);
    std::vector<uint8_t> nav_ = std::vector<uint8_t>(PV_TA_WORK_BUFFER_SIZE, 0);
};

TEST_F(PvIrq, NullPayloadAndStepsOutsideOneToSevenDoNothing) {
    EXPECT_EQ(pv_irq(nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_irq][pv_irq] bad paramter. err=PV_ERROR_BAD_PARAMS, errno=1003"));
    // The values just below and just above the range, and the largest one, which would pass a
    // signed "less than 8" check.
    for (uint32_t step : {0u, 8u, 0xFFFFFFFFu}) {
        // A nonzero fill makes stray writes visible, zeros included; the copy taken below already
        // holds the step, so the whole payload must compare equal.
        payload_.assign(PV_IRQ_PAYLOAD_SIZE, 0xCD);
        pv_put_u32(payload_.data() + PV_IRQ_STEP, step);
        const std::vector<uint8_t> before = payload_;
        EXPECT_EQ(pv_irq(payload_.data()), PV_SUCCESS) << step;
        EXPECT_EQ(payload_, before) << step;
    }
    EXPECT_EQ(calls("get_irq_type"), 0u);
}

TEST_F(PvIrq, TheIrqCommandRunsOnlyWithAllItsFields) {
    pv_put_u32(payload_.data() + PV_IRQ_STEP, 1);
    // Queued once for both commands: the short one is refused before any type is read, so the full
    // one still finds it.
    script().types.push_back(kFd);
    EXPECT_EQ(pv_ta_invoke_cmd_entry_point(PV_CMD_IRQ, pv_payload{payload_.data(), PV_IRQ_PAYLOAD_SIZE - 1}),
              PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(calls("get_irq_type"), 0u);
    // Even the refused command gets its result written into the header.
    EXPECT_EQ(word(PV_CMD_HEADER_RESULT), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_ta_invoke_cmd_entry_point(PV_CMD_IRQ, pv_payload{payload_.data(), PV_IRQ_PAYLOAD_SIZE}), PV_SUCCESS);
    EXPECT_EQ(calls("get_irq_type"), 1u);
    EXPECT_EQ(word(PV_CMD_HEADER_RESULT), PV_SUCCESS);
    EXPECT_EQ(word(PV_IRQ_TYPE), kFd);
    EXPECT_EQ(word(PV_IRQ_STEP), 7u);
}

TEST_F(PvIrq, TypesWithoutDataSkipTheReadAndAreClearedUnlessMasked) {
    struct Case { uint32_t type, mask; bool cleared; };
    // One shared bit is enough to hold back the clear: finger-down | finger-up with finger-up
    // masked is not cleared, while finger-down with only the image bit masked is.
    for (const Case c : {Case{kFd, 0, true}, Case{kFd, kFd, false}, Case{kFd | kFu, kFu, false},
                         Case{kFd, kImg, true}, Case{PV_IRQ_ESD_IRQ_MASK, 0, true}}) {
        chip_script::install();
        g_ignore_irq_mask = c.mask;
        EXPECT_EQ(irq(c.type), PV_SUCCESS);
        EXPECT_EQ(word(PV_IRQ_TYPE), c.type);
        EXPECT_EQ(word(PV_IRQ_STEP), 7u);
        EXPECT_EQ(word(PV_IRQ_DONE), 0u) << "the done flag is not set after step 7";
        EXPECT_EQ(calls("clear_irq"), c.cleared ? 1u : 0u) << c.type << " mask " << c.mask;
        // The counts are unsigned, so a sum of 0 means none of the three ran.
        EXPECT_EQ(calls("pre_get_image") + calls("get_image") + calls("post_get_image"), 0u);
        // The mode switch does not depend on the mask: it runs in the uncleared cases too.
        EXPECT_EQ(calls("switch_mode"), 1u);
    }
}

TEST_F(PvIrq, StepTwoPollsUntilATypeComes) {
    // Three empty reads and then a type, hence the four reads expected below.
    script().types = {0, 0, 0, kFd};
    pv_put_u32(payload_.data() + PV_IRQ_STEP, 2);
    EXPECT_EQ(pv_irq(payload_.data()), PV_SUCCESS);
    EXPECT_EQ(calls("get_irq_type"), 4u);
    EXPECT_EQ(word(PV_IRQ_TYPE), kFd);
    // Nothing comes: 1000 reads, then the empty type is handled as such.
    chip_script::install();
    pv_put_u32(payload_.data() + PV_IRQ_STEP, 2);
    EXPECT_EQ(pv_irq(payload_.data()), PV_SUCCESS);
    // The bound keeps a command whose type never comes from polling forever; it still returns
    // success, so callers must look at the type word.
    EXPECT_EQ(calls("get_irq_type"), 1000u);
    EXPECT_EQ(word(PV_IRQ_TYPE), 0u);
}

TEST_F(PvIrq, WordFortyZeroPausesAfterPrepareAndAfterRead) {
    // With 0 the image interrupt takes three commands: the first prepares and leaves step 4, the
    // second reads and leaves 5, the third finishes at 7. The caller has to hand the same payload
    // back each time.
    g_config.irq_steps_in_one_command = 0;
    run(PV_OPERATION_NONE);
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(word(PV_IRQ_STEP), 4u);
    // While the step is 4 this word carries a speed, not a flag; after the read it is 1.
    EXPECT_EQ(word(PV_IRQ_DONE), 7u) << "the read speed";
    EXPECT_EQ(calls("pre_get_image"), 1u);
    EXPECT_EQ(calls("get_image"), 0u);

    EXPECT_EQ(again(), PV_SUCCESS);
    EXPECT_EQ(word(PV_IRQ_STEP), 5u);
    EXPECT_EQ(word(PV_IRQ_DONE), 1u);
    EXPECT_EQ(calls("get_image"), 1u);
    EXPECT_EQ(calls("post_get_image"), 0u);

    EXPECT_EQ(again(), PV_SUCCESS);
    EXPECT_EQ(word(PV_IRQ_STEP), 7u);
    EXPECT_EQ(calls("post_get_image"), 1u);
    EXPECT_EQ(calls("clear_irq"), 1u);
    // Still one type read and one prepare after three commands: a resumed interrupt does not start
    // over.
    EXPECT_EQ(calls("get_irq_type"), 1u);
    EXPECT_EQ(calls("pre_get_image"), 1u);

    // The default runs every step in one command.
    g_config.irq_steps_in_one_command = 1;
    chip_script::install();
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(word(PV_IRQ_STEP), 7u);
    // The speed is asked for only when the command pauses before the read.
    EXPECT_EQ(calls("get_speed"), 0u);
    EXPECT_EQ(calls("post_get_image"), 1u);
}

TEST_F(PvIrq, AChipFailureWhileFetchingEndsTheInterrupt) {
    // Here slot names the chip call made to fail, and suspended says whether sampling must be
    // stopped afterwards. A failed type read suspends nothing.
    struct Case { const char* slot; uint32_t type; uint32_t op; bool suspended; };
    for (const Case c : {Case{"get_irq_type", 0, PV_OPERATION_NONE, false},
                         Case{"pre_get_image", kImg | kFd, PV_OPERATION_NONE, true},
                         Case{"get_image", kImg, PV_OPERATION_NONE, true},
                         Case{"post_get_image", kImg, PV_OPERATION_NONE, true},
                         Case{"get_nav_image", PV_IRQ_NAV_MASK, PV_OPERATION_NAV, true},
                         Case{"post_get_nav_base", PV_IRQ_NAV_MASK, PV_OPERATION_NAV_BASE, true}}) {
        SCOPED_TRACE(c.slot);
        pv_state_reset();
        // Started before install() so that chip calls made by starting the operation are not
        // counted against the interrupt.
        run(c.op);
        chip_script::install();
        script().failing = c.slot;
        payload_.assign(PV_IRQ_PAYLOAD_SIZE, 0);
        // With script().failure left alone, a failing call returns 1023, the transfer error named
        // in the log line below.
        EXPECT_EQ(irq(c.type), 1023u);
        EXPECT_EQ(word(PV_IRQ_STEP), 0u);
        EXPECT_EQ(word(PV_IRQ_DONE), 1u);
        // The failure path still clears the interrupt and switches the mode, once each.
        EXPECT_EQ(calls("clear_irq"), 1u);
        EXPECT_EQ(calls("data_sample_suspend"), c.suspended ? 1u : 0u);
        // Image and navigation bits are dropped because their data never arrived; other causes
        // survive. For image | finger-down the word ends as finger-down alone.
        EXPECT_EQ(word(PV_IRQ_TYPE), c.type & ~(kImg | PV_IRQ_NAV_MASK));
        EXPECT_EQ(calls("switch_mode"), 1u);
        EXPECT_TRUE(logged("[PV_TA][E][pv_irq][pv_irq] exit. err=PV_ERROR_SPI_TRANSFER_ERROR, errno=1023"));
    }
    // The navigation-base operation is ended by the failure.
    EXPECT_NE(pv_state_get_current_operation(), PV_OPERATION_NAV_BASE);
}

TEST_F(PvIrq, AResetReappliesTheModeExceptDuringTheResetPinTest) {
    run(PV_OPERATION_NONE);
    // Restarts the counts after run(), so the one set_mode expected below belongs to the reset.
    chip_script::install();
    EXPECT_EQ(irq(kReset), PV_SUCCESS);
    EXPECT_EQ(calls("set_mode"), 1u);
    EXPECT_EQ(chip_script::last_mode(), pv_state_get_current_mode());

    pv_state_reset();
    run(40);
    chip_script::install();
    EXPECT_EQ(irq(kReset), PV_SUCCESS);
    // Only the mode of the operation that follows the ended test: the common
    // reset would have re-applied the test's mode first.
    EXPECT_EQ(calls("set_mode"), 1u) << "no common reset in operation 40";
    EXPECT_EQ(chip_script::last_mode(), pv_state_get_current_mode());
    EXPECT_NE(pv_state_get_current_operation(), 40u) << "the reset ends the reset-pin test";
}

TEST_F(PvIrq, EightImpressionsEnrolAFingerThroughTheInterrupts) {
    adapter_ready();
    // The adapter's enrolment is opened before the operation starts; the image interrupts then
    // feed samples to it.
    ASSERT_EQ(pv_algo_pre_enroll(kGroup), PV_SUCCESS);
    run(PV_OPERATION_ENROLL);
    uint32_t finger = 0;
    for (uint32_t touch = 0; touch < 8; ++touch) {
        EXPECT_EQ(irq(kFd), PV_SUCCESS) << touch;
        EXPECT_EQ(irq(kImg), PV_SUCCESS) << touch;
        EXPECT_EQ(word(PV_IRQ_OPERATION), PV_OPERATION_ENROLL);
        // The first image leaves 7 and the eighth leaves 0, while the finger id is already
        // reported from the first one.
        EXPECT_EQ(word(PV_IRQ_RESULT_REMAINING), 7 - touch);
        finger = word(PV_IRQ_RESULT_FINGER);
        EXPECT_NE(finger, 0u);
        EXPECT_EQ(word(PV_IRQ_RESULT_GROUP), kGroup);
        // In the last round this arrives after the image has ended the enrolment, and must still
        // succeed.
        EXPECT_EQ(irq(kFu), PV_SUCCESS) << touch;
        EXPECT_EQ(payload_[PV_IRQ_UP_WITHOUT_IMAGE], 0) << "an image was taken in this touch";
    }
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_enroll"), 8u);
    EXPECT_NE(pv_state_get_current_operation(), PV_OPERATION_ENROLL) << "the enrolment ended at 0";
    uint32_t status = 0;
    EXPECT_EQ(pv_algo_get_finger_status(kGroup, finger, &status), PV_SUCCESS);
    // Finishing the enrolment gives ENROLLED, not STORED.
    EXPECT_EQ(status, PV_FINGER_STATUS_ENROLLED);
    EXPECT_EQ(calls("data_sample_suspend"), 8u) << "outside authentication each image suspends sampling";
}

TEST_F(PvIrq, TheCalibrationIsSavedOnceMoreThanNineteenImagesWerePreprocessed) {
    adapter_ready();
    // Far more steps than the test sends images, so the enrolment cannot end midway and take the
    // handler away.
    pv_algo_fake::script().enroll_steps = 100;
    ASSERT_EQ(pv_algo_pre_enroll(kGroup), PV_SUCCESS);
    run(PV_OPERATION_ENROLL);
    std::vector<uint16_t> frame(14784, 3000);
    while (pv_algo_get_preprocess_times() < 19) ASSERT_EQ(pv_algo_calibration(frame.data(), 14784), PV_SUCCESS);
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_save_calibration"), 0u) << "19 are not enough";
    // Takes the count past 19, so the next image interrupt triggers the save.
    ASSERT_EQ(pv_algo_calibration(frame.data(), 14784), PV_SUCCESS);
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_save_calibration"), 1u);
    EXPECT_EQ(pv_algo_get_preprocess_times(), 0u) << "the count restarts with the saved record";
    // Not while the finger base is covered.
    while (pv_algo_get_preprocess_times() < 20) ASSERT_EQ(pv_algo_calibration(frame.data(), 14784), PV_SUCCESS);
    // The count is high enough again, so this state alone holds back the save; the 1 below is
    // still the earlier one.
    g_image_fdt_state = FDT_EVENT_TOUCH;
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_save_calibration"), 1u);
}

TEST_F(PvIrq, ATouchThatIsDriftStartsABaseCycleAndGives1051) {
    adapter_ready();
    finger_down_detector_ready();
    ASSERT_EQ(pv_algo_pre_enroll(kGroup), PV_SUCCESS);
    run(PV_OPERATION_ENROLL);
    // The scripted frame is flat: each of the sensor's pixels reads 2900, only 100 below the base.
    script().pixels = g_sensor.pixel_count;
    script().value = 2900;
    // The finger-down itself is accepted; the drift is recognised when the image arrives.
    EXPECT_EQ(irq(kFd), PV_SUCCESS);
    EXPECT_EQ(irq(kImg), PV_ERROR_INVALID_FINGER_PRESS);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_enroll"), 0u) << "the drift is no sample";
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_NAV_BASE) << "a new base cycle";
    EXPECT_TRUE(logged("[PV_TA][E][pv_irq][irq_enroll] exit. err=PV_ERROR_INVALID_FINGER_PRESS, errno=1051"));
    // A real touch after finger-down is a sample.
    pv_state_reset();
    // The base cycle replaced the enrol operation, so it is started again. The adapter's enrolment
    // is still open and needs no second pv_algo_pre_enroll().
    run(PV_OPERATION_ENROLL);
    script().value = 2400;
    EXPECT_EQ(irq(kFd), PV_SUCCESS);
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_enroll"), 1u);
}

TEST_F(PvIrq, ACrcErrorCostsOnlyThatTouchAndAResetKeepsTheAuthentication) {
    adapter_ready();
    ASSERT_EQ(pv_algo_pre_enroll(kGroup), PV_SUCCESS);
    run(PV_OPERATION_ENROLL);
    EXPECT_EQ(irq(kFd), PV_SUCCESS);
    script().failing = "post_get_image";
    // Replaces the default 1023, so the test sees that the chip's own error code reaches the
    // caller.
    script().failure = PV_ERROR_SPI_RAW_DATA_CRC_FAILED;
    EXPECT_EQ(irq(kImg), PV_ERROR_SPI_RAW_DATA_CRC_FAILED);
    EXPECT_EQ(word(PV_IRQ_STEP), 0u);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_enroll"), 0u);
    // Succeeds although the failure is still scripted, because a finger-up never fetches an image.
    EXPECT_EQ(irq(kFu), PV_SUCCESS);
    script().failing.clear();
    EXPECT_EQ(irq(kFd), PV_SUCCESS);
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_enroll"), 1u) << "the next touch counts";
    // 7 is what a first sample leaves, so the failed touch used up nothing.
    EXPECT_EQ(word(PV_IRQ_RESULT_REMAINING), 7u);

    // A chip reset during authentication re-applies the mode; the
    // authentication goes on.
    pv_state_reset();
    run(PV_OPERATION_AUTHENTICATE_IMAGE);
    chip_script::install();
    EXPECT_EQ(irq(kReset), PV_SUCCESS);
    EXPECT_EQ(calls("set_mode"), 1u);
    EXPECT_EQ(chip_script::last_mode(), pv_state_get_mode(PV_OPERATION_AUTHENTICATE_IMAGE));
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_AUTHENTICATE_IMAGE);
}

TEST_F(PvIrq, AFingerUpWithoutImageIsReportedDuringEnrolment) {
    adapter_ready();
    ASSERT_EQ(pv_algo_pre_enroll(kGroup), PV_SUCCESS);
    run(PV_OPERATION_ENROLL);
    EXPECT_EQ(irq(kFd), PV_SUCCESS);
    EXPECT_EQ(irq(kFu), PV_SUCCESS);
    // The flag is a single byte, so it is read directly and not through word().
    EXPECT_EQ(payload_[PV_IRQ_UP_WITHOUT_IMAGE], 1);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_enroll"), 0u);
}

TEST_F(PvIrq, AMatchOutsideTheTokenOperationsGivesNoToken) {
    adapter_ready();
    ASSERT_EQ(pv_algo_pre_enroll(kGroup), PV_SUCCESS);
    run(PV_OPERATION_ENROLL);
    // Image interrupts alone complete the enrolment; the finger-down and finger-up around them are
    // not required.
    for (uint32_t touch = 0; touch < 8; ++touch) irq(kImg);
    const uint32_t finger = word(PV_IRQ_RESULT_FINGER);
    // Moves the finger from ENROLLED to STORED directly, without running a save.
    ASSERT_EQ(pv_algo_set_finger_status(kGroup, finger, PV_FINGER_STATUS_STORED), PV_SUCCESS);
    pv_algo_fake::script().auth_finger = finger;
    g_operation_id = 0x1122334455667788ull;

    // Sleep mode (3) has no handler: the touch is only logged.
    pv_state_reset();
    run(PV_OPERATION_AUTHENTICATE_SLEEP);
    // Wipes the enrolment's results, so the zero token checked below was not written by this
    // interrupt.
    payload_.assign(PV_IRQ_PAYLOAD_SIZE, 0);
    EXPECT_EQ(irq(kImg), PV_SUCCESS);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_authenticate"), 0u);
    EXPECT_EQ(std::vector<uint8_t>(payload_.begin() + PV_IRQ_AUTH_TOKEN, payload_.begin() + PV_IRQ_AUTH_TOKEN + 69),
              std::vector<uint8_t>(69, 0));
    EXPECT_TRUE(logged("when operation=OPERATION_AUTHENTICATE_SLEEP, operation=3"));

    // FIDO: the match builds the user-verification token, which cannot be
    // wrapped in this build: 1010 and nothing delivered.
    pv_state_reset();
    run(PV_OPERATION_AUTHENTICATE_FIDO);
    payload_.assign(PV_IRQ_PAYLOAD_SIZE, 0);
    EXPECT_EQ(irq(kImg), PV_ERROR_GENERIC);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_authenticate"), 1u);
    // The match is recorded even though the command fails: the error comes from the token step
    // after it.
    EXPECT_EQ(g_authenticate_last_result, 1u);
    EXPECT_EQ(word(PV_IRQ_FIDO_LENGTH), 0u);
    EXPECT_EQ(std::vector<uint8_t>(payload_.begin() + PV_IRQ_AUTH_TOKEN, payload_.begin() + PV_IRQ_AUTH_TOKEN + 69),
              std::vector<uint8_t>(69, 0));
}

TEST_F(PvIrq, AFailedMatchWithoutRetriesReportsTheAdaptersError) {
    adapter_ready();
    // Class 1 rules out retries, so the first mismatch is final and sampling is suspended, not
    // resumed.
    ASSERT_EQ(pv_algo_set_safe_class(1), PV_SUCCESS);
    run(PV_OPERATION_AUTHENTICATE_IMAGE);
    EXPECT_EQ(irq(kFd), PV_SUCCESS);
    EXPECT_EQ(irq(kImg), PV_ERROR_NOT_MATCH);
    EXPECT_EQ(g_authenticate_last_result, 0u);
    EXPECT_EQ(calls("data_sample_suspend"), 1u);
    EXPECT_EQ(calls("data_sample_resume"), 0u);
    EXPECT_EQ(pv_state_get_current_operation(), PV_OPERATION_AUTHENTICATE_IMAGE) << "still authenticating";
    EXPECT_EQ(irq(kFu), PV_SUCCESS);
    // An image did arrive in this touch, so the flag cannot be read as "no image interrupt came".
    EXPECT_EQ(payload_[PV_IRQ_UP_WITHOUT_IMAGE], 1) << "a match failed in this touch";
}

TEST_F(PvIrq, WithAStrictSafeClassAStillPressedFingerRetriesAsConfigured) {
    adapter_ready();
    // Retries depend on this class, which is what the adapter starts with; the last part of the
    // test lowers it to 1.
    ASSERT_EQ(pv_algo_get_safe_class(), 2u);
    finger_down_detector_ready();
    script().pixels = g_sensor.pixel_count;
    script().value = 2400;  // a finger covers the sensor

    struct Case { uint32_t op; uint32_t retries; std::vector<uint32_t> results; };
    // An allowance of n gives n times 1063 (retry) and then 1006 (no match): 2 gives 1063, 1063,
    // 1006, and 0 gives 1006 at once.
    for (const Case& c : {Case{PV_OPERATION_AUTHENTICATE_IMAGE, 1, {1063, 1006}},
                          Case{PV_OPERATION_AUTHENTICATE_IMAGE, 0, {1006}},
                          Case{PV_OPERATION_AUTHENTICATE_IMAGE, 2, {1063, 1063, 1006}},
                          Case{PV_OPERATION_AUTHENTICATE_FF, 1, {1063, 1006}}}) {
        SCOPED_TRACE(c.op * 10 + c.retries);
        pv_state_reset();
        // The other operation's allowance is forced to 0, so a retry can only come from the
        // setting that belongs to this operation.
        g_config.auth_retries = c.op == PV_OPERATION_AUTHENTICATE_IMAGE ? c.retries : 0;
        g_config.ff_auth_retries = c.op == PV_OPERATION_AUTHENTICATE_FF ? c.retries : 0;
        run(c.op);
        EXPECT_EQ(irq(kFd), PV_SUCCESS);
        for (uint32_t i = 0; i < c.results.size(); ++i) {
            // Gives each image its own counts. It also drops the scripted frame, which is why the
            // pixels and value are set again.
            chip_script::install();
            script().pixels = g_sensor.pixel_count;
            script().value = 2400;
            const bool retry = c.results[i] == PV_ERROR_MATCH_FAIL_AND_RETRY;
            EXPECT_EQ(irq(kImg), c.results[i]) << i;
            // A retry keeps the sensor sampling in its mode.
            EXPECT_EQ(calls("data_sample_resume"), retry ? 1u : 0u) << i;
            EXPECT_EQ(calls("data_sample_suspend"), retry ? 0u : 1u) << i;
            EXPECT_EQ(calls("switch_mode"), retry ? 0u : 1u) << i;
        }
    }
    // A lifted finger is no retry, whatever the allowance.
    pv_state_reset();
    g_config.auth_retries = 1;
    run(PV_OPERATION_AUTHENTICATE_IMAGE);
    irq(kFd);
    // Back at the base value after the finger-down: the detector sees no finger, so the unused
    // allowance of 1 does not help.
    script().value = 3000;
    EXPECT_EQ(irq(kImg), PV_ERROR_NOT_MATCH);
    // Safe class 1 allows no retry.
    ASSERT_EQ(pv_algo_set_safe_class(1), PV_SUCCESS);
    irq(kFd);
    // The finger covers the sensor again and the allowance is still 1, leaving the safe class as
    // the only reason for no retry.
    script().value = 2400;
    EXPECT_EQ(irq(kImg), PV_ERROR_NOT_MATCH);
}

}  // namespace
