// The fingerprint application client (device "fp_client") against the
// phone's fingerprint service: the identify query's header and record, the
// request-length limit, a reply cut to the caller's buffer and a request
// without data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "phone_fixture.h"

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
};

TEST_F(FpClient, QueriesTheFingerprintService) {
  setenv("TEE_SIM_FP_FINGER_ID", "0x2a", 1);
  setenv("TEE_SIM_FP_NAME", "probe sensor", 1);
  boot();
  ASSERT_TRUE(phone->launcher().running("fp_ta"));
  ASSERT_TRUE(phone->launcher().start_program("fp_probe"));
  ASSERT_EQ(0, phone->launcher().wait_exit("fp_probe", 30000));
  unsetenv("TEE_SIM_FP_FINGER_ID");
  unsetenv("TEE_SIM_FP_NAME");
  const std::vector<std::string> lines = phone->launcher().console("fp_probe");
  auto has = [&](const std::string &text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("identify rc=0 fid=0000002a v=Kavro-F-Series_V1.0.09.170215 n=probe sensor")) << lines.size();
  EXPECT_TRUE(has("long rc=11"));
  EXPECT_TRUE(has("max rc=0 len=524272"));
  EXPECT_TRUE(has("short rc=0 len=10 guard=eeee"));
  EXPECT_TRUE(has("null rc=0 len=134"));
  EXPECT_TRUE(has("fp probe ok"));
  // The over-long request reached nothing: three identify queries, one
  // other command.
  const std::vector<std::string> served = phone->launcher().console("fp_ta");
  EXPECT_EQ(3, std::count(served.begin(), served.end(), std::string("identify result served (finger 42)")));
  EXPECT_EQ(1, std::count_if(served.begin(), served.end(),
                             [](const std::string &l) { return l.rfind("command ", 0) == 0; }));
}

} // namespace
