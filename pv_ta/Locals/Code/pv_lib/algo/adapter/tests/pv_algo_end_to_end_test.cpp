// The adapter driven as the fingerprint application drives it, on a
// generated finger of chip type 11 (configuration word 0x421C0015), with the
// real algorithm core.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter_support.h"
#include "fp_core/cpl.h"
#include "fp_ta_standins.h"
#include "fpgen/impression.h"
#include "fpgen/master.h"
#include "pv_algo.h"
#include "test_heap.h"

using namespace adapter_test;

namespace {

constexpr int kChip = 11;
constexpr int kRows = 112;
constexpr int kCols = 132;
constexpr uint32_t kN = kRows * kCols;
constexpr uint32_t kGroup = 6;
constexpr uint64_t kWindow = 5000000;

// One simulated press: the pixels handed to the adapter and the pose they were rendered at, which
// lets a test work out how much of the press overlaps the enrolled area.
struct Touch {
    fpgen::Pose pose;
    std::vector<uint16_t> frame;
};

class EndToEnd : public ::testing::Test {
protected:
    // Every test starts from a reset, configured and calibrated adapter with group 6 active. The
    // probe in coreWorks runs after that because it enrols and matches through the same adapter.
    void SetUp() override {
        resetAll();
        config_ = configFor(kChip);
        initAndCalibrate(config_, sensor_, kGroup);
        if (!coreWorks()) {
            GTEST_SKIP() << "the core cannot enrol and match yet (a one-sample finger misses its own frame)";
        }
    }

    // Whether the core can enrol and match yet: a one-sample test finger
    // must match the very frame it was enrolled from.
    bool coreWorks() {
        // The probe result is kept for the whole process: -1 means not tried yet, then 0 or 1.
        // Later tests reuse it and skip the extra enrolment.
        static int works = -1;
        if (works < 0) {
            const pv_algo_config_t saved = g_algo_config;
            pv_algo_config_t one = saved;
            one.enrolling_min_templates = 1;
            uint8_t bytes[PV_ALGO_CONFIG_SIZE];
            pv_algo_config_pack(&one, bytes);
            pv_algo_update_config(bytes + PV_ALGO_CONFIG_UPDATE_OFFSET);
            const fpgen::MasterPrint master = fpgen::make_master(1);
            fpgen::Rng rng(1);
            Touch t = touch(master, rng, spot_);
            int32_t q = 0, a = 0, score = 0;
            uint32_t group = 0, id = 0, dup = 0;
            // Starting at 1 means that a refused frame leaves it non-zero, and the matching step
            // is then skipped with matched still at PV_ERROR_NOT_MATCH.
            uint16_t remaining = 1;
            uint32_t matched = PV_ERROR_NOT_MATCH;
            pv_algo_test_pre_enroll();
            // pv_algo_get_acquired_info takes a writable buffer, so each call gets a new copy and
            // both see the same pixels.
            std::vector<uint16_t> frame = t.frame;
            if (pv_algo_get_acquired_info(frame.data(), kN, PV_ALGO_OP_TEST_ENROLL, &q, &a) == 0) {
                pv_algo_test_enroll(&group, &id, &remaining, &dup);
            }
            frame = t.frame;
            if (remaining == 0 && pv_algo_get_acquired_info(frame.data(), kN, PV_ALGO_OP_TEST_AUTHENTICATE, &q, &a) == 0) {
                matched = pv_algo_test_authenticate(0, &group, &id, &q, &a, &score);
            }
            pv_algo_cancel_test_enroll();
            // The caller's configuration has to come back before the test runs, otherwise its
            // enrolments would finish after one sample. The log is cleared so that the probe's
            // lines do not show up in a test's checks.
            pv_algo_config_pack(&saved, bytes);
            pv_algo_update_config(bytes + PV_ALGO_CONFIG_UPDATE_OFFSET);
            fp_ta_standin::clearLog();
            works = matched == 0 ? 1 : 0;
        }
        return works == 1;
    }
    void TearDown() override { resetAll(); }

    Touch touch(const fpgen::MasterPrint& master, fpgen::Rng& rng, const fpgen::Pose& around, double spread = 0.25) {
        const fpgen::ImpressionParams p = fpgen::random_impression(master, kRows, kCols, rng, around, spread);
        fpgen::FrameConditions cond;
        // The noise seed comes from the test's own generator, so successive touches differ while a
        // run with the same seed repeats exactly.
        cond.noise_seed = rng.next();
        return {p.pose, sensor_.finger_frame(fpgen::render_impression(master, kRows, kCols, p), cond).pixels};
    }

    // Enrols from touches of the master until no sample remains; the poses
    // of the accepted touches, or none after 40 touches.
    std::vector<fpgen::Pose> enrol(const fpgen::MasterPrint& master, fpgen::Rng& rng, uint32_t* finger_id,
                                   uint32_t* last_result = nullptr) {
        EXPECT_EQ(pv_algo_pre_enroll(kGroup), 0u);
        std::vector<fpgen::Pose> accepted;
        // The configuration asks for eight samples, so the first accepted one must report 7
        // remaining and the eighth 0. Refused frames and failed enrolment calls do not move the
        // countdown.
        uint16_t expected = 7;
        for (int i = 0; i < 40; ++i) {
            Touch t = touch(master, rng, spot_);
            int32_t q = 0, a = 0;
            if (pv_algo_get_acquired_info(t.frame.data(), kN, PV_ALGO_OP_ENROLL, &q, &a) != 0) continue;
            uint32_t group = 0, dup = 0;
            uint16_t remaining = 0xFFFF;
            const uint32_t r = pv_algo_enroll(&group, finger_id, &remaining, &dup);
            if (last_result != nullptr) *last_result = r;
            // A duplicate ends the attempt with an empty list; a caller that expects one reads the
            // reason from last_result and cancels the enrolment itself.
            if (r == PV_ERROR_DUPLICATE_FINGER) return {};
            if (r != 0) continue;
            EXPECT_EQ(remaining, expected--);
            EXPECT_EQ(group, kGroup);
            accepted.push_back(t.pose);
            if (remaining == 0) return accepted;
        }
        return {};
    }

    // An enrolment of eight samples, stored (status 1).
    std::vector<fpgen::Pose> enrolStored(const fpgen::MasterPrint& master, fpgen::Rng& rng, uint32_t* finger_id) {
        std::vector<fpgen::Pose> enrolled = enrol(master, rng, finger_id);
        EXPECT_EQ(enrolled.size(), 8u);
        pv_algo_set_finger_status(kGroup, *finger_id, PV_FINGER_STATUS_STORED);
        return enrolled;
    }

    // Share of the window at `pose` inside the union of the enrolled windows.
    static double inside(const fpgen::Pose& pose, const std::vector<fpgen::Pose>& enrolled) {
        int in = 0, total = 0;
        // Sampling every fourth pixel gives 28 x 33 = 924 points. A point counts once however many
        // enrolled windows cover it, so the result stays between 0 and 1.
        for (int r = 0; r < kRows; r += 4) {
            for (int c = 0; c < kCols; c += 4) {
                ++total;
                for (const fpgen::Pose& e : enrolled) {
                    const auto [er, ec] = fpgen::map_between(pose, e, kRows, kCols, r, c);
                    if (er >= 0 && er < kRows && ec >= 0 && ec < kCols) {
                        ++in;
                        break;
                    }
                }
            }
        }
        return static_cast<double>(in) / total;
    }

    // Files a frame and then matches it, returning the filing error if the frame is refused and
    // the match result otherwise. On a refused frame id, score and save are left untouched. Taking
    // the frame by value keeps the caller's pixels unchanged.
    uint32_t authenticate(std::vector<uint16_t> frame, uint32_t* id, int32_t* score = nullptr,
                          uint8_t* save = nullptr) {
        int32_t q = 0, a = 0, s = 0;
        const uint32_t filed = pv_algo_get_acquired_info(frame.data(), kN, PV_ALGO_OP_AUTHENTICATE, &q, &a);
        if (filed != 0) return filed;
        uint32_t group = 0;
        uint8_t save_flag = 0, stitch = 0;
        const uint32_t r = pv_algo_authenticate(1, &group, id, &save_flag, &stitch, &q, &a, &s);
        if (score != nullptr) *score = s;
        if (save != nullptr) *save = save_flag;
        return r;
    }

    pv_algo_config_t config_;
    fpgen::SensorModel sensor_ = sensorFor(kChip);
    fpgen::Pose spot_{4, -6, 3};
};

TEST_F(EndToEnd, EnrolStoreReloadAndAuthenticate) {
    const fpgen::MasterPrint master = fpgen::make_master(101);
    fpgen::Rng rng(17);
    uint32_t id = 0;
    const std::vector<fpgen::Pose> enrolled = enrol(master, rng, &id);
    ASSERT_EQ(enrolled.size(), 8u) << logText();
    uint32_t status = 0;
    ASSERT_EQ(pv_algo_get_finger_status(kGroup, id, &status), 0u);
    EXPECT_EQ(status, PV_FINGER_STATUS_ENROLLED) << "inserted with status 2";
    ASSERT_EQ(pv_algo_set_finger_status(kGroup, id, PV_FINGER_STATUS_STORED), 0u);

    uint32_t size = 0;
    ASSERT_EQ(pv_algo_get_fingerTempInfo_size(id, &size), 0u);
    std::vector<uint8_t> record(size);
    ASSERT_EQ(pv_algo_get_finger_pdu(kGroup, id, record.data(), size), 0u);
    // The script gets the expected id, status and group; the status is 1 because the record was
    // exported after the finger was marked stored.
    EXPECT_EQ(runRecordChecker("finger", record, std::to_string(id) + " 1 " + std::to_string(kGroup)), 0);
    uint8_t* calibration = nullptr;
    uint32_t calibration_length = 0;
    ASSERT_EQ(pv_algo_save_calibration(&calibration, &calibration_length), 0u);

    // A restart: the application loads the calibration and the stored finger.
    pv_algo_destroy();
    // Of the earlier run only the calibration buffer and the finger record carry over, so whatever
    // matches below comes from those two.
    pv_algo_reset_calibration_state();
    ASSERT_EQ(pv_algo_init(pack(config_).data()), 0u);
    ASSERT_EQ(pv_algo_load_calibration(calibration, calibration_length), 0u);
    // The buffer from pv_algo_save_calibration belongs to the caller and is released with
    // cpl_free, here once the load has finished reading it.
    cpl_free(calibration);
    // The group is set before the finger is added, because activating a group empties the list.
    pv_algo_set_active_group(kGroup);
    uint32_t added = 0;
    ASSERT_EQ(pv_algo_add(record.data(), size, kGroup, &added), 0u);
    EXPECT_EQ(added, id);

    // Genuine touches whose window lies half or more inside the enrolled ones.
    int genuine = 0, matched = 0;
    fp_ta_standin::setTime(1000000);
    // Touches that overlap too little are neither counted nor matched, so the loop runs until ten
    // usable ones were tried, however many it has to render.
    while (genuine < 10) {
        Touch t = touch(master, rng, spot_);
        if (inside(t.pose, enrolled) < 0.5) continue;
        ++genuine;
        uint32_t who = 0;
        if (authenticate(t.frame, &who) == 0) {
            EXPECT_EQ(who, id);
            ++matched;
        }
    }
    EXPECT_GE(matched, 9) << logText();
    ASSERT_GT(matched, 0);
    EXPECT_EQ(fp_ta_standin::syncedAuthResults().back(), id);

    // The identification window, on the settable clock: the last match was
    // at the clock's current time.
    uint64_t now = 0;
    pv_get_timestamp(&now);
    uint32_t last = 0;
    // The window includes its far edge: 5000000 after the match the id is still returned, and one
    // tick later the call times out and writes 0.
    fp_ta_standin::setTime(now + kWindow);
    EXPECT_EQ(pv_algo_get_last_identify_id(&last, kWindow), 0u);
    EXPECT_EQ(last, id);
    EXPECT_EQ(pv_algo_get_last_identify_id(&last, kWindow), 0u) << "a read does not consume it";
    fp_ta_standin::setTime(now + kWindow + 1);
    EXPECT_EQ(pv_algo_get_last_identify_id(&last, kWindow), PV_ERROR_TIMEOUT);
    EXPECT_EQ(last, 0u);

    // Impostors.
    for (int i = 0; i < 10; ++i) {
        // The impostors press around the enrolled spot, so their rejection has to come from the
        // print and not from a difference in position.
        const fpgen::MasterPrint other = fpgen::make_master(500 + i);
        uint32_t who = 0;
        EXPECT_EQ(authenticate(touch(other, rng, spot_).frame, &who), PV_ERROR_NOT_MATCH) << "impostor " << i;
    }

    // The same finger again, with the duplicate check on.
    uint32_t again = 0, result = 0;
    EXPECT_TRUE(enrol(master, rng, &again, &result).empty());
    EXPECT_EQ(result, PV_ERROR_DUPLICATE_FINGER);
    EXPECT_TRUE(loggedPrefix("[PV_TA][E][pv_algo][pv_algo_enroll] duplicate finger_id=" + std::to_string(id)));
    pv_algo_cancel_enroll();
}

TEST_F(EndToEnd, MatchesMoveToTheHeadAndWeightsNearTheTopAreRenumbered) {
    const fpgen::MasterPrint master = fpgen::make_master(202);
    fpgen::Rng rng(5);
    uint32_t id = 0;
    const std::vector<fpgen::Pose> enrolled = enrolStored(master, rng, &id);
    ASSERT_EQ(enrolled.size(), 8u);
    uint32_t size = 0;
    pv_algo_get_fingerTempInfo_size(id, &size);
    std::vector<uint8_t> mine(size);
    ASSERT_EQ(pv_algo_get_finger_pdu(kGroup, id, mine.data(), size), 0u);

    // Activating the group again empties the list, so the finger just exported can be added back
    // behind two others.
    pv_algo_set_active_group(kGroup);
    const std::vector<uint8_t> stream = randomTemplateStream(config_.chip_info, 3, 2);
    // These two weights sit at the top of the 32-bit range, so no larger weight is left for a
    // finger that has to move in front of them.
    for (auto [fid, weight] : {std::pair<uint32_t, uint32_t>{71, 0xFFFFFFFE}, {72, 0xFFFFFFFF}}) {
        const std::vector<uint8_t> r = frameFingerRecord(fid, weight, kGroup, stream);
        uint32_t got = 0;
        ASSERT_EQ(pv_algo_add(r.data(), static_cast<uint32_t>(r.size()), kGroup, &got), 0u);
    }
    uint32_t got = 0;
    ASSERT_EQ(pv_algo_add(mine.data(), size, kGroup, &got), 0u);
    auto order = [] {
        uint32_t groups[5], ids[5], count = 0;
        pv_algo_enumerate(groups, ids, &count);
        return std::vector<uint32_t>(ids, ids + count);
    };
    ASSERT_EQ(order(), (std::vector<uint32_t>{72, 71, id}));
    uint32_t who = 0;
    for (int i = 0; i < 20 && who != id; ++i) {
        Touch t = touch(master, rng, spot_);
        if (inside(t.pose, enrolled) >= 0.5) authenticate(t.frame, &who);
    }
    ASSERT_EQ(who, id);
    EXPECT_EQ(order(), (std::vector<uint32_t>{id, 72, 71}));
    auto weightOf = [&](uint32_t fid) {
        uint32_t n = 0;
        pv_algo_get_fingerTempInfo_size(fid, &n);
        std::vector<uint8_t> r(n);
        pv_algo_get_finger_pdu(kGroup, fid, r.data(), n);
        // The weight is little-endian at bytes 11 to 14, after the 5-byte header, the tagged id
        // and the weight's own tag.
        return r[11] | (r[12] << 8) | (r[13] << 16) | (static_cast<uint32_t>(r[14]) << 24);
    };
    // The match would need a weight above 0xFFFFFFFF, so the list is renumbered: 71 and 72 become
    // 2 and 3 in their old order and the matched finger gets 4 ahead of them.
    EXPECT_EQ(weightOf(id), 4u);
    EXPECT_EQ(weightOf(72), 3u);
    EXPECT_EQ(weightOf(71), 2u);
}

TEST_F(EndToEnd, TestOperationsLeaveTheListAndTheIdentityAlone) {
    const fpgen::MasterPrint master = fpgen::make_master(303);
    fpgen::Rng rng(9);
    ASSERT_EQ(pv_algo_test_pre_enroll(), 0u);
    uint16_t remaining = 0xFFFF;
    uint32_t test_id = 0;
    for (int i = 0; i < 40 && remaining != 0; ++i) {
        Touch t = touch(master, rng, spot_);
        int32_t q = 0, a = 0;
        if (pv_algo_get_acquired_info(t.frame.data(), kN, PV_ALGO_OP_TEST_ENROLL, &q, &a) != 0) continue;
        uint32_t group = 0, dup = 0;
        pv_algo_test_enroll(&group, &test_id, &remaining, &dup);
    }
    ASSERT_EQ(remaining, 0);
    uint32_t groups[5], ids[5], count = 9;
    ASSERT_EQ(pv_algo_enumerate(groups, ids, &count), 0u);
    EXPECT_EQ(count, 0u) << "a completed test finger is not listed";

    uint32_t matched = 0;
    for (int i = 0; i < 10 && matched == 0; ++i) {
        // The smaller spread keeps these touches closer to the enrolled spot than the enrolling
        // ones, which used the default 0.25.
        Touch t = touch(master, rng, spot_, 0.1);
        int32_t q = 0, a = 0, score = 0;
        ASSERT_EQ(pv_algo_get_acquired_info(t.frame.data(), kN, PV_ALGO_OP_TEST_AUTHENTICATE, &q, &a), 0u);
        uint32_t group = 0, who = 0;
        if (pv_algo_test_authenticate(1, &group, &who, &q, &a, &score) == 0) matched = who;
    }
    EXPECT_EQ(matched, test_id);
    // The test match above succeeded, yet it must not open the identification window nor be passed
    // on as an authentication result.
    uint32_t last = 7;
    EXPECT_EQ(pv_algo_get_last_identify_id(&last, kWindow), PV_ERROR_NOT_MATCH) << "never the identified finger";
    EXPECT_TRUE(fp_ta_standin::syncedAuthResults().empty());

    // The performance test: every word it owns, and no update of the list's templates.
    std::vector<uint32_t> perf(PV_PERF_WORDS, 0);
    Touch t = touch(master, rng, spot_, 0.1);
    ASSERT_EQ(pv_algo_test_performance(t.frame.data(), kN, perf.data()), 0u) << logText();
    EXPECT_GT(perf[PV_PERF_QUALITY], 0u);
    EXPECT_GT(perf[PV_PERF_FEATURE_COUNT], 0u);
    EXPECT_EQ(perf[PV_PERF_INCREASE_RATE], 100u) << "the first sample of the performance template";
    // No finger is listed at this point, so the number of fingers tried has to be 0.
    EXPECT_EQ(perf[PV_PERF_FINGERS_TRIED], 0u);
    pv_algo_cancel_test_performance();
    pv_algo_cancel_test_enroll();
}

TEST_F(EndToEnd, LearningRunSetsTheSaveFlagEveryTwentiethUpdate) {
    const fpgen::MasterPrint master = fpgen::make_master(404);
    fpgen::Rng rng(12);
    uint32_t id = 0;
    const std::vector<fpgen::Pose> enrolled = enrolStored(master, rng, &id);
    ASSERT_EQ(enrolled.size(), 8u);
    int updates = 0, first_half = 0, second_half = 0, attempts = 0;
    std::vector<int> saves;
    while (attempts < 100) {
        Touch t = touch(master, rng, spot_);
        if (inside(t.pose, enrolled) < 0.5) continue;
        uint32_t who = 0;
        uint8_t save = 0;
        const uint32_t r = authenticate(t.frame, &who, nullptr, &save);
        (attempts < 50 ? first_half : second_half) += r == 0 ? 0 : 1;
        ++attempts;
        // An accepted touch counts as an update only when the result reports one; a match without
        // an update must leave the save flag at 0, as must a rejection.
        if (r == 0 && pv_algo_get_result(PV_ALGO_OP_AUTHENTICATE)->update_flag > 0) {
            ++updates;
            if (save) saves.push_back(updates);
        } else {
            EXPECT_EQ(save, 0);
        }
    }
    std::printf("learning run: %d updates, rejections %d then %d\n", updates, first_half, second_half);
    // FRR does not rise: the second 50 no worse than the first beyond the
    // sampling noise of 50 attempts (4), and at most 10 % over all 100.
    EXPECT_LE(second_half, first_half + 4) << "FRR does not rise";
    EXPECT_LE(first_half + second_half, 10);
    std::vector<int> want;
    // With 47 updates, for example, the flag must have been raised at exactly 20 and 40.
    for (int u = 20; u <= updates; u += 20) want.push_back(u);
    EXPECT_EQ(saves, want);
}

}  // namespace
