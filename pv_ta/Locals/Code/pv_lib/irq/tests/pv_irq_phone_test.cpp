// The hardware auth token of a match, made in the whole phone: a secure-world
// harness task enrols a finger through the interrupts (the adapter's test
// stand-in matches it), authenticates, and fetches the keymaster's per-boot
// key; python3 reads the token's fields and openssl checks its MAC.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "adapter_setup.h"
#include "chip_script.h"
#include "km_client.h"
#include "phone_fixture.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_base/pv_base.h"
#include "pv_command/pv_command.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_platform.h"
#include "pv_spi/pv_irq.h"
#include "pv_state/pv_state.h"
#include "pv_user/pv_user.h"

namespace {

using namespace teesim::testsupport;

// Adds the secure_client program to the phone, with the keymaster capability needed to fetch the
// token's key.
class PvIrqPhone : public PhoneFixture {
protected:
    PvIrqPhone() : PhoneFixture(TEE_SIM_CONFIG, "pv-irq-") {}
    std::string extra_programs() const override {
        return R"(    {"name": "secure_client", "caps": [{"name": "keymaster_client", "gate": "kms"},
       {"name": "TZ_crypto", "gate": "crypto"}, )" +
               kSvcCaps + "]},\n";
    }
};

// Queues one interrupt type and runs the handler once in the calling task. The payload is reused
// between calls, so the step is set back to 1 each time to start a new interrupt.
uint32_t irq(std::vector<uint8_t>& payload, uint32_t type) {
    chip_script::script().types.push_back(type);
    pv_put_u32(payload.data() + PV_IRQ_STEP, 1);
    return pv_irq(payload.data());
}

// The scenario runs inside the secure task and leaves its results in locals captured by reference;
// the assertions and the host tools follow once the task is done.
TEST_F(PvIrqPhone, AMatchCarriesAFingerprintTokenUnderThePerBootKey) {
    boot();
    std::vector<uint8_t> payload(PV_IRQ_PAYLOAD_SIZE, 0), image(PV_TA_WORK_BUFFER_SIZE), nav(PV_TA_WORK_BUFFER_SIZE);
    unsigned char key[32] = {};
    uint32_t key_length = 0;
    int key_rc = -1;
    uint32_t match_rc = 1, sleep_rc = 1;
    uint64_t before = 0, after = 0;
    std::vector<uint8_t> token, sleep_token;
    as_secure_client([&] {
        pv_algo_fake::reset();
        pv_config_init();
        chip_script::install();
        pv_state_reset();
        pv_base_reset();
        // Set by hand after the reset, since this test runs no base cycle.
        g_is_base_data_ok = 1;
        // Both globals point into vectors owned by this test, so they are cleared before the task
        // ends.
        g_image_data = image.data();
        g_nav_data = nav.data();
        // The 8 becomes the adapter's minimum number of templates and matches the eight image
        // interrupts sent below; 7 is the group used throughout.
        adapter_setup::start(7, 8);
        pv_algo_pre_enroll(7);
        pv_state_execute_operation(PV_OPERATION_ENROLL, nullptr);
        for (int touch = 0; touch < 8; ++touch) irq(payload, PV_IRQ_IMAGE_MASK);
        // The last enrolment image leaves the finger's id in the payload; it is read now because
        // later interrupts reuse the same buffer.
        const uint32_t finger = pv_get_u32(payload.data() + PV_IRQ_RESULT_FINGER);
        pv_algo_set_finger_status(7, finger, 1);
        pv_algo_fake::script().auth_finger = finger;
        // The three ids differ in every byte, so a swapped field or a wrong byte order shows up in
        // the checks below.
        g_operation_id = 0x1122334455667788ull;
        g_user_id = 0x0102030405060708ull;
        g_authenticator_id = 0xA1A2A3A4A5A6A7A8ull;

        // The normal world's bytes in the token's place are not kept.
        std::memset(payload.data() + PV_IRQ_AUTH_TOKEN, 0x5A, PV_AUTH_TOKEN_SIZE);
        pv_state_execute_operation(PV_OPERATION_AUTHENTICATE_IMAGE, nullptr);
        // This reading and the one after the match bracket the time stored in the token.
        pv_get_timestamp(&before);
        irq(payload, PV_IRQ_FINGER_DOWN_MASK);
        match_rc = irq(payload, PV_IRQ_IMAGE_MASK);
        pv_get_timestamp(&after);
        token.assign(payload.begin() + PV_IRQ_AUTH_TOKEN, payload.begin() + PV_IRQ_AUTH_TOKEN + PV_AUTH_TOKEN_SIZE);

        // Sleep mode: no token.
        std::memset(payload.data() + PV_IRQ_AUTH_TOKEN, 0, PV_AUTH_TOKEN_SIZE);
        pv_state_reset();
        pv_state_execute_operation(PV_OPERATION_AUTHENTICATE_SLEEP, nullptr);
        sleep_rc = irq(payload, PV_IRQ_IMAGE_MASK);
        // The token area was zeroed before this run, so a non-zero byte here could only come from
        // the sleep-mode match.
        sleep_token.assign(payload.begin() + PV_IRQ_AUTH_TOKEN, payload.begin() + PV_IRQ_AUTH_TOKEN + PV_AUTH_TOKEN_SIZE);
        // Fetched inside the task, which holds the keymaster capability, and kept for the MAC
        // check outside.
        key_rc = get_hmac_key(key, &key_length);
        g_image_data = nullptr;
        g_nav_data = nullptr;
    });
    ASSERT_EQ(match_rc, PV_SUCCESS) << logs();
    ASSERT_EQ(key_rc, 0);
    ASSERT_EQ(key_length, 32u);
    EXPECT_EQ(sleep_rc, PV_SUCCESS);
    EXPECT_EQ(sleep_token, std::vector<uint8_t>(PV_AUTH_TOKEN_SIZE, 0));

    write_bytes(dir / "token", token);
    // The first 25 bytes are little-endian without padding: the version at 0, then 64-bit values
    // at 1, 9 and 17. The type at 25 and the time at 29 are big-endian.
    const std::string fields = run(
        "python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); "
        "v,ch,uid,aid=struct.unpack('<BQQQ',b[:25]); t,ts=struct.unpack('>IQ',b[25:37]); "
        "print(v,hex(ch),hex(uid),hex(aid),t,ts)\" " + (dir / "token").string());
    std::istringstream in(fields);
    std::string version, challenge, user, authenticator;
    uint32_t type = 0;
    uint64_t ms = 0;
    in >> version >> challenge >> user >> authenticator >> type >> ms;
    EXPECT_EQ(version, "0");
    EXPECT_EQ(challenge, "0x1122334455667788");
    // Python's hex() drops leading zeros, so 0x01 at the top prints as 0x1.
    EXPECT_EQ(user, "0x102030405060708");
    EXPECT_EQ(authenticator, "0xa1a2a3a4a5a6a7a8");
    EXPECT_EQ(type, PV_HW_AUTH_FINGERPRINT);
    // Milliseconds of the secure clock at the match.
    EXPECT_GE(ms, before / 1000);
    // Dividing by 1000 brings both clock readings to milliseconds. The bounds are inclusive
    // because a match can fall in the same millisecond as either reading.
    EXPECT_LE(ms, after / 1000);

    // The MAC covers the 1 + 3 * 8 + 4 + 8 = 37 bytes before it and fills the next 32.
    write_bytes(dir / "signed", std::vector<uint8_t>(token.begin(), token.begin() + 37));
    const std::string mac = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key, 32) + " " +
                                (dir / "signed").string());
    // openssl prints a label before the digest, so only the text after the last space is compared.
    EXPECT_EQ(mac.substr(mac.rfind(' ') + 1), hex(token.data() + 37, 32));
}

}  // namespace
