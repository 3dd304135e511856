// The normal world's fingerprint flows in the whole phone with the
// fingerprint application, run in this process: the MAC of a match's auth
// token (a secure-world harness task fetches the keymaster's per-boot key,
// python3's hmac checks bytes 37-68 against bytes 0-36), and a sensor that
// stops answering in the middle of an enrolment.
#include <gtest/gtest.h>

#include <functional>

#include "driver_port.h"
#include "fixed_sensor.h"
#include "fp_command.h"
#include "km_client.h"
#include "nw_client.h"
#include "nw_fingerprint_flows.h"
#include "phone_fixture.h"
#include "kavro_chip_model.h"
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
    std::vector<teesim::fp::IrqReply> resets;
};

// The phone's sensor with a hook before each touch (its index from 0), so a
// test can fault the chip model at a chosen touch; `silent_from`: from that
// touch on a touch reaches nothing, as when the sensor stopped answering.
class HookedSensor : public teesim::SensorPort {
public:
    explicit HookedSensor(teesim::SensorPort& real) : real_(real) {}
    std::function<void(int)> before_touch;
    int silent_from = -1;
    teesim::SensorAnswer touch(uint64_t finger, uint64_t impression) override {
        const int index = touches_++;
        if (before_touch) before_touch(index);
        if (silent_from >= 0 && index >= silent_from) return {true, false, {}};
        return real_.touch(finger, impression);
    }
    teesim::SensorAnswer lift() override { return real_.lift(); }
    teesim::SensorAnswer drift(int32_t counts) override { return real_.drift(counts); }
    teesim::SensorAnswer wait_irq(uint32_t timeout_ms) override { return real_.wait_irq(timeout_ms); }

private:
    teesim::SensorPort& real_;
    int touches_ = 0;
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

    HookedSensor sensor(phone->sensor());
    sensor.silent_from = 3;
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

// A chip reset while an authentication waits for the finger: handled as
// RESET (the mode applied again), and the authentication goes on: the
// finger's image reaches the matcher.
TEST_F(FpLoopPhone, AChipResetDuringAuthenticationIsHandledAndItGoesOn) {
    const teesim::fp::EnrollResult first = enrol_first_finger();
    ASSERT_TRUE(first.ok) << first.why << "\n" << logs();
    HookedSensor sensor(phone->sensor());
    sensor.before_touch = [&](int) {
        phone->sensor().chip().inject_reset();
        // The reset's interrupt comes first, before the finger.
        teesim::fp::IrqLoop(*port, phone->sensor(), [&](const teesim::fp::IrqReply& r) { resets.push_back(r); })
            .run(1000);
    };
    teesim::fp::IdentifyOptions q;
    q.group = 7;
    q.finger_seed = 1;
    q.impression = 999;
    q.operation_id = 77;
    const teesim::fp::IdentifyResult id = teesim::fp::identify_finger(*port, sensor, q, {});
    ASSERT_FALSE(resets.empty());
    ASSERT_TRUE(id.delivered) << id.why;
    EXPECT_NE(resets.front().type & teesim::fp::kIrqReset, 0u);
    EXPECT_EQ(resets.front().head.result, 0u);
    EXPECT_EQ(resets.front().head.operation, 1u) << "the authentication is still current";
    // The matcher decides on the image taken after the reset (with this die
    // and seed it refuses it, where without the reset it matches).
    EXPECT_TRUE(id.result == 0 || id.result == 1006) << id.result;
}

// A CRC error in one enrolment image costs that touch (1026), and the next
// touch counts; the enrolment completes.
TEST_F(FpLoopPhone, ACrcErrorInAnEnrolmentImageCostsThatTouchOnly) {
    const teesim::fp::EnrollResult first = enrol_first_finger();
    ASSERT_TRUE(first.ok) << first.why << "\n" << logs();
    HookedSensor sensor(phone->sensor());
    sensor.before_touch = [&](int index) {
        if (index == 2) phone->sensor().chip().corrupt_next_frame(100);
    };
    teesim::fp::EnrollOptions e = enrol_options(11);
    e.impressions = 12;
    const teesim::fp::EnrollResult second = teesim::fp::enroll_finger(*port, sensor, e, {});
    std::string results;
    for (const auto& t : second.touches) results += " " + std::to_string(t.result) + "/" + std::to_string(t.remaining);
    ASSERT_TRUE(second.ok) << second.why << ":" << results;
    ASSERT_GE(second.touches.size(), 9u);
    EXPECT_EQ(second.touches[2].result, 1026u);
    EXPECT_EQ(second.touches[2].remaining, 6u);
    EXPECT_EQ(second.touches[3].remaining, 5u);
    EXPECT_EQ(second.remaining, 0u);
}

}  // namespace
