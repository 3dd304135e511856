// The normal world's fingerprint flows in the whole phone with the
// fingerprint application, run in this process: the MAC of a match's auth
// token (a secure-world harness task fetches the keymaster's per-boot key,
// python3's hmac checks bytes 37-68 against bytes 0-36), and a sensor that
// stops answering in the middle of an enrolment.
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

class FpLoopPhone : public PhoneFixture {
protected:
    FpLoopPhone() : PhoneFixture(TEE_SIM_CONFIG, "fp-loop-") {}
    std::string extra_programs() const override {
        return R"(    {"name": "secure_client", "caps": [{"name": "keymaster_client", "gate": "kms"}, )" + kSvcCaps +
               "]},\n";
    }
    void SetUp() override {
        PhoneFixture::SetUp();
        // Finger 1 enrols and impression 999 matches on this die.
        write_fixed_sensor(dir / "data");
    }
    // Boots, brings the sensor up, enrols a password and finger 1.
    teesim::fp::EnrollResult enrol_first_finger() {
        boot();
        port = std::make_unique<teesim::LocalDriverPort>(phone->normal_world());
        teesim::FpCommand init;
        std::string error;
        EXPECT_TRUE(teesim::parse_fp_command({"init"}, init, error)) << error;
        EXPECT_EQ(teesim::run_fp_command(*port, &phone->sensor(), init, dir / "data"), 0) << logs();
        teesim::NwClient gk(*port);
        const teesim::GkEnrollResult password = gk.gk_enroll(7, "finger-pass");
        EXPECT_EQ(password.error, teesim::kGkOk);
        handle = password.handle;
        return teesim::fp::enroll_finger(*port, phone->sensor(), enrol_options(1), {});
    }
    teesim::fp::EnrollOptions enrol_options(uint64_t finger) const {
        teesim::fp::EnrollOptions e;
        e.uid = 7;
        e.password = "finger-pass";
        e.handle = handle;
        e.group = 7;
        e.finger_seed = finger;
        e.impressions = 8;
        e.first_impression = finger * 100 + 1;
        return e;
    }
    // A stored object's content through the file cipher and the seal
    // (the tree's Python reader); empty when it does not open.
    std::string opened(const std::string& name) {
        return run(std::string("python3 ") + SEAL_CHECK + " " + (dir / "data" / "fs" / "data" / "kvb" / "tee_05").string() +
                   " 7 " + name + " " + (dir / "data" / "device-secret").string() + " 2>/dev/null");
    }
    std::unique_ptr<teesim::LocalDriverPort> port;
    Bytes handle;
};

// The phone's sensor until `answering` is cleared; then a touch reaches
// nothing and the line stays as it is: a sensor that stopped answering.
class FailingSensor : public teesim::SensorPort {
public:
    explicit FailingSensor(teesim::SensorPort& real) : real_(real) {}
    int touches_left = 0;
    teesim::SensorAnswer touch(uint64_t finger, uint64_t impression) override {
        if (touches_left-- > 0) return real_.touch(finger, impression);
        return {true, false, {}};
    }
    teesim::SensorAnswer lift() override { return real_.lift(); }
    teesim::SensorAnswer drift(int32_t counts) override { return real_.drift(counts); }
    teesim::SensorAnswer wait_irq(uint32_t timeout_ms) override { return real_.wait_irq(timeout_ms); }

private:
    teesim::SensorPort& real_;
};

TEST_F(FpLoopPhone, TheTokenOfAMatchIsMacedUnderThePerBootKey) {
    const teesim::fp::EnrollResult enrolled = enrol_first_finger();
    ASSERT_TRUE(enrolled.ok) << enrolled.why << "\n" << logs();

    teesim::fp::IdentifyOptions q;
    q.group = 7;
    q.finger_seed = 1;
    q.impression = 999;
    q.operation_id = 0x1122334455667788ull;
    const teesim::fp::IdentifyResult id = teesim::fp::identify_finger(*port, phone->sensor(), q, {});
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

// The sensor stops answering after three touches of a second finger: the
// loop's wait times out, CANCEL ends the enrolment, nothing is stored and
// the stored finger is untouched (it still opens the same and matches).
TEST_F(FpLoopPhone, ASensorThatStopsAnsweringMidEnrolmentStoresNothing) {
    const teesim::fp::EnrollResult first = enrol_first_finger();
    ASSERT_TRUE(first.ok) << first.why << "\n" << logs();
    const std::string stored = opened("finger_7_0.so");
    ASSERT_FALSE(stored.empty());

    FailingSensor sensor(phone->sensor());
    sensor.touches_left = 3;
    teesim::fp::EnrollOptions e = enrol_options(11);
    e.wait_ms = 1500;
    const teesim::fp::EnrollResult second = teesim::fp::enroll_finger(*port, sensor, e, {});
    EXPECT_FALSE(second.ok);
    EXPECT_TRUE(second.cancelled);
    EXPECT_NE(second.why.find("touch 4: no interrupt within 1500 ms"), std::string::npos) << second.why;
    EXPECT_EQ(second.touches.size(), 3u);
    EXPECT_EQ(second.remaining, 5u);

    std::string why;
    const auto listed = teesim::fp::send(*port, teesim::fp::main_command(teesim::fp::Cmd::Enumerate, 140), why);
    ASSERT_TRUE(listed) << why;
    EXPECT_EQ(listed->u32(56), 1u);
    EXPECT_EQ(listed->u32(100), first.finger);
    EXPECT_EQ(opened("finger_7_1.so"), "");
    EXPECT_EQ(opened("finger_7_1_bak.so"), "");
    EXPECT_EQ(opened("finger_7_0.so"), stored);
}

}  // namespace
