// The fingerprint application client (device "fp_client") against the
// phone's fingerprint service, from a secure program of its own: the
// identify query's header and record, the request-length limit, a reply cut
// to the caller's buffer and a request without data.
//
// With the fingerprint application in the phone, the record names a finger
// that the normal world enrolled and identified through the interrupt loop;
// with the stand-in, the finger the stand-in is told to report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "driver_port.h"
#include "nw_client.h"
#include "nw_fingerprint_flows.h"
#include "phone_fixture.h"
#include "phone_sensor.h"

namespace {

using namespace teesim::testsupport;

class FpClient : public PhoneFixture {
protected:
  FpClient() : PhoneFixture(TEE_SIM_CONFIG, "tee-sim-fp-") {}
  std::string extra_programs() const override {
    return R"(    {"name": "fp_probe", "executable": ")" FP_PROBE_EXE R"(", "phase": 9, "on_demand": true,
     "caps": [{"name": "fp_client", "gate": "fp"}, )" +
           kSvcCaps + "]},\n";
  }
  // The probe's lines after it ran to its end (it runs once per boot).
  std::vector<std::string> probe() {
    EXPECT_TRUE(phone->launcher().start_program("fp_probe"));
    EXPECT_EQ(0, phone->launcher().wait_exit("fp_probe", 30000));
    return phone->launcher().console("fp_probe");
  }
};

bool has(const std::vector<std::string> &lines, const std::string &text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The limits every fingerprint service shows the same way.
void expect_limits(const std::vector<std::string> &lines) {
  EXPECT_TRUE(has(lines, "long rc=11"));
  EXPECT_TRUE(has(lines, "max rc=0 len=524272"));
  EXPECT_TRUE(has(lines, "short rc=0 len=10 guard=eeee"));
  EXPECT_TRUE(has(lines, "null rc=0 len=134"));
  EXPECT_TRUE(has(lines, "fp probe ok"));
}

#if TEE_SIM_FP_APP

// The fixed sensor of the whole-phone fingerprint tests (tests/fp_phone_support.py):
// on this die finger seed 1 enrols in 8 touches and impression 997 of it
// matches, deterministically (fixed seeds, fixed die).
constexpr char kFixedSensor[] = "variant h\ndie-seed 5eed5eed5eed0019\n"
                                "otp 3d3e3f4041424344055c5f6265686b6e71742546010135ca11112233045c0f64\n";
constexpr uint64_t kFingerSeed = 1, kMatchingImpression = 997;
constexpr uint32_t kGroup = 7, kUid = 7;

// The sensor's bring-up as the HAL runs it: DETECT_SENSOR, INIT (no OTP
// copy yet), INIT_FINISHED, each answered with result 0.
void init_sensor(teesim::DriverPort &port) {
  namespace fp = teesim::fp;
  const std::pair<fp::Cmd, size_t> steps[] = {{fp::Cmd::DetectSensor, fp::kFieldsAt + 172},
                                              {fp::Cmd::Init, fp::at::kInitOtpLength + 4},
                                              {fp::Cmd::InitFinished, fp::kFieldsAt + 4}};
  for (const auto &[command, bytes] : steps) {
    std::string why;
    const auto reply = fp::send(port, fp::main_command(command, bytes), why);
    ASSERT_TRUE(reply) << why;
    ASSERT_EQ(0u, fp::result_of(*reply)) << static_cast<uint32_t>(command);
  }
}

TEST_F(FpClient, QueriesTheFingerprintService) {
  const std::filesystem::path data = dir / "data";
  std::filesystem::create_directories(data);
  write_bytes(data / "sensor", Bytes(kFixedSensor, kFixedSensor + sizeof kFixedSensor - 1));
  ::chmod((data / "sensor").c_str(), 0600);
  boot();
  ASSERT_TRUE(phone->launcher().running("fp_ta"));

  teesim::LocalDriverPort port(phone->normal_world());
  init_sensor(port);
  teesim::NwClient gk(port);
  const teesim::GkEnrollResult handle = gk.gk_enroll(kUid, "finger-pass");
  ASSERT_EQ(handle.error, teesim::kGkOk);
  teesim::fp::EnrollOptions e;
  e.uid = kUid;
  e.password = "finger-pass";
  e.handle = handle.handle;
  e.group = kGroup;
  e.finger_seed = kFingerSeed;
  e.impressions = 8;
  e.first_impression = kFingerSeed * 100 + 1; // as `tee-sim fp enroll-finger` places them
  const teesim::fp::EnrollResult enrolled = teesim::fp::enroll_finger(port, phone->sensor(), e, {});
  ASSERT_TRUE(enrolled.ok) << enrolled.why;
  teesim::fp::IdentifyOptions q;
  q.group = kGroup;
  q.finger_seed = kFingerSeed;
  q.impression = kMatchingImpression;
  q.operation_id = 4711;
  const teesim::fp::IdentifyResult identified = teesim::fp::identify_finger(port, phone->sensor(), q, {});
  ASSERT_TRUE(identified.delivered) << identified.why;
  ASSERT_TRUE(identified.matched) << "result " << identified.result;
  ASSERT_EQ(identified.finger, enrolled.finger);

  const std::vector<std::string> lines = probe();
  char fid[16];
  std::snprintf(fid, sizeof fid, "%08x", enrolled.finger);
  EXPECT_TRUE(has(lines, std::string("identify rc=0 fid=") + fid + " v=Kavro-F-Series_V1.0.09.170215 n=KAVROH"))
      << lines.size();
  expect_limits(lines);
}

#else

TEST_F(FpClient, QueriesTheFingerprintService) {
  setenv("TEE_SIM_FP_FINGER_ID", "0x2a", 1);
  setenv("TEE_SIM_FP_NAME", "probe sensor", 1);
  boot();
  ASSERT_TRUE(phone->launcher().running("fp_ta"));
  const std::vector<std::string> lines = probe();
  unsetenv("TEE_SIM_FP_FINGER_ID");
  unsetenv("TEE_SIM_FP_NAME");
  EXPECT_TRUE(has(lines, "identify rc=0 fid=0000002a v=Kavro-F-Series_V1.0.09.170215 n=probe sensor")) << lines.size();
  expect_limits(lines);
  // The over-long request reached nothing: three identify queries, one
  // other command.
  const std::vector<std::string> served = phone->launcher().console("fp_ta");
  EXPECT_EQ(3, std::count(served.begin(), served.end(), std::string("identify result served (finger 42)")));
  EXPECT_EQ(1, std::count_if(served.begin(), served.end(),
                             [](const std::string &l) { return l.rfind("command ", 0) == 0; }));
}

#endif

} // namespace
