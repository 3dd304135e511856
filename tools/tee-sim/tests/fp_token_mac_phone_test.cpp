// The MAC of a fingerprint match's auth token, in the whole phone with the
// fingerprint application: the normal world's flows enrol a synthetic finger
// through the interrupt loop and identify it; a secure-world harness task
// fetches the keymaster's per-boot key, and python3's hmac checks bytes
// 37-68 against bytes 0-36.
#include <gtest/gtest.h>

#include "driver_port.h"
#include "fixed_sensor.h"
#include "fp_command.h"
#include "km_client.h"
#include "nw_client.h"
#include "nw_fingerprint_flows.h"
#include "phone_fixture.h"
#include "phone_sensor.h"

namespace {

using namespace teesim::testsupport;

class FpTokenMac : public PhoneFixture {
protected:
    FpTokenMac() : PhoneFixture(TEE_SIM_CONFIG, "fp-mac-") {}
    std::string extra_programs() const override {
        return R"(    {"name": "secure_client", "caps": [{"name": "keymaster_client", "gate": "kms"}, )" + kSvcCaps +
               "]},\n";
    }
    void SetUp() override {
        PhoneFixture::SetUp();
        // Finger 1 enrols and impression 999 matches on this die.
        write_fixed_sensor(dir / "data");
    }
};

TEST_F(FpTokenMac, TheTokenOfAMatchIsMacedUnderThePerBootKey) {
    boot();
    teesim::LocalDriverPort port(phone->normal_world());
    teesim::FpCommand init;
    std::string error;
    ASSERT_TRUE(teesim::parse_fp_command({"init"}, init, error)) << error;
    ASSERT_EQ(teesim::run_fp_command(port, &phone->sensor(), init, dir / "data"), 0) << logs();

    teesim::NwClient gk(port);
    const teesim::GkEnrollResult password = gk.gk_enroll(7, "finger-pass");
    ASSERT_EQ(password.error, teesim::kGkOk);

    teesim::fp::EnrollOptions e;
    e.uid = 7;
    e.password = "finger-pass";
    e.handle = password.handle;
    e.group = 7;
    e.finger_seed = 1;
    e.impressions = 8;
    e.first_impression = 101;
    const teesim::fp::EnrollResult enrolled = teesim::fp::enroll_finger(port, phone->sensor(), e, {});
    ASSERT_TRUE(enrolled.ok) << enrolled.why << "\n" << logs();

    teesim::fp::IdentifyOptions q;
    q.group = 7;
    q.finger_seed = 1;
    q.impression = 999;
    q.operation_id = 0x1122334455667788ull;
    const teesim::fp::IdentifyResult id = teesim::fp::identify_finger(port, phone->sensor(), q, {});
    ASSERT_TRUE(id.delivered) << id.why;
    ASSERT_TRUE(id.matched) << id.result;
    EXPECT_EQ(id.finger, enrolled.finger);

    unsigned char key[32] = {};
    uint32_t key_length = 0;
    int key_rc = -1;
    as_secure_client([&] { key_rc = get_hmac_key(key, &key_length); });
    ASSERT_EQ(key_rc, 0);
    ASSERT_EQ(key_length, 32u);

    write_bytes(dir / "token", Bytes(id.token.begin(), id.token.end()));
    const std::string verdict =
        run("python3 -c \"import hashlib,hmac,sys; b=open(sys.argv[1],'rb').read(); k=bytes.fromhex(sys.argv[2]); "
            "print(len(b), b[0], hmac.compare_digest(hmac.new(k, b[:37], hashlib.sha256).digest(), b[37:69]))\" " +
            (dir / "token").string() + " " + hex(key, 32));
    EXPECT_EQ(verdict, "69 0 True");
}

}  // namespace
