// Finger slots and enrolment requests in the whole phone: a secure-world
// harness task runs the slot layer over the real stored objects (file
// cipher, trusted file system, gate, the normal world's files), the real
// keymaster's per-boot key and the crypto engine's random numbers, with the
// adapter's stand-in holding the fingers. Tokens are made by Python's hmac
// under the key the task fetched itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "km_client.h"
#include "phone_fixture.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_tee_storage.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"
#include "pv_user/pv_user.h"
#include "zqtsfs/tsfs.h"

namespace {

using namespace teesim::testsupport;

// Drives the finger-slot, token, save, remove and enumerate calls inside the phone's secure client
// and checks their results, the stored files and the globals they leave. A test calls init_app,
// activates a group where slots are needed, makes a finger in the adapter with enrolled_finger and
// then stores it with save. Results are mostly copied to locals inside as_secure_client and
// compared after it returns. init_app resets the globals and the adapter but deletes no stored
// object, so a test that repeats its setup has to remove its own files.
constexpr uint32_t kGroup = 1;
constexpr uint32_t kChipInfo = 0x421C0015;  // 112 x 132

uint32_t g_mode_changes = 0;
// Stands in for the chip's mode switch and succeeds for each mode, so no operation here depends on
// a sensor. init_app makes it the only entry it fills in the cleared operation table.
uint32_t set_mode_ok(uint32_t) {
    ++g_mode_changes;
    return PV_SUCCESS;
}

// Builds the packed byte form that pv_algo_init takes. Only the per-user finger limit varies
// between tests; fields not set here stay zero through the braces.
std::vector<uint8_t> algo_config(uint32_t fingers_per_user) {
    pv_algo_config_t c{};
    c.chip_info = kChipInfo;
    c.chip_series = 1;
    c.max_fingers = 32;
    c.max_fingers_per_user = fingers_per_user;
    c.enrolling_min_templates = 1;
    c.valid_image_quality_threshold = 25;
    c.valid_image_area_threshold = 65;
    std::vector<uint8_t> bytes(PV_ALGO_CONFIG_SIZE);
    pv_algo_config_pack(&c, bytes.data());
    return bytes;
}

// The application as INIT_FINISHED leaves it: five slots, the token check
// on, an adapter that holds `adapter_fingers` fingers.
void init_app(uint32_t adapter_fingers = 5) {
    pv_config_init();
    g_spi_function = pv_spi_function_t{};
    g_spi_function.set_mode = set_mode_ok;
    pv_state_reset();
    pv_algo_fake::reset();
    // One step completes an enrolment, because enrolled_finger calls pv_algo_enroll once and
    // expects nothing to remain.
    pv_algo_fake::script().enroll_steps = 1;
    ASSERT_EQ(pv_algo_init(algo_config(adapter_fingers).data()), PV_SUCCESS);
    // One 16-bit sample for each pixel of the configured chip: 112 x 132 = 14784.
    std::vector<uint16_t> base(14784, 3000);
    ASSERT_EQ(pv_algo_calibration(base.data(), 14784), PV_SUCCESS);
    ASSERT_EQ(pv_ta_init_finger_index_hash_table(), PV_SUCCESS);
    // These globals outlive a test case, so they are cleared to keep a group, challenge or id from
    // an earlier run out of the next one.
    g_set_active_group_flag = 0;
    g_challenge = 0;
    g_user_id = 0;
    g_authenticator_id = 0;
}

// One finger enrolled in the adapter (status 2), not stored.
uint32_t enrolled_finger(uint32_t group) {
    uint32_t id = 0, g = 0, dup = 0;
    // Starts at 1 so that an output left unwritten cannot pass the check for 0 below.
    uint16_t remaining = 1;
    // A flat 2000 frame, different from the 3000 used for calibration and of the same 14784
    // samples.
    std::vector<uint16_t> frame(14784, 2000);
    int32_t q = 0, a = 0;
    // The order matters: the enrolment is opened for the group, an image is acquired for it, and
    // only then is the enrol step run on that image.
    EXPECT_EQ(pv_algo_pre_enroll(group), PV_SUCCESS);
    EXPECT_EQ(pv_algo_get_acquired_info(frame.data(), 14784, PV_ALGO_OP_ENROLL, &q, &a), PV_SUCCESS);
    EXPECT_EQ(pv_algo_enroll(&g, &id, &remaining, &dup), PV_SUCCESS);
    EXPECT_EQ(remaining, 0);
    return id;
}

// Writes the lowest byte first: 0xDEAD becomes AD DE 00 00 from offset at. The caller must leave
// four bytes of room.
void put32(std::vector<uint8_t>& p, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reverses put32 by starting at the highest byte, so each shift makes room for the next lower one:
// AD DE 00 00 reads as 0xDEAD.
uint32_t get32(const std::vector<uint8_t>& p, uint32_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[at + i];
    return v;
}
// The low word is at the given offset and the high word four bytes later. The cast comes before
// the shift because shifting a 32-bit value by 32 is undefined.
uint64_t get64(const std::vector<uint8_t>& p, uint32_t at) {
    return static_cast<uint64_t>(get32(p, at + 4)) << 32 | get32(p, at);
}

// A zeroed request with its group and finger set. The default finger 0 is not neutral for
// pv_ta_remove, where it selects every finger.
std::vector<uint8_t> payload(uint32_t group, uint32_t finger = 0) {
    std::vector<uint8_t> p(256, 0);
    put32(p, PV_TA_FIELD_GROUP_ID, group);
    put32(p, PV_TA_FIELD_FINGER_ID, finger);
    return p;
}

// Uses a fresh request each time and hands back only the result code; whatever the call writes
// into the payload is dropped.
uint32_t save(uint32_t group, uint32_t finger) {
    std::vector<uint8_t> p = payload(group, finger);
    return pv_ta_save(p.data());
}

// The object's file as stored (sealed), read and written below the seal.
Bytes raw(const char* name) {
    Bytes out;
    pv_so_handle_t h = 0;
    uint32_t size = 0;
    // Nothing was opened here, so there is no handle to close. The caller sees a missing object as
    // an empty result, the same as one whose size or data could not be read.
    if (pv_tee_open_object(name, PV_TEE_OPEN_READ, &h) != PV_SUCCESS) return out;
    if (pv_tee_get_object_size(h, &size) == PV_SUCCESS) {
        out.resize(size);
        // A failed read must not return the zeros that resize put in the buffer as if they were
        // file content.
        if (pv_tee_read_object_data(h, out.data(), size) != PV_SUCCESS) out.clear();
    }
    pv_tee_close_object(h);
    return out;
}

// Puts the bytes in place without sealing them again, so a changed bit stays in the file until the
// sealed layer reads it and refuses it.
void write_raw(const char* name, const Bytes& bytes) {
    pv_so_handle_t h = 0;
    ASSERT_EQ(pv_tee_open_object(name, PV_TEE_OPEN_WRITE, &h), PV_SUCCESS);
    ASSERT_EQ(pv_tee_write_object_data(h, bytes.data(), static_cast<uint32_t>(bytes.size())), PV_SUCCESS);
    pv_tee_close_object(h);
}

// Gives the file name of a slot's main or backup object: group 1, slot 2 is finger_1_2.so, with
// finger_1_2_bak.so as its backup.
std::string slot_name(uint32_t group, uint32_t slot, bool backup) {
    return "finger_" + std::to_string(group) + "_" + std::to_string(slot) + (backup ? "_bak.so" : ".so");
}

// Counts the fingers the adapter holds, not the entries of the slot table, so after a load it
// shows how many templates really arrived.
uint32_t listed_fingers() {
    uint32_t groups[16] = {}, fingers[16] = {}, count = 0;
    EXPECT_EQ(pv_algo_enumerate(groups, fingers, &count), PV_SUCCESS);
    return count;
}

// Boots a phone for each test and opens the file system from the secure client, since stored
// objects are reached through it. Teardown goes the other way: the file system is closed while the
// phone still runs, and then the base fixture stops it.
class UserPhone : public PhoneFixture {
protected:
    UserPhone() : PhoneFixture(TEE_SIM_CONFIG, "pv-user-") {}
    std::string extra_programs() const override {
        // The secure client needs each of these gates: storage and the file system for the slot
        // objects, crypto for random numbers, and the keymaster for the token key.
        return R"(    {"name": "secure_client", "caps": [{"name": "tee_fp", "gate": "sst_tee_05"},
       {"name": "TZ_vfs", "gate": "tzvfs"}, {"name": "TZ_crypto", "gate": "crypto"},
       {"name": "keymaster_client", "gate": "kms"}, )" +
               kSvcCaps + "]},\n";
    }
    void SetUp() override {
        PhoneFixture::SetUp();
        boot();
        as_secure_client([] { ASSERT_EQ(f_init_fs("tee_fp"), 0); });
    }
    void TearDown() override {
        as_secure_client([] {
            pv_algo_fake::reset();
            f_close_fs();
        });
        PhoneFixture::TearDown();
    }
};

// Each refusal of an enrolment token, in the order the checks run, with
// tokens MACed by Python under the keymaster's per-boot key. The token's
// user id is taken only from a token that passed every check.
TEST_F(UserPhone, EnrolmentTokenChecks) {
    unsigned char key[32] = {};
    uint32_t key_length = 0;
    uint64_t challenge = 0, stale = 0;
    as_secure_client([&] {
        ASSERT_EQ(get_hmac_key(key, &key_length), 0);
        init_app();
        std::vector<uint8_t> p(256, 0);
        // Two pre-enrolments in a row: the second challenge replaces the first, which leaves a
        // genuine but outdated value for the stale case.
        ASSERT_EQ(pv_ta_pre_enroll(p.data()), PV_SUCCESS);
        stale = get64(p, PV_TA_FIELD_CHALLENGE);
        ASSERT_EQ(pv_ta_pre_enroll(p.data()), PV_SUCCESS);
        challenge = get64(p, PV_TA_FIELD_CHALLENGE);
    });
    ASSERT_EQ(key_length, 32u);
    ASSERT_NE(challenge, 0u);
    // The challenge handed out in the payload must be the one kept for the later comparison, or no
    // good token could match.
    ASSERT_EQ(challenge, g_challenge);
    ASSERT_NE(stale, challenge);
    const std::string key_hex = hex(key, 32);
    // Runs the Python script and turns its hex output into bytes. A flip of -1 leaves the token
    // whole; otherwise the number is passed on as the byte to spoil. The loop needs two digits for
    // a byte, so a trailing newline is dropped: "1f0a" and a newline give 1F 0A.
    auto token = [&](uint64_t c, uint32_t type, uint32_t version, int flip = -1) {
        std::string cmd = std::string("/usr/bin/python3 ") + MAKE_TOKEN + " " + key_hex + " " + std::to_string(c) +
                          " 0x1122334455667788 0x99 " + std::to_string(type) + " " + std::to_string(version);
        if (flip >= 0) cmd += " " + std::to_string(flip);
        const std::string h = run(cmd);
        Bytes t;
        for (size_t i = 0; i + 1 < h.size(); i += 2) t.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return t;
    };
    // expected_version is what the request asks for, apart from the version inside the token;
    // post_enroll_first ends the open challenge before the token is tried.
    struct Case {
        const char* what;
        Bytes token;
        uint8_t expected_version;
        bool post_enroll_first;
        uint32_t result;
    };
    // The cases share one challenge, so their order counts. The good token passes twice, which
    // shows that success does not use the challenge up, and the post-enroll case comes last
    // because it ends it. The token with two faults shows that the version is checked before the
    // MAC.
    const Case cases[] = {
        {"wrong version", token(challenge, 1, 1), 0, false, PV_ERROR_INVALID_HAT_VERSION},
        {"wrong version and a wrong MAC", token(challenge, 1, 1, 3), 0, false, PV_ERROR_INVALID_HAT_VERSION},
        {"flipped MAC byte", token(challenge, 1, 0, 31), 0, false, PV_ERROR_UNTRUSTED_ENROLL},
        {"challenge 0", token(0, 1, 0), 0, false, PV_ERROR_INVALID_CHALLENGE},
        {"stale challenge", token(stale, 1, 0), 0, false, PV_ERROR_INVALID_CHALLENGE},
        {"fingerprint authenticator", token(challenge, 2, 0), 0, false, PV_ERROR_UNTRUSTED_ENROLL},
        {"good token", token(challenge, 1, 0), 0, false, PV_SUCCESS},
        {"good token again, same challenge", token(challenge, 1, 0), 0, false, PV_SUCCESS},
        {"after post-enroll", token(challenge, 1, 0), 0, true, PV_ERROR_INVALID_CHALLENGE},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.token.size(), PV_HAT_SIZE) << c.what;
        uint32_t result = 1;
        // Starts at 1 so that a refused case passes only if the zero was really read back from
        // g_user_id.
        uint64_t user = 1;
        uint32_t op = 0, next = 0;
        as_secure_client([&] {
            // Cleared before a refusal, so a user id found afterwards could only have come from
            // the refused token.
            if (c.result != PV_SUCCESS) g_user_id = 0;
            if (c.post_enroll_first) pv_ta_post_enroll();
            std::vector<uint8_t> p = payload(kGroup);
            p[PV_TA_FIELD_TOKEN_VERSION] = c.expected_version;
            std::memcpy(p.data() + PV_TA_FIELD_TOKEN, c.token.data(), PV_HAT_SIZE);
            result = pv_ta_enroll(p.data());
            user = g_user_id;
            op = pv_state_get_current_operation();
            next = pv_state_get_next_operation();
        });
        EXPECT_EQ(result, c.result) << c.what << "\n" << logs();
        if (c.result == PV_SUCCESS) {
            EXPECT_EQ(user, 0x1122334455667788u) << c.what;
            // Pre-enrolment refreshed the base frames: the enrolment waits
            // behind the base cycle's navigation-base operation.
            EXPECT_EQ(op, PV_OPERATION_NAV_BASE) << c.what;
            EXPECT_EQ(next, PV_OPERATION_ENROLL) << c.what;
        } else {
            EXPECT_EQ(user, 0u) << c.what << ": the user id of a refused token is not taken";
        }
    }
    // The version refusals never reached the MAC: its failure line is the
    // flipped byte's alone.
    const std::string log = logs();
    size_t count = 0;
    // Resuming at at + 1 counts each occurrence. The two cases that return
    // PV_ERROR_UNTRUSTED_ENROLL are expected to log this line; the two version and three challenge
    // refusals are not.
    for (size_t at = log.find("token authenticate failed"); at != std::string::npos;
         at = log.find("token authenticate failed", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << "flipped MAC and fingerprint authenticator only";
    EXPECT_NE(log.find("invalid hat version code detected"), std::string::npos);
}

// Five slots: a sixth finger is refused at SAVE with 1005, nothing is
// stored and the authenticator id stays; saving a stored finger again
// rewrites its main object only and keeps the id.
TEST_F(UserPhone, SlotLimitAndResave) {
    uint32_t sixth = 1, resave = 1, auth_before_save = 1;
    uint64_t id_after_five = 0, id_after_sixth = 1, id_after_resave = 1;
    bool auth_token_kept = false, mains_kept = false, backup_kept = false, main_rewritten = false;
    std::vector<uint32_t> ids;
    as_secure_client([&] {
        // The adapter accepts six fingers, one more than there are slots, so the refusal of the
        // sixth must come from the slot layer and not from the adapter.
        init_app(6);
        // The 0xEE fill makes sure that the id of 0 expected before the first save was written by
        // the call.
        std::vector<uint8_t> id_payload(256, 0xEE);
        pv_ta_get_auth_id(id_payload.data());
        auth_before_save = static_cast<uint32_t>(get64(id_payload, PV_TA_FIELD_AUTH_ID));
        std::vector<uint8_t> p = payload(kGroup);
        ASSERT_EQ(pv_ta_set_active_group(p.data()), PV_SUCCESS);
        for (int i = 0; i < 5; ++i) {
            ids.push_back(enrolled_finger(kGroup));
            ASSERT_EQ(save(kGroup, ids.back()), PV_SUCCESS) << i;
        }
        id_after_five = g_authenticator_id;
        // Sealed bytes are compared, so even a rewrite with equal content would show if sealing
        // gives new bytes.
        const Bytes token_file = raw("auth_token.so");
        std::vector<Bytes> mains;
        for (uint32_t s = 0; s < 5; ++s) mains.push_back(raw(slot_name(kGroup, s, false).c_str()));
        const uint32_t extra = enrolled_finger(kGroup);
        sixth = save(kGroup, extra);
        id_after_sixth = g_authenticator_id;
        auth_token_kept = raw("auth_token.so") == token_file;
        mains_kept = true;
        // The &= keeps an earlier mismatch, so one changed slot is enough to fail the check.
        for (uint32_t s = 0; s < 5; ++s) mains_kept &= raw(slot_name(kGroup, s, false).c_str()) == mains[s];
        // Finger 2 again, now stored (status 1).
        const Bytes backup = raw(slot_name(kGroup, 2, true).c_str());
        // Five saves into an empty table filled slots 0 to 4 in turn, so ids[2] belongs to slot 2,
        // whose files are compared below.
        resave = save(kGroup, ids[2]);
        id_after_resave = g_authenticator_id;
        backup_kept = raw(slot_name(kGroup, 2, true).c_str()) == backup;
        main_rewritten = raw(slot_name(kGroup, 2, false).c_str()) != mains[2];
    });
    EXPECT_EQ(auth_before_save, 0u);
    EXPECT_NE(id_after_five, 0u);
    EXPECT_EQ(sixth, PV_ERROR_REACH_FINGERS_UPLIMIT);
    EXPECT_EQ(id_after_sixth, id_after_five);
    EXPECT_TRUE(auth_token_kept);
    EXPECT_TRUE(mains_kept);
    EXPECT_EQ(resave, PV_SUCCESS) << logs();
    EXPECT_EQ(id_after_resave, id_after_five);
    EXPECT_TRUE(backup_kept);
    EXPECT_TRUE(main_rewritten);
}

// Loading a group: a missing main object and a main object with one bit
// flipped (refused by its seal) come from their backups; a slot whose two
// objects are both broken is skipped and logged, and the others load.
TEST_F(UserPhone, LoadingFallsBackToTheBackup) {
    // The flags say how slot 2 is damaged, and loaded is the number of fingers expected after the
    // reload.
    struct Case {
        const char* what;
        bool delete_main;
        bool flip_main;
        bool flip_backup;
        uint32_t loaded;
    };
    const Case cases[] = {
        {"main object missing", true, false, false, 3},
        {"main object bit-flipped", false, true, false, 3},
        {"both objects broken", false, true, true, 2},
    };
    for (const Case& c : cases) {
        uint32_t loaded = 0, slot2 = 1;
        std::vector<uint32_t> ids;
        as_secure_client([&] {
            init_app();
            std::vector<uint8_t> p = payload(kGroup);
            // Removes what the previous case stored. The results are ignored because many of these
            // objects do not exist.
            for (uint32_t s = 0; s < 5; ++s) {
                pv_so_delete_persistent_object(slot_name(kGroup, s, false).c_str());
                pv_so_delete_persistent_object(slot_name(kGroup, s, true).c_str());
            }
            // Comes after the deletion, so the group starts empty and the three fingers below take
            // slots 0, 1 and 2.
            ASSERT_EQ(pv_ta_set_active_group(p.data()), PV_SUCCESS);
            for (int i = 0; i < 3; ++i) {
                ids.push_back(enrolled_finger(kGroup));
                ASSERT_EQ(save(kGroup, ids.back()), PV_SUCCESS);
            }
            const std::string main = slot_name(kGroup, 2, false), backup = slot_name(kGroup, 2, true);
            if (c.delete_main) {
                ASSERT_EQ(pv_so_delete_persistent_object(main.c_str()), PV_SUCCESS);
            }
            for (const auto& [flip, name] : {std::pair{c.flip_main, main}, std::pair{c.flip_backup, backup}}) {
                if (!flip) continue;
                Bytes b = raw(name.c_str());
                // raw gives an empty result on failure, so this guards the indexing below as well
                // as the assumption that a real sealed file was read.
                ASSERT_GT(b.size(), 40u);
                // Flips a single bit in the middle of the file: for 200 bytes, bit 4 of byte 100.
                b[b.size() / 2] ^= 0x10;
                write_raw(name.c_str(), b);
            }
            // The adapter still holds the fingers from their enrolment, so the group is loaded
            // again to make the result depend on the damaged files.
            ASSERT_EQ(pv_ta_switch_fingerprint_user(kGroup), PV_SUCCESS);
            loaded = listed_fingers();
            slot2 = g_finger_index_hash_table[2];
        });
        EXPECT_EQ(loaded, c.loaded) << c.what << "\n" << logs();
        // A slot recovered from its backup carries its old finger id; a skipped one reads 0, which
        // marks it free.
        EXPECT_EQ(slot2, c.loaded == 3 ? ids[2] : 0u) << c.what;
    }
    EXPECT_NE(logs().find("load finger(finger_1_2_bak.so) failed"), std::string::npos);
    EXPECT_NE(logs().find("seal does not open"), std::string::npos);
}

// REMOVE: a finger that is not enrolled gives the adapter's not-found error
// and lists nothing; finger id 0 removes every finger (objects and all) and
// lists them. ENUMERATE needs an active group.
TEST_F(UserPhone, RemoveAndEnumerate) {
    // The starting values differ from the expected ones, so a result that is never set fails its
    // check.
    uint32_t no_group = 0, empty = 1, empty_count = 9, unknown = 0, all = 1, after = 9;
    bool unknown_listed_nothing = false, objects_gone = false;
    std::vector<uint32_t> ids, listed_ids, listed_groups;
    as_secure_client([&] {
        init_app();
        std::vector<uint8_t> p = payload(kGroup);
        // Must run before pv_ta_set_active_group, since init_app has just cleared the active-group
        // flag.
        no_group = pv_ta_enumerate(p.data());
        ASSERT_EQ(pv_ta_set_active_group(p.data()), PV_SUCCESS);
        empty = pv_ta_enumerate(p.data());
        empty_count = get32(p, PV_TA_FIELD_ENUM_COUNT);
        for (int i = 0; i < 3; ++i) {
            ids.push_back(enrolled_finger(kGroup));
            ASSERT_EQ(save(kGroup, ids.back()), PV_SUCCESS);
        }
        std::vector<uint8_t> r = payload(kGroup, 0xDEAD);
        // A copy of the whole request, so that any byte written by the failed removal is noticed,
        // not only the list fields.
        const std::vector<uint8_t> before = r;
        unknown = pv_ta_remove(r.data());
        unknown_listed_nothing = r == before;
        std::vector<uint8_t> a = payload(kGroup, 0);
        all = pv_ta_remove(a.data());
        // Fingers and groups come back as two parallel arrays of 32-bit values; the third finger
        // is at offset 8 of its array, with its group at offset 8 of the other.
        for (uint32_t i = 0; i < 3; ++i) {
            listed_ids.push_back(get32(a, PV_TA_FIELD_REMOVED_FINGERS + 4 * i));
            listed_groups.push_back(get32(a, PV_TA_FIELD_REMOVED_GROUPS + 4 * i));
        }
        objects_gone = true;
        // Looks at both objects of all five slots, so a backup left behind counts as a failure
        // too.
        for (uint32_t s = 0; s < 5; ++s) {
            objects_gone &= pv_tee_object_exist(slot_name(kGroup, s, false).c_str()) != PV_SUCCESS;
            objects_gone &= pv_tee_object_exist(slot_name(kGroup, s, true).c_str()) != PV_SUCCESS;
        }
        // Loads from storage again, because an emptied adapter alone would not show that the
        // fingers are gone for good.
        ASSERT_EQ(pv_ta_switch_fingerprint_user(kGroup), PV_SUCCESS);
        after = listed_fingers();
    });
    EXPECT_EQ(no_group, PV_ERROR_NO_GROUP_ID);
    EXPECT_EQ(empty, PV_SUCCESS);
    EXPECT_EQ(empty_count, 0u);
    EXPECT_EQ(unknown, PV_ERROR_FINGER_NOT_EXIST);
    EXPECT_TRUE(unknown_listed_nothing);
    EXPECT_EQ(all, PV_SUCCESS) << logs();
    // The removal lists fingers in the adapter's order, which need not be the order of enrolment,
    // so both lists are sorted before they are compared.
    std::sort(listed_ids.begin(), listed_ids.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(listed_ids, ids) << "in the adapter's list order";
    EXPECT_EQ(listed_groups, std::vector<uint32_t>(3, kGroup));
    EXPECT_TRUE(objects_gone);
    EXPECT_EQ(after, 0u) << "nothing comes back at the next load";
}

}  // namespace
