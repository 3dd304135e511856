// ridgemond end to end with the real fingerprint application: the service
// manager, the daemon over the phone's libpv_hal, `tee-sim run` with the
// application and its sensor, and this process as the framework. Fingers are
// fpgen's synthetic fingers placed on the phone's sensor.
//
//   ridgemond_phone_test [--brief] [gtest flags]
#include "framework.h"
#include "phone.h"
#include "tee_phone.h"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace android;
using teephone::TeeSimRun;

namespace {

bool gBrief = false;

// Fixed seeds, on a sensor whose die seed is fixed too: fpgen's finger 11
// enrolled from its impressions 100.. is matched by its impression 3 under
// the current matcher (not every impression is: 0, 7 and 16 are not), and
// finger 9001 is not matched.
constexpr uint64_t kDieSeed = 0x5eed0fd1e5eed0fdull;
constexpr uint64_t kFinger = 11;
constexpr uint64_t kImpostor = 9001;
constexpr uint64_t kMatchImpression = 3;
constexpr uint64_t kFirstEnrolImpression = 100;
constexpr int kMaxTouches = 40;
constexpr uint32_t kGroup = 0;
constexpr int32_t kTokenSize = 69;
constexpr int32_t kAcquiredGood = 0;
constexpr char kPassword[] = "hunter2-fp";

// Callback codes.
enum : uint32_t { kOnEnroll = 1, kOnAcquired = 2, kOnAuthenticated = 3, kOnError = 4, kOnRemove = 5, kOnEnumerate = 6 };

std::string dir() { return phone::dataDir(); }
std::string path(const std::string &name) { return dir() + "/" + name; }

int32_t callInt(uint32_t code, const Parcel &data) {
  Parcel reply;
  EXPECT_EQ(fw::call(code, data, &reply), OK) << "code " << code;
  EXPECT_EQ(reply.readExceptionCode(), 0);
  return reply.readInt32();
}

int64_t callInt64(uint32_t code, const Parcel &data) {
  Parcel reply;
  EXPECT_EQ(fw::call(code, data, &reply), OK) << "code " << code;
  EXPECT_EQ(reply.readExceptionCode(), 0);
  return reply.readInt64();
}

// The first event at or after `from` with one of these codes (bounded wait).
std::optional<fw::Event> nextEvent(fw::RecordingCallback &cb, size_t &from, std::vector<uint32_t> codes,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto events = cb.events();
    for (; from < events.size(); from++)
      if (std::find(codes.begin(), codes.end(), events[from].code) != codes.end()) return events[from++];
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class RidgemondPhone : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    phone::dataDir();
    ProcessState::self()->startThreadPool();
    phone::writePermissions("");
    sRun = new TeeSimRun(dir());
  }
  static void TearDownTestSuite() {
    phone::stopDaemon();
    delete sRun;
    sRun = nullptr;
  }

  // The framework's session: its callback registered, the HAL opened and the
  // group made active.
  sp<fw::RecordingCallback> openSession() {
    sp<fw::RecordingCallback> cb = new fw::RecordingCallback();
    Parcel data = fw::request(), reply;
    data.writeStrongBinder(cb);
    EXPECT_EQ(fw::call(11, data, &reply), OK);
    EXPECT_EQ(callInt64(9, fw::request()), 0) << phone::log();
    Parcel group = fw::request();
    group.writeInt32(kGroup);
    const std::string p = "/data/system/users/0/fpdata";
    group.writeInt32(static_cast<int32_t>(p.size()));
    group.write(p.data(), p.size());
    EXPECT_EQ(callInt(8, group), 0);
    return cb;
  }

  static std::vector<uint8_t> gatekeeperToken(uint64_t challenge) {
    std::string out;
    const std::string token = path("gk-token");
    EXPECT_EQ(sRun->command({"gk", "verify", "--uid", "0", "--password", kPassword, "--handle", path("gk-handle"),
                             "--challenge", std::to_string(challenge), "--token", token},
                            out),
              0)
        << out;
    return teephone::readFile(token);
  }

  static int32_t enroll(const std::vector<uint8_t> &token) {
    Parcel data = fw::request();
    data.writeInt32(static_cast<int32_t>(token.size()));
    data.write(token.data(), token.size());
    data.writeInt32(kGroup);
    data.writeInt32(60);
    return callInt(3, data);
  }

  static int32_t authenticate(uint64_t operation) {
    Parcel data = fw::request();
    data.writeInt64(static_cast<int64_t>(operation));
    data.writeInt32(kGroup);
    return callInt(1, data);
  }

  // One touch of finger/impression and its outcome: the first event of these
  // codes, or an acquired message other than a good image (a sample the
  // application rejected), or none. The phone's finger detector looks only
  // when the scene changes: a touch made while the application still handled
  // the last finger-up is seen at the next nudge, as a real detector sees it
  // at its next period.
  static std::optional<fw::Event> touchFor(fw::RecordingCallback &cb, size_t &from, uint64_t finger,
                                           uint64_t impression, std::vector<uint32_t> codes) {
    EXPECT_TRUE(sRun->touch(finger, impression));
    codes.push_back(kOnAcquired);
    std::optional<fw::Event> e;
    for (int i = 0; i < 100; i++) {
      e = nextEvent(cb, from, codes, std::chrono::milliseconds(200));
      if (!e) {
        sRun->nudge();
        continue;
      }
      if (e->code != kOnAcquired || e->ints[0] != kAcquiredGood) break;
      e.reset();  // a good image: its result follows
      i = 0;
    }
    EXPECT_TRUE(sRun->lift());
    return e;
  }

  std::vector<int32_t> idList() {
    Parcel data = fw::request();
    data.writeInt32(kGroup);
    Parcel reply;
    EXPECT_EQ(fw::call(34, data, &reply), OK);
    EXPECT_EQ(reply.readExceptionCode(), 0);
    std::vector<int32_t> ids(static_cast<size_t>(std::max(0, reply.readInt32())));
    for (int32_t &id : ids) id = reply.readInt32();
    return ids;
  }

  std::vector<int32_t> enumerated(fw::RecordingCallback &cb) {
    size_t from = cb.events().size();
    EXPECT_EQ(callInt(26, fw::request()), 0);
    std::vector<int32_t> fids;
    for (;;) {
      auto e = nextEvent(cb, from, {kOnEnumerate});
      if (!e) break;
      if (e->ints[0] != 0) fids.push_back(e->ints[0]);
      if (e->ints[2] == 0) break;
    }
    return fids;
  }

  // The time from a placed impression to onAuthenticated through the daemon
  // and the HAL, beside the application's authentication driven directly
  // (AUTHENTICATE, then IRQ for each rise of the line until the match).
  void benchmark(fw::RecordingCallback &cb, size_t &seen) {
    namespace fp = teesim::fp;
    using Clock = std::chrono::steady_clock;
    const int rounds = gBrief ? 3 : 15;
    std::vector<double> viaHal, direct;
    for (int i = 0; i < rounds; i++) {
      ASSERT_EQ(authenticate(0x1000 + static_cast<uint64_t>(i)), 0);
      const auto t0 = Clock::now();
      auto e = touchFor(cb, seen, kFinger, kMatchImpression, {kOnAuthenticated, kOnError});
      viaHal.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ASSERT_TRUE(e && e->code == kOnAuthenticated && e->ints[0] == sFid);
    }
    EXPECT_EQ(callInt(10, fw::request()), 0);
    auto irq = [] {
      fp::Interrupt i = fp::handle_interrupt(sRun->port());
      return i.delivered ? std::optional<fp::IrqReply>(i.last()) : std::nullopt;
    };
    // The last finger-up may still wait for its IRQ.
    while (sRun->waitIrq(200)) ASSERT_TRUE(irq());
    for (int i = 0; i < rounds; i++) {
      fp::Request q = fp::command(fp::Category::Main, 1010, 76);
      q.put_u32(56, kGroup);
      q.put_u64(64, 0x2000 + static_cast<uint64_t>(i));
      q.put_u32(72, 1);
      auto a = sRun->fingerprint(q);
      ASSERT_TRUE(a && a->head().result == 0);
      const auto t0 = Clock::now();
      ASSERT_TRUE(sRun->touch(kFinger, kMatchImpression));
      bool matched = false;
      for (int n = 0; n < 50 && !matched; n++) {
        if (!sRun->waitIrq(200)) {
          sRun->nudge();
          continue;
        }
        auto r = irq();
        ASSERT_TRUE(r);
        matched = (r->type & fp::kIrqImage) != 0 && r->head.result == 0 && r->finger == static_cast<uint32_t>(sFid);
      }
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ASSERT_TRUE(matched);
      ASSERT_TRUE(sRun->lift());
      while (sRun->waitIrq(200)) ASSERT_TRUE(irq());
    }
    std::sort(viaHal.begin(), viaHal.end());
    std::sort(direct.begin(), direct.end());
    const double hal = viaHal[viaHal.size() / 2], floor = direct[direct.size() / 2];
    std::printf("impression -> onAuthenticated: median %.1f ms over %d (daemon, HAL, binder); direct driver "
                "requests: median %.1f ms; ratio %.2f\n",
                hal, rounds, floor, hal / floor);
  }

  static TeeSimRun *sRun;
  static int32_t sFid;
};

TeeSimRun *RidgemondPhone::sRun = nullptr;
int32_t RidgemondPhone::sFid = 0;

TEST_F(RidgemondPhone, EndToEndWithTheFingerprintApplication) {
  // The sensor's die is fixed, so its frames, and what matches, are the same
  // on every run.
  ASSERT_TRUE(sRun->start()) << sRun->console();
  sRun->stop();
  ASSERT_TRUE(sRun->pinDieSeed(kDieSeed));
  ASSERT_TRUE(sRun->start()) << sRun->console();
  std::string out;
  ASSERT_EQ(sRun->command({"gk", "enroll", "--uid", "0", "--password", kPassword, "--handle", path("gk-handle")}, out), 0)
      << out;
  const std::vector<uint8_t> handle = teephone::readFile(path("gk-handle"));
  ASSERT_EQ(handle.size(), 58u);
  uint64_t sid = 0;
  for (int i = 8; i >= 1; i--) sid = sid << 8 | handle[static_cast<size_t>(i)];

  ASSERT_TRUE(phone::startDaemon());
  fw::fingerprintService()->script(0, {});
  sp<fw::RecordingCallback> cb = openSession();
  size_t seen = 0;

  // A token made for another challenge: refused, and the framework hears it.
  {
    const int64_t challenge = callInt64(5, fw::request());
    ASSERT_NE(challenge, 0);
    const int32_t r = enroll(gatekeeperToken(static_cast<uint64_t>(challenge) + 1));
    EXPECT_NE(r, 0);
    auto e = nextEvent(*cb, seen, {kOnError, kOnEnroll});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, kOnError);
    EXPECT_EQ(e->ints[0], r);
  }

  // Enrolment: the remaining samples count down to 0 with the application's fid.
  {
    const int64_t challenge = callInt64(5, fw::request());
    ASSERT_EQ(enroll(gatekeeperToken(static_cast<uint64_t>(challenge))), 0) << phone::log();
    std::vector<int32_t> remaining;
    for (int touch = 0; touch < kMaxTouches && (remaining.empty() || remaining.back() != 0); touch++) {
      auto e = touchFor(*cb, seen, kFinger, kFirstEnrolImpression + static_cast<uint64_t>(touch), {kOnEnroll, kOnError});
      ASSERT_TRUE(e) << "no enrolment step for touch " << touch << "\n" << sRun->console();
      if (e->code != kOnEnroll) continue;  // a rejected sample: the next touch
      ASSERT_EQ(e->ints[1], static_cast<int32_t>(kGroup));
      remaining.push_back(e->ints[2]);
      sFid = e->ints[0];
    }
    ASSERT_FALSE(remaining.empty());
    EXPECT_EQ(remaining.back(), 0);
    EXPECT_TRUE(std::is_sorted(remaining.rbegin(), remaining.rend()));
    EXPECT_NE(sFid, 0);
    fw::fingerprintService()->script(0, {{1, sFid}});
  }

  // Authentication: the token unlocks a keymaster key bound to fingerprints
  // for the operation whose handle was the operation id.
  {
    ASSERT_EQ(sRun->command({"km", "generate", "--keys", dir(), "--key", "fpkey", "--algorithm", "ec", "--curve",
                             "p-256", "--purpose", "sign", "--digest", "sha256", "--user-secure-id",
                             std::to_string(sid), "--auth-type", "fingerprint"},
                            out),
              0)
        << out;
    ASSERT_EQ(sRun->command({"km", "begin", "--keys", dir(), "--key", "fpkey", "--purpose", "sign", "--digest",
                             "sha256"},
                            out),
              0)
        << out;
    const size_t at = out.find("handle 0x");
    ASSERT_NE(at, std::string::npos) << out;
    const uint64_t operation = std::stoull(out.substr(at + 7, 18), nullptr, 16);
    ASSERT_EQ(authenticate(operation), 0);
    auto e = touchFor(*cb, seen, kFinger, kMatchImpression, {kOnAuthenticated, kOnError});
    ASSERT_TRUE(e);
    ASSERT_EQ(e->code, kOnAuthenticated) << sRun->console();
    EXPECT_EQ(e->ints, (std::vector<int32_t>{sFid, static_cast<int32_t>(kGroup)}));
    ASSERT_EQ(e->bytesLen, kTokenSize);
    uint64_t challenge = 0;
    for (int i = 8; i >= 1; i--) challenge = challenge << 8 | e->bytes[static_cast<size_t>(i)];
    EXPECT_EQ(challenge, operation);
    teephone::writeFile(path("fp-token"), e->bytes);
    teephone::writeFile(path("message"), std::vector<uint8_t>(100, 'm'));
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(operation));
    ASSERT_EQ(sRun->command({"km", "finish", "--handle", hex, "--in", path("message"), "--out", path("sig"),
                             "--auth-token", path("fp-token")},
                            out),
              0)
        << out;
    ASSERT_EQ(sRun->command({"km", "export", "--keys", dir(), "--key", "fpkey", "--out", path("pub.der")}, out), 0)
        << out;
    EXPECT_EQ(teephone::shell("openssl dgst -sha256 -verify " + path("pub.der") + " -keyform DER -signature " +
                                  path("sig") + " " + path("message"),
                              out),
              0)
        << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  }

  // An impostor: the application's no-match result.
  {
    ASSERT_EQ(authenticate(0x5151), 0);
    auto e = touchFor(*cb, seen, kImpostor, 1, {kOnAuthenticated, kOnError});
    ASSERT_TRUE(e);
    if (e->code == kOnAuthenticated)
      EXPECT_EQ(e->ints[0], 0);
    else
      EXPECT_EQ(e->code, kOnError);
    Parcel cancel;
    fw::call(2, fw::request(), &cancel);
  }

  // Enumerate and getIdList agree; the finger survives a phone restart.
  EXPECT_EQ(enumerated(*cb), std::vector<int32_t>{sFid});
  EXPECT_EQ(idList(), std::vector<int32_t>{sFid});

  benchmark(*cb, seen);  // closes the HAL
  sRun->stop();
  ASSERT_TRUE(sRun->start()) << sRun->console();
  cb = openSession();
  EXPECT_EQ(enumerated(*cb), std::vector<int32_t>{sFid});
  EXPECT_EQ(idList(), std::vector<int32_t>{sFid});

  // Remove: onRemove, and the finger is gone from both lists.
  {
    size_t from = cb->events().size();
    Parcel rm = fw::request();
    rm.writeInt32(sFid);
    rm.writeInt32(kGroup);
    EXPECT_EQ(callInt(6, rm), 0);
    auto e = nextEvent(*cb, from, {kOnRemove, kOnError});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, kOnRemove);
    EXPECT_EQ(e->ints, (std::vector<int32_t>{sFid, static_cast<int32_t>(kGroup)}));
    fw::fingerprintService()->script(0, {});
    EXPECT_TRUE(enumerated(*cb).empty());
    EXPECT_TRUE(idList().empty());
  }
  EXPECT_EQ(callInt(10, fw::request()), 0);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--brief") == 0) gBrief = true;
  return RUN_ALL_TESTS();
}
