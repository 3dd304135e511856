// ridgemond end to end: the service manager, the daemon over the test HAL,
// and this process (or probes under other uids) as the framework.
#include "framework.h"
#include "phone.h"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace android;
using phone::hal;
using phone::halCalls;
using phone::logCount;

namespace {

constexpr uint32_t kProbeUid = 10001;

// 69 bytes of 0xab as 138 hex digits, the form in which the test HAL's call lines show a token. It
// matches withBlock(p, 69, 69, 0xab), so a token sent in a parcel can be compared with the one
// that arrived.
std::string token69Hex() {
  std::string h;
  for (int i = 0; i < 69; i++) h += "ab";
  return h;
}

// Appends a count and then a block whose real size is given separately, so that a test can
// announce more than it sends: withBlock(p, 16, 4) claims 16 bytes and holds 4. Parcel pads each
// write to a multiple of four, so a block of 5 bytes takes 8. The extended parcel is the return
// value.
Parcel withBlock(Parcel p, int32_t n, size_t bytes, uint8_t fill = 0x5a) {
  p.writeInt32(n);
  std::vector<uint8_t> b(bytes, fill);
  p.write(b.data(), b.size());
  return p;
}

// rfind with position 0 can match at the start of the string alone, which makes this a prefix
// test.
bool hasCall(const std::vector<std::string> &calls, const std::string &prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

// The HAL calls made from now until there are n of them (bounded wait), for
// calls the daemon makes on its own thread after an event.
std::vector<std::string> waitForCalls(size_t n) {
  // Each halCalls() gives the calls since the previous one, so the batches have to be collected
  // here. 400 rounds with 5 ms pauses bound the sleeping to 2 s. On a timeout the short list is
  // returned and the caller's comparison fails; a last batch may also take the list past n.
  std::vector<std::string> calls;
  for (int i = 0; i < 400 && calls.size() < n; i++) {
    auto more = halCalls();
    calls.insert(calls.end(), more.begin(), more.end());
    if (calls.size() < n) usleep(5000);
  }
  return calls;
}

// Waits (bounded) until the capture file holds text.
void waitForLog(const std::string &text) {
  // Gives up silently after about 2 s of sleeping, so a caller that depends on the text has to
  // check logCount afterwards.
  for (int i = 0; i < 400 && logCount(text) == 0; i++) usleep(5000);
}

// Gives each test a daemon of its own, with an empty permission table and no HAL calls pending.
// The exact log counts in the tests rely on this: they count from the start of that daemon, and a
// repeated message within one test adds to the earlier ones.
class Ridgemond : public ::testing::Test {
protected:
  void SetUp() override {
    phone::dataDir();
    // Callbacks are objects of this process, so it needs binder threads to receive the daemon's
    // calls while the test body runs.
    ProcessState::self()->startThreadPool();
    phone::writePermissions("");
    ASSERT_TRUE(phone::startDaemon());
    // Drops whatever the daemon asked of the HAL while starting, so that the first list a test
    // reads is its own.
    halCalls();
  }
  void TearDown() override { phone::stopDaemon(); }

  // init with a fresh callback of this process, then nativeOpenHal.
  sp<fw::RecordingCallback> openSession(uint32_t slot = 11) {
    // The callback is registered before the HAL is opened, so an event fired right after the open
    // already has a receiver. The open leaves "pv_hal_open" in the call list; tests that compare
    // later calls empty the list first.
    sp<fw::RecordingCallback> cb = new fw::RecordingCallback();
    Parcel data = fw::request(), reply;
    data.writeStrongBinder(cb);
    EXPECT_EQ(fw::call(slot, data, &reply), OK);
    Parcel open;
    EXPECT_EQ(fw::call(9, fw::request(), &open), OK);
    EXPECT_EQ(open.readExceptionCode(), 0);
    EXPECT_EQ(open.readInt64(), 0);
    return cb;
  }
  // Returns the transaction's status and not a value from the reply, because a refused callback
  // shows up as a failed transaction (BAD_VALUE).
  status_t registerCallback(uint32_t code, const sp<IBinder> &cb) {
    Parcel data = fw::request(), reply;
    data.writeStrongBinder(cb);
    return fw::call(code, data, &reply);
  }
  // An int32 result after the no-exception marker.
  int32_t callInt(uint32_t code, const Parcel &data) {
    // The marker has to be read before the value, since a parcel is read in the order it was
    // written. The checks do not end the test: after a failed call the empty reply reads as 0, and
    // the recorded failure is what tells it from a real 0.
    Parcel reply;
    EXPECT_EQ(fw::call(code, data, &reply), OK) << "code " << code;
    EXPECT_EQ(reply.readExceptionCode(), 0);
    return reply.readInt32();
  }
};

// First in this file: the framework's service is not registered yet in
// this process's run.
TEST_F(Ridgemond, SetActiveGroupWithoutFingerprintServiceGivesNoList) {
  Parcel data = fw::request();
  data.writeInt32(3);
  // Five bytes of 'p' are the path "ppppp" of the expected log line. With no service to ask, the
  // HAL gets count=-1, which differs from the count=0 of a framework that answers with an empty
  // list, and the group is still set. The device is null because no open came before.
  data = withBlock(data, 5, 5, 'p');
  EXPECT_EQ(callInt(8, data), 0);
  auto calls = halCalls();
  EXPECT_TRUE(hasCall(calls, "pv_hal_set_active_group dev=null gid=3 count=-1 ids=null")) << calls.size();
  EXPECT_EQ(logCount("2 ridgemond can't get IFingerService"), 1);
  EXPECT_EQ(logCount("2 ridgemond setActiveGroup(3, ppppp, 5)"), 1);
}

// A framework session as the framework runs it, with the test HAL playing
// the application's answers.
TEST_F(Ridgemond, FrameworkSession) {
  // Each step queues its answer or event before the next request, and the calls and callbacks are
  // compared as whole lists at the end, so an extra, missing or reordered one fails the test. The
  // open is left in the call list on purpose: it is the first expected entry.
  sp<fw::RecordingCallback> cb = openSession();
  fw::fingerprintService()->script(0, {});
  Parcel group = fw::request();
  group.writeInt32(0);
  EXPECT_EQ(callInt(8, withBlock(group, 12, 12, 'f')), 0);
  hal("ret pv_hal_pre_enroll 0x5eed");
  Parcel pre;
  ASSERT_EQ(fw::call(5, fw::request(), &pre), OK);
  pre.readExceptionCode();
  EXPECT_EQ(pre.readInt64(), 0x5eed);
  Parcel enroll = withBlock(fw::request(), 69, 69, 0xab);
  enroll.writeInt32(0);
  enroll.writeInt32(60);
  EXPECT_EQ(callInt(3, enroll), 0);
  // Three events with 2, 1 and 0 samples remaining. The hook takes the group before the finger,
  // while the callback gets the finger first, so the last one, "3 0 41 0", arrives as {41, 0, 0}.
  for (int rem = 2; rem >= 0; rem--) EXPECT_EQ(hal("fire notify 3 0 41 " + std::to_string(rem)), "fired");
  fw::fingerprintService()->script(0, {{1, 41}});
  Parcel auth = fw::request();
  // The operation id is written in hex here and shown in decimal by the HAL: 0x0badcafe is
  // 195939070.
  auth.writeInt64(0x0badcafe);
  auth.writeInt32(0);
  EXPECT_EQ(callInt(1, auth), 0);
  EXPECT_EQ(hal("fire notify 5 0 41 " + token69Hex()), "fired");
  EXPECT_EQ(callInt(26, fw::request()), 0);
  EXPECT_EQ(hal("fire notify 6 0 41 0"), "fired");
  Parcel rm = fw::request();
  // The request carries the finger before the group, and the HAL takes them the other way round.
  rm.writeInt32(41);
  rm.writeInt32(0);
  EXPECT_EQ(callInt(6, rm), 0);
  EXPECT_EQ(hal("fire notify 4 0 41"), "fired");
  // The HAL's event numbers differ from the callback's transaction codes: type 3 arrives as code
  // 1, 5 as 3, 6 as 6 and 4 as 5. Calls to the callback do not wait for it to run, hence the wait
  // for six events before comparing.
  auto events = cb->waitFor(6);
  ASSERT_EQ(events.size(), 6u);
  std::vector<uint32_t> codes;
  for (auto &e : events) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{1, 1, 1, 3, 6, 5}));
  EXPECT_EQ(events[2].ints, (std::vector<int32_t>{41, 0, 0}));
  EXPECT_EQ(events[3].ints, (std::vector<int32_t>{41, 0}));
  auto calls = halCalls();
  std::vector<std::string> expected = {
      "pv_hal_open",
      "pv_hal_set_active_group dev=open gid=0 count=0 ids=null",
      "pv_hal_pre_enroll dev=open",
      "pv_hal_enroll dev=open token=" + token69Hex() + " gid=0 timeout=60",
      "pv_hal_authenticate dev=open op=195939070 gid=0",
      "pv_hal_get_id_list dev=open gid=0 capacity=10",
      "pv_hal_enumerate_with_callback dev=open",
      "pv_hal_remove dev=open gid=0 fid=41",
  };
  EXPECT_EQ(calls, expected);
}

// The log lines are expected exactly once, which also shows that the capture begins with this
// daemon. Codes 0 and 36 are the neighbours of the valid range, so an off-by-one in the dispatch
// would reach an operation instead of the base class.
TEST_F(Ridgemond, StartsRegisteredAndAnswersTheInterfaceQuery) {
  EXPECT_EQ(logCount("4 ridgemond Starting ridgemond"), 1);
  EXPECT_EQ(logCount("4 ridgemond PelvarFingerprintDaemon version:ridgemond_v1.1.1"), 1);
  EXPECT_EQ(String8(fw::daemon()->getInterfaceDescriptor()), String8(fw::kDaemonName));
  // Codes outside 1-35 fall through to the base handling.
  for (uint32_t code : {0u, 36u}) {
    Parcel reply;
    EXPECT_EQ(fw::call(code, fw::request(), &reply), UNKNOWN_TRANSACTION) << code;
  }
  EXPECT_TRUE(halCalls().empty());
}

TEST_F(Ridgemond, RefusedRegistrationExitsMinusOne) {
  // The fixture's daemon holds the name and has to go before the decoy can register it. Reading
  // the decoy's status line makes sure the name is taken before the second daemon tries.
  phone::stopDaemon();
  phone::Probe decoy = phone::startProbe(0, {"register", std::string(String8(fw::kDaemonName).string())});
  ASSERT_EQ(phone::readLine(decoy), "status=0");
  // An exit status keeps the low eight bits, so -1 is seen as 255.
  EXPECT_EQ(phone::runDaemonToExit(), 255);
  EXPECT_EQ(logCount("6 ridgemond Couldn't register ridgemond binder service!"), 1);
  // The decoy pauses forever after registering, so it has to be killed.
  phone::kill(decoy);
}

TEST_F(Ridgemond, OperationsReachTheHalAsTabled) {
  openSession();
  halCalls();
  fw::fingerprintService()->script(0, {});
  // Both values need more than 32 bits, so a result cut to an int32 on its way would not compare
  // equal. The second has its top bit set and reads back negative, which is why it is cast to
  // unsigned below.
  hal("ret pv_hal_pre_enroll 0x123456789a");
  hal("ret pv_hal_get_auth_id 0xfedcba9876543210");
  {
    Parcel reply;
    ASSERT_EQ(fw::call(5, fw::request(), &reply), OK);
    reply.readExceptionCode();
    EXPECT_EQ(reply.readInt64(), 0x123456789a);
    Parcel reply7;
    ASSERT_EQ(fw::call(7, fw::request(), &reply7), OK);
    reply7.readExceptionCode();
    EXPECT_EQ(static_cast<uint64_t>(reply7.readInt64()), 0xfedcba9876543210ull);
    EXPECT_EQ(halCalls(), (std::vector<std::string>{"pv_hal_pre_enroll dev=open", "pv_hal_get_auth_id dev=open"}));
  }
  // One row per code: the int32 arguments in the order the request carries them, and the HAL call
  // they must turn into. Row 6 sends {5, 2}, finger then group, and expects gid=2 fid=5.
  struct Case {
    uint32_t code;
    std::vector<int32_t> args;
    std::string call;
  };
  const std::vector<Case> cases = {
      {2, {}, "pv_hal_cancel dev=open"},
      {4, {}, "pv_hal_cancel dev=open"},
      {6, {5, 2}, "pv_hal_remove dev=open gid=2 fid=5"},
      {12, {}, "pv_hal_post_enroll dev=open"},
      {13, {4}, "pv_hal_set_safe_class dev=open value=4"},
      {14, {2}, "pv_hal_navigate dev=open value=2"},
      {15, {}, "pv_hal_test_cancel dev=open"},
      {17, {}, "pv_hal_camera_capture dev=open"},
      {18, {}, "pv_hal_test_cancel dev=open"},
      {22, {}, "pv_hal_screen_on"},
      {23, {}, "pv_hal_screen_off"},
      {24, {}, "pv_hal_start_hbd dev=open"},
      {25, {}, "pv_hal_test_cancel dev=open"},
      {26, {}, "pv_hal_enumerate_with_callback dev=open"},
      {32, {}, "pv_hal_test_cancel dev=open"},
      {33, {1, 9}, "pv_hal_is_id_valid dev=open gid=1 fid=9"},
  };
  for (const Case &c : cases) {
    Parcel data = fw::request();
    for (int32_t a : c.args) data.writeInt32(a);
    // The function name ends at the first space. For a call without arguments, such as
    // pv_hal_screen_on, find gives npos and substr keeps the whole string.
    std::string fn = c.call.substr(0, c.call.find(' '));
    // The scripted result is 100 plus the code, so code 6 must return 106. Codes 2 and 4 share
    // pv_hal_cancel, and the different numbers show that each reply carries the result of its own
    // call. The script is set back to 0 below because later rows use the same functions.
    hal("ret " + fn + " " + std::to_string(100 + c.code));
    EXPECT_EQ(callInt(c.code, data), static_cast<int32_t>(100 + c.code)) << c.code;
    auto calls = halCalls();
    ASSERT_EQ(calls.size(), 1u) << c.code << " " << calls.back();
    EXPECT_EQ(calls[0], c.call) << c.code;
    hal("ret " + fn + " 0");
  }
  EXPECT_EQ(logCount("2 ridgemond google cancel"), 2);
  EXPECT_EQ(logCount("3 ridgemond navigate()"), 1);
  EXPECT_EQ(logCount("3 ridgemond stopNavigation()"), 1);
  EXPECT_EQ(logCount("2 ridgemond remove(fid=5, gid=2)"), 1);
  EXPECT_EQ(logCount("2 ridgemond stopHbd()"), 1);
  EXPECT_EQ(logCount("2 ridgemond enumerate()"), 1);
  EXPECT_EQ(logCount("2 ridgemond isIdValid()"), 1);
  EXPECT_EQ(logCount("2 ridgemond stopAuthenticateFido()"), 1);

  // The raw-byte flags: present, and absent (0).
  for (uint32_t code : {16u, 19u, 28u}) {
    Parcel data = fw::request();
    uint8_t one = 1;
    data.write(&one, 1);
    callInt(code, data);
    callInt(code, fw::request());
  }
  auto calls = halCalls();
  // Two calls per code in the order 16, 19, 28, so even indexes had the byte and odd ones did not:
  // index 3 is code 19 without it, index 4 is code 28 with it.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "pv_hal_enable_fingerprint_module dev=open value=1");
  EXPECT_EQ(calls[1], "pv_hal_enable_fingerprint_module dev=open value=0");
  EXPECT_EQ(calls[3], "pv_hal_enable_ff_feature dev=open value=0");
  EXPECT_EQ(calls[4], "pv_hal_enable_bio_assay_feature dev=open value=1");
}

TEST_F(Ridgemond, TokensOfOtherSizesAreRefused) {
  openSession();
  halCalls();
  // One below, one above and the exact size. The group and timeout follow the block, and the log
  // line naming them is expected three times, so the daemon has to step over a block of the wrong
  // size correctly too. The refusal is a -1 in a successful reply, not a failed transaction.
  for (size_t size : {68u, 70u, 69u}) {
    Parcel data = withBlock(fw::request(), static_cast<int32_t>(size), size, 0xab);
    data.writeInt32(1);
    data.writeInt32(60);
    EXPECT_EQ(callInt(3, data), size == 69 ? 0 : -1) << size;
  }
  auto calls = halCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "pv_hal_enroll dev=open token=" + token69Hex() + " gid=1 timeout=60");
  EXPECT_EQ(logCount("2 ridgemond enroll(gid=1, timeout=60)"), 3);
  EXPECT_EQ(logCount("2 ridgemond enroll() : invalid token size 68"), 1);
  EXPECT_EQ(logCount("2 ridgemond enroll() : invalid token size 70"), 1);

  // reset_lockout shares enroll's message; a missing block keeps the -1 path.
  EXPECT_EQ(callInt(27, withBlock(fw::request(), 68, 68)), -1);
  // Announces 69 bytes but sends 8. The announced size would be right, so it is the missing block
  // that gives -1, and the message then names size 69.
  EXPECT_EQ(callInt(27, withBlock(fw::request(), 69, 8)), -1);
  EXPECT_EQ(callInt(27, withBlock(fw::request(), 69, 69, 0xab)), 0);
  EXPECT_EQ(logCount("2 ridgemond reset_lockout()"), 3);
  // Two by now: one from the enroll request above and one from the reset_lockout request of 68
  // bytes.
  EXPECT_EQ(logCount("2 ridgemond enroll() : invalid token size 68"), 2);
  EXPECT_EQ(logCount("2 ridgemond enroll() : invalid token size 69"), 1);
  calls = halCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "pv_hal_reset_lockout dev=open token=" + token69Hex());
  // A negative count reaches enroll as a missing token.
  Parcel neg = fw::request();
  neg.writeInt32(-1);
  EXPECT_EQ(callInt(3, neg), -1);
  EXPECT_TRUE(halCalls().empty());
}

TEST_F(Ridgemond, SetActiveGroupPathLengths) {
  fw::fingerprintService()->script(0, {{1, 4}, {1, 8}});
  struct Case {
    int32_t n;
    size_t bytes;
    int32_t result;
  };
  // 4095 is the longest path accepted and 4096 the first refused. The last row announces 16 bytes
  // and sends 4, which is refused as a bad length as well. The third row alone reaches the HAL,
  // hence the single call expected below.
  for (const Case &c : std::vector<Case>{{0, 0, -1}, {4096, 4096, -1}, {4095, 4095, 0}, {-3, 0, -1}, {16, 4, -1}}) {
    Parcel data = fw::request();
    data.writeInt32(7);
    EXPECT_EQ(callInt(8, withBlock(data, c.n, c.bytes, 'x')), c.result) << c.n;
  }
  EXPECT_EQ(logCount("6 ridgemond Bad path length: 0"), 1);
  EXPECT_EQ(logCount("6 ridgemond Bad path length: 4096"), 1);
  EXPECT_EQ(logCount("6 ridgemond Bad path length: -3"), 1);
  EXPECT_EQ(logCount("6 ridgemond Bad path length: 16"), 1);
  // liblog cuts the record at 1023 bytes.
  EXPECT_EQ(logCount("2 ridgemond setActiveGroup(7, " + std::string(900, 'x')), 1);
  auto calls = halCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "pv_hal_set_active_group dev=null gid=7 count=2 ids=4,8");
  EXPECT_EQ(logCount("2 ridgemond count = 2"), 1);
}

TEST_F(Ridgemond, EnrolledFingerIdsFromTheFramework) {
  struct Case {
    int32_t exception;
    std::vector<fw::FakeFingerService::Entry> entries;
    // -2 makes the reply announce the real number of entries, as the rows with none and with three
    // show; any other value is announced as it stands. In the third row the entry {0, 0} keeps its
    // place in the list as id 0, so the count stays 3.
    int32_t count;
    std::string call;
  };
  const std::vector<Case> cases = {
      {0, {}, -2, "count=0 ids=null"},
      {-1, {{1, 3}}, -2, "count=-1 ids=null"},
      {0, {{1, 5}, {0, 0}, {1, 9}}, -2, "count=3 ids=5,0,9"},
      // A count the reply cannot hold is a failure, not an allocation.
      {0, {{1, 5}}, 0x7fffffff, "count=-1 ids=null"},
  };
  // No open comes before, so the device is null in each row. The count tells the cases apart: 0
  // for an empty list, -1 for a list that could not be had.
  for (const Case &c : cases) {
    fw::fingerprintService()->script(c.exception, c.entries, c.count);
    Parcel data = fw::request();
    data.writeInt32(2);
    callInt(8, withBlock(data, 4, 4, 'd'));
    auto calls = halCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "pv_hal_set_active_group dev=null gid=2 " + c.call);
  }
}

TEST_F(Ridgemond, AuthenticateAlwaysSyncsTheFingerList) {
  openSession();
  fw::fingerprintService()->script(0, {{1, 1}});
  Parcel group = fw::request();
  group.writeInt32(6);
  callInt(8, withBlock(group, 1, 1, '/'));
  halCalls();
  // A failing authentication must pass its status back unchanged and still be followed by the list
  // request, so both rounds expect the same two calls in the same order.
  for (int32_t status : {0, 1004}) {
    hal("ret pv_hal_authenticate " + std::to_string(status));
    Parcel data = fw::request();
    // Eight different bytes, so that a swapped or shortened operation id would show; in decimal it
    // is 72623859790382856.
    data.writeInt64(0x0102030405060708);
    data.writeInt32(6);
    EXPECT_EQ(callInt(1, data), status);
    auto calls = halCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "pv_hal_authenticate dev=open op=72623859790382856 gid=6");
    EXPECT_EQ(calls[1], "pv_hal_get_id_list dev=open gid=6 capacity=10");
  }
  EXPECT_EQ(logCount("2 ridgemond authenticate(gid=6)"), 2);
  EXPECT_EQ(logCount("2 ridgemond syncFingerList()"), 2);
  // A nonzero result from the HAL's list function is logged as an error. The request that follows
  // is empty, so its operation id and group read as 0; its result is of no interest here.
  hal("ret pv_hal_get_id_list 3");
  callInt(1, fw::request());
  EXPECT_EQ(logCount("2 ridgemond get id list error"), 1);
  // The framework failing: logged, and the HAL's list is not asked for.
  fw::fingerprintService()->script(-1, {});
  halCalls();
  Parcel sync;
  // Code 29 runs the sync without an authentication, so an empty call list shows that the sync
  // stops at the framework's failure.
  ASSERT_EQ(fw::call(29, fw::request(), &sync), OK);
  EXPECT_EQ(logCount("2 ridgemond can't get list"), 1);
  EXPECT_TRUE(halCalls().empty());
}

TEST_F(Ridgemond, IdListNeverSendsMoreThanTwenty) {
  std::string ids;
  // Builds " 1 2 ... 25", to which the table adds the announced number in front.
  for (int i = 1; i <= 25; i++) ids += " " + std::to_string(i);
  struct Case {
    std::string script;
    int32_t count;
  };
  // The HAL reports 25 ids, then 3, then a negative count. The reply must hold 20, 3 and 0, since
  // the daemon offers room for 20 (capacity=20 below) and must not trust a larger or negative
  // number.
  for (const Case &c : std::vector<Case>{{"25" + ids, 20}, {"3 7 8 9", 3}, {"-4", 0}}) {
    hal("ids " + c.script);
    Parcel data = fw::request();
    data.writeInt32(1);
    Parcel reply;
    ASSERT_EQ(fw::call(34, data, &reply), OK);
    EXPECT_EQ(reply.readExceptionCode(), 0);
    ASSERT_EQ(reply.readInt32(), c.count);
    // The short list starts at 7 and the long one at 1, so position i holds 7 + i or 1 + i. The
    // check for remaining data after the loop catches ids sent beyond the count.
    for (int32_t i = 0; i < c.count; i++) EXPECT_EQ(reply.readInt32(), c.count == 3 ? 7 + i : 1 + i);
    EXPECT_EQ(reply.dataAvail(), 0u);
  }
  EXPECT_EQ(halCalls()[0], "pv_hal_get_id_list dev=null gid=1 capacity=20");
  EXPECT_EQ(logCount("3 ridgemond server call getIdList return:0"), 3);
  EXPECT_EQ(logCount("2 ridgemond getIdList()"), 3);
}

TEST_F(Ridgemond, InPlaceBlocksOfTestDumpAndFido) {
  openSession();
  halCalls();
  // Code 30 asks for the DUMP permission, as PermissionsAndTokens shows; this row grants it to uid
  // 0, the uid of this process.
  phone::writePermissions("0 android.permission.DUMP\n");
  struct Case {
    uint32_t code;
    int32_t n;
    size_t bytes;
    status_t status;
  };
  const std::vector<Case> cases = {
      {21, 3, 3, OK}, {21, -1, 0, BAD_VALUE}, {21, 100, 8, BAD_VALUE}, {21, 0, 0, OK},
      {30, 2, 2, OK}, {30, -5, 0, BAD_VALUE}, {30, 64, 4, BAD_VALUE},
  };
  // Each code is tried with a real block, a negative count and a count larger than the data.
  // Unlike a bad token, which gives a -1 result, these fail the transaction itself with BAD_VALUE.
  // A count of 0 is a valid empty block for code 21.
  for (const Case &c : cases) {
    Parcel data = fw::request();
    data.writeInt32(42);
    Parcel reply;
    EXPECT_EQ(fw::call(c.code, withBlock(data, c.n, c.bytes, 0x11), &reply), c.status) << c.code << " " << c.n;
  }
  auto calls = halCalls();
  // Of the seven requests, those with status OK reach the HAL: two for code 21 and one for code
  // 30.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "pv_hal_test_cmd dev=open cmd=42 len=3 data=111111");
  EXPECT_EQ(calls[1], "pv_hal_test_cmd dev=open cmd=42 len=0 data=");
  EXPECT_EQ(calls[2], "pv_hal_dump_cmd dev=open cmd=42 len=2 data=1111");

  Parcel fido = fw::request();
  fido.writeInt32(9);
  fido = withBlock(fido, 2, 2, 0xaa);
  fido = withBlock(fido, 3, 3, 0xcc);
  EXPECT_EQ(callInt(31, fido), 0);
  Parcel missing = fw::request();
  missing.writeInt32(9);
  missing = withBlock(missing, 2, 2, 0xaa);
  // Announces a second block of 40 bytes with nothing behind it. The request must be refused as a
  // whole although its first block is good, so neither a HAL call nor a second
  // "authenticateFido()" line may appear.
  missing.writeInt32(40);
  Parcel reply;
  EXPECT_EQ(fw::call(31, missing, &reply), BAD_VALUE);
  calls = halCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "pv_hal_authenticate_fido dev=open gid=9 aaid=aaaa challenge=cccccc");
  EXPECT_EQ(logCount("2 ridgemond authenticateFido()"), 1);
}

TEST_F(Ridgemond, InvokeFidoCommandLeavesItsOutputUntouched) {
  struct Case {
    int32_t n;
    size_t bytes;
    int32_t capacity;
    status_t status;
  };
  // 0 and 65536 are the ends of the accepted capacity range, -1 and 65537 the first values outside
  // it. The last two rows have a good capacity but an input block that is negative or shorter than
  // announced.
  const std::vector<Case> cases = {
      {3, 3, 8, OK}, {0, 0, 0, OK}, {3, 3, 65536, OK},
      {3, 3, -1, BAD_VALUE}, {3, 3, 65537, BAD_VALUE}, {-2, 0, 8, BAD_VALUE}, {12, 4, 8, BAD_VALUE},
  };
  for (const Case &c : cases) {
    Parcel data = withBlock(fw::request(), c.n, c.bytes, 0x33);
    data.writeInt32(c.capacity);
    Parcel reply;
    ASSERT_EQ(fw::call(35, data, &reply), c.status) << c.capacity;
    if (c.status != OK) continue;
    EXPECT_EQ(reply.readExceptionCode(), 0);
    // The reply holds the capacity twice and then that many bytes. They are expected to be zero
    // because nothing fills the output, and readInplace must give a valid pointer even for a
    // capacity of 0.
    EXPECT_EQ(reply.readInt32(), c.capacity);
    EXPECT_EQ(reply.readInt32(), c.capacity);
    auto *block = static_cast<const uint8_t *>(reply.readInplace(static_cast<size_t>(c.capacity)));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + c.capacity, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(reply.dataAvail(), 0u);
  }
  // The entry line is logged for all seven requests, the refused ones included, and the "not
  // supported" line for the three that were accepted.
  EXPECT_EQ(logCount("3 ridgemond  server, invoke_fido_command"), 7);
  EXPECT_EQ(logCount("3 ridgemond fido is not supported."), 3);
  EXPECT_EQ(logCount("3 ridgemond  server call invoke_fido_command return:0x0, receiveLen:8"), 1);
  EXPECT_EQ(logCount("3 ridgemond  server call invoke_fido_command return:0x0, receiveLen:0"), 1);
  EXPECT_TRUE(halCalls().empty());
}

TEST_F(Ridgemond, HooksReachTheRightCallback) {
  sp<fw::RecordingCallback> test = new fw::RecordingCallback();
  ASSERT_EQ(registerCallback(20, test), OK);
  // No main callback yet: every notify is dropped, even for the test one.
  Parcel open;
  ASSERT_EQ(fw::call(9, fw::request(), &open), OK);
  // Heart beats go to the test callback, as shown further down, but without a main callback even
  // they are dropped.
  EXPECT_EQ(hal("fire notify 8 1 2 2 10 20"), "fired");
  EXPECT_EQ(logCount("6 ridgemond Invalid callback object"), 1);
  sp<fw::RecordingCallback> main = new fw::RecordingCallback();
  ASSERT_EQ(registerCallback(11, main), OK);

  // Eight events, of which types 2 and 7 are unknown to notify and leave a log line instead, so
  // six are to arrive. They are delivered as codes 1, 2, 3, 5, 6 and 4 in the order fired.
  EXPECT_EQ(hal("fire notify 3 1 7 2"), "fired");
  EXPECT_EQ(hal("fire notify 1 6"), "fired");
  EXPECT_EQ(hal("fire notify 5 1 7 " + token69Hex()), "fired");
  EXPECT_EQ(hal("fire notify 4 1 7"), "fired");
  EXPECT_EQ(hal("fire notify 6 1 7 0"), "fired");
  EXPECT_EQ(hal("fire notify -1 5"), "fired");
  EXPECT_EQ(hal("fire notify 2"), "fired");  // not a type the daemon knows
  EXPECT_EQ(hal("fire notify 7 3 41"), "fired");  // test results go to test_notify
  auto events = main->waitFor(6);
  ASSERT_EQ(events.size(), 6u);
  for (auto &e : events) {
    EXPECT_TRUE(e.tokenOk);
    // The device id must be the same nonzero number in all the events of one open session.
    EXPECT_EQ(e.devId, events[0].devId);
  }
  EXPECT_NE(events[0].devId, 0);
  EXPECT_EQ(events[0].code, 1u);
  EXPECT_EQ(events[0].ints, (std::vector<int32_t>{7, 1, 2}));
  EXPECT_EQ(events[1].code, 2u);
  EXPECT_EQ(events[2].code, 3u);
  EXPECT_EQ(events[2].bytesLen, 69);
  EXPECT_EQ(events[2].bytes, std::vector<uint8_t>(69, 0xab));
  EXPECT_EQ(events[3].code, 5u);
  EXPECT_EQ(events[3].ints, (std::vector<int32_t>{7, 1}));
  EXPECT_EQ(events[4].code, 6u);
  EXPECT_EQ(events[5].code, 4u);
  EXPECT_EQ(events[5].ints, (std::vector<int32_t>{5}));
  EXPECT_EQ(logCount("3 ridgemond onEnrollResult(fid=7, gid=1, rem=2)"), 1);
  EXPECT_EQ(logCount("3 ridgemond onAcquired(6)"), 1);
  EXPECT_EQ(logCount("3 ridgemond onAuthenticated(fid=7, gid=1)"), 1);
  EXPECT_EQ(logCount("3 ridgemond onRemove(fid=7, gid=1)"), 1);
  EXPECT_EQ(logCount("3 ridgemond onEnumerate."), 1);
  EXPECT_EQ(logCount("3 ridgemond onError(5)"), 1);
  EXPECT_EQ(logCount("6 ridgemond invalid msg type: 2"), 1);
  EXPECT_EQ(logCount("6 ridgemond invalid msg type: 7"), 1);

  // Heart beat and FIDO through notify, and everything through test_notify,
  // go to the test callback.
  EXPECT_EQ(hal("fire notify 8 1 2 3 10 20 30"), "fired");
  EXPECT_EQ(hal("fire notify 8 4 5 -1"), "fired");
  EXPECT_EQ(hal("fire notify 9 12 c0ffee"), "fired");
  // The group comes first here too: "3 2 8 1" arrives as {8, 2, 1}.
  EXPECT_EQ(hal("fire test_notify 3 2 8 1"), "fired");
  EXPECT_EQ(hal("fire test_notify 7 3 41424344"), "fired");
  // The trailing number is the length passed to the hook. With 2, the five bytes 41 to 45 are cut
  // to "AB"; without a number, as in the line before, all the bytes arrive. The "-" in the next
  // line stands for no data and arrives as length -1, not as an empty block.
  EXPECT_EQ(hal("fire test_notify 7 4 4142434445 2"), "fired");
  EXPECT_EQ(hal("fire test_notify 7 5 - 0"), "fired");
  EXPECT_EQ(hal("fire test_notify 2"), "fired");
  EXPECT_EQ(hal("fire dump 77 0102"), "fired");
  // Nine events were fired, and test_notify with the unknown type 2 delivers nothing, which leaves
  // eight.
  auto tests = test->waitFor(8);
  ASSERT_EQ(tests.size(), 8u);
  EXPECT_EQ(tests[0].code, 8u);
  EXPECT_EQ(tests[0].ints, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(tests[0].array, (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(tests[1].arrayCount, -1);
  EXPECT_EQ(tests[2].code, 10u);
  EXPECT_EQ(tests[2].ints, (std::vector<int32_t>{12}));
  EXPECT_EQ(tests[2].bytes, (std::vector<uint8_t>{0xc0, 0xff, 0xee}));
  EXPECT_EQ(tests[3].code, 1u);
  EXPECT_EQ(tests[3].ints, (std::vector<int32_t>{8, 2, 1}));
  EXPECT_EQ(tests[4].code, 7u);
  EXPECT_EQ(tests[4].bytes, (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
  EXPECT_EQ(tests[5].bytes, (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(tests[6].bytesLen, -1);
  EXPECT_EQ(tests[7].code, 9u);
  EXPECT_EQ(tests[7].ints, (std::vector<int32_t>{77}));
  EXPECT_EQ(tests[7].bytes, (std::vector<uint8_t>{1, 2}));
  // Still the six from before, so none of the test events reached the main callback as well.
  EXPECT_EQ(main->events().size(), 6u);
  EXPECT_EQ(logCount("3 ridgemond onHBD."), 2);
  EXPECT_EQ(logCount("3 ridgemond Authenticated Fido fingerId: 12"), 1);
  EXPECT_EQ(logCount("3 ridgemond onTestCmd(cmd_id = 3, result = ABCD, result_len = 4)"), 1);
  EXPECT_EQ(logCount("3 ridgemond onTestCmd(cmd_id = 4, result = AB, result_len = 2)"), 1);
  EXPECT_EQ(logCount("3 ridgemond onTestCmd(cmd_id = 5, result = , result_len = 0)"), 1);
  // The second one comes from test_notify, the first from notify above.
  EXPECT_EQ(logCount("6 ridgemond invalid msg type: 2"), 2);
}

TEST_F(Ridgemond, HeartBeatWithoutTestCallback) {
  sp<fw::RecordingCallback> main = openSession();
  EXPECT_EQ(hal("fire notify 8 1 2 0"), "fired");
  EXPECT_EQ(hal("fire notify 9 1 00"), "fired");
  EXPECT_EQ(hal("fire test_notify 3 1 1 1"), "fired");
  EXPECT_EQ(hal("fire dump 1 00"), "fired");
  // The four events have no receiver and leave two messages of each wording. They must not go to
  // the main callback instead, which the last check confirms.
  EXPECT_EQ(logCount("6 ridgemond Invalid testCallback object"), 2);
  EXPECT_EQ(logCount("6 ridgemond Invalid callback object"), 2);
  EXPECT_TRUE(main->events().empty());
}

TEST_F(Ridgemond, OpenCloseAndReopen) {
  sp<fw::RecordingCallback> cb = openSession();
  auto calls = halCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "pv_hal_open");
  EXPECT_EQ(hal("fire notify 1 1"), "fired");
  // A second open closes the first session; its device id is a new one.
  Parcel again;
  ASSERT_EQ(fw::call(9, fw::request(), &again), OK);
  EXPECT_EQ(hal("fire notify 1 2"), "fired");
  calls = halCalls();
  // The close has to come first: the old device is given up before a new one is opened. The
  // changed device id lets a receiver tell events of the two sessions apart.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "pv_hal_close dev=open");
  EXPECT_EQ(calls[1], "pv_hal_open");
  auto events = cb->waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].devId, events[1].devId);
  EXPECT_NE(events[1].devId, 0);

  EXPECT_EQ(callInt(10, fw::request()), 0);
  // "closed" is the test HAL's answer when no device is open to fire the event through.
  EXPECT_EQ(hal("fire notify 1 3"), "closed");
  // A failed open leaves the device null.
  hal("ret pv_hal_open -5");
  Parcel failed;
  ASSERT_EQ(fw::call(9, fw::request(), &failed), OK);
  failed.readExceptionCode();
  // The caller gets -22 and not the HAL's own -5.
  EXPECT_EQ(failed.readInt64(), -22);
  EXPECT_EQ(hal("fire notify 1 4"), "closed");
  // An operation after a failed open still reaches the HAL, with a null device.
  callInt(2, fw::request());
  calls = halCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "pv_hal_close dev=open");
  EXPECT_EQ(calls[1], "pv_hal_open");
  EXPECT_EQ(calls[2], "pv_hal_cancel dev=null");
  EXPECT_EQ(logCount("2 ridgemond nativeOpenHal()"), 3);
  // Three opens but two closes: one from the second open and one from code 10. The failed open
  // found no device to close.
  EXPECT_EQ(logCount("2 ridgemond nativeCloseHal()"), 2);
}

TEST_F(Ridgemond, NullCallbacksAreRefusedAndLeaveTheSlot) {
  sp<fw::RecordingCallback> cb = openSession();
  for (uint32_t code : {11u, 20u}) {
    Parcel data = fw::request(), reply;
    // Two ways of sending no callback: a null binder here, and a request without any binder below.
    // The event afterwards shows that the main callback registered before is still in place.
    data.writeStrongBinder(nullptr);
    EXPECT_EQ(fw::call(code, data, &reply), BAD_VALUE);
    Parcel empty;
    EXPECT_EQ(fw::call(code, fw::request(), &empty), BAD_VALUE);
  }
  EXPECT_EQ(hal("fire notify 1 9"), "fired");
  EXPECT_EQ(cb->waitFor(1).size(), 1u);
}

TEST_F(Ridgemond, PermissionsAndTokens) {
  struct Case {
    std::string table;
    std::string args;
    std::vector<uint32_t> allowed;
  };
  std::vector<uint32_t> allButDump;
  for (uint32_t c = 1; c <= 35; c++)
    if (c != 30) allButDump.push_back(c);
  // The fourth row has the right digits followed by an "x" and must not count as the probe's uid.
  // The last row holds both permissions but sends the wrong interface token, which is refused for
  // each code regardless.
  const std::vector<Case> cases = {
      {"", "good", {}},
      {std::to_string(kProbeUid) + " android.permission.MANAGE_FINGERPRINT\n", "good", allButDump},
      {std::to_string(kProbeUid) + " android.permission.DUMP\n", "good", {30}},
      {"# a comment\n" + std::to_string(kProbeUid) + "x android.permission.DUMP\n", "good", {}},
      {std::to_string(kProbeUid) + " android.permission.MANAGE_FINGERPRINT android.permission.DUMP\n", "bad", {}},
  };
  for (const Case &c : cases) {
    phone::writePermissions(c.table);
    phone::Probe p = phone::startProbe(kProbeUid, {"codes", c.args});
    std::string out = phone::finish(p);
    for (uint32_t code = 1; code <= 35; code++) {
      bool allowed = std::find(c.allowed.begin(), c.allowed.end(), code) != c.allowed.end();
      // -1 is the value of PERMISSION_DENIED. The newline in front keeps code 1 from matching
      // inside "11=-1" or "21=-1"; the output gets one too, for its first line.
      std::string refused = "\n" + std::to_string(code) + "=-1\n";
      // Any other status counts as allowed: the probe's requests are empty, so some codes fail
      // with BAD_VALUE after passing the permission check.
      EXPECT_EQ(("\n" + out).find(refused) == std::string::npos, allowed) << c.table << " code " << code;
    }
    // Where nothing is allowed the HAL must not have been touched. The call after it clears the
    // list for the next row, as the allowed codes do reach the HAL.
    if (c.allowed.empty()) {
      EXPECT_TRUE(halCalls().empty()) << c.table;
    }
    halCalls();
  }
  // This process is uid 0 and passes, yet a wrong token is refused for it too.
  for (uint32_t code : {1u, 29u, 35u}) {
    Parcel reply;
    EXPECT_EQ(fw::call(code, fw::request(false), &reply), PERMISSION_DENIED);
  }
  EXPECT_TRUE(halCalls().empty());
}

TEST_F(Ridgemond, CallerIdentityIsTheKernels) {
  sp<IBinder> who = new fw::WhoAmI();
  ASSERT_EQ(defaultServiceManager()->addService(String16("ridgemond.test.whoami"), who), OK);
  // Two uids, so that a constant answer could not pass. The probe prints "own" when the pid the
  // service saw is the probe's.
  for (uid_t uid : {kProbeUid, uid_t{10077}}) {
    phone::Probe p = phone::startProbe(uid, {"whoami"});
    EXPECT_EQ(phone::finish(p), "uid=" + std::to_string(uid) + " pid=own\n");
  }
}

TEST_F(Ridgemond, DeathOfTheFrameworkClosesTheHal) {
  phone::writePermissions(std::to_string(kProbeUid) + " android.permission.MANAGE_FINGERPRINT\n");
  // The delay of 0 has to be given because the probe looks for "twice" in the argument after it.
  phone::Probe fwk = phone::startProbe(kProbeUid, {"hold-main", "0", "twice"});
  ASSERT_EQ(phone::readLine(fwk), "ready");
  // Reading the list here also empties it, so that the close is all that is left to wait for after
  // the kill.
  EXPECT_EQ(halCalls(), (std::vector<std::string>{"pv_hal_open"}));
  phone::kill(fwk);
  // Linked once although registered twice: one notice, one close.
  EXPECT_EQ(waitForCalls(1), (std::vector<std::string>{"pv_hal_close dev=open"}));
  EXPECT_EQ(logCount("3 ridgemond binder died"), 1);
  EXPECT_EQ(hal("fire notify 1 1"), "closed");
  // A new framework starts over.
  sp<fw::RecordingCallback> cb = openSession();
  EXPECT_EQ(hal("fire notify 1 1"), "fired");
  EXPECT_EQ(cb->waitFor(1).size(), 1u);
}

TEST_F(Ridgemond, DeathOfTheTestCallbackOnlyForgetsIt) {
  sp<fw::RecordingCallback> cb = openSession();
  halCalls();
  phone::Probe probe = phone::startProbe(0, {"hold-test"});
  ASSERT_EQ(phone::readLine(probe), "ready");
  EXPECT_EQ(hal("fire test_notify 1 1"), "fired");
  phone::kill(probe);
  // The daemon forgets the callback on its own thread: fire until it has.
  for (int i = 0; i < 400 && logCount("6 ridgemond Invalid callback object") == 0; i++) {
    // Before the daemon hears of the death, a fired event still goes to the dead callback without
    // this message. The loop ends at the first message, which is why exactly one is expected
    // below.
    EXPECT_EQ(hal("fire test_notify 1 2"), "fired");
    usleep(5000);
  }
  EXPECT_EQ(logCount("3 ridgemond binder died"), 1);
  EXPECT_EQ(logCount("6 ridgemond Invalid callback object"), 1);
  EXPECT_TRUE(halCalls().empty());  // the HAL stays open
  EXPECT_EQ(hal("fire notify 1 3"), "fired");
  EXPECT_EQ(cb->waitFor(1).size(), 1u);
}

TEST_F(Ridgemond, DeathOfAReplacedCallbackChangesNothing) {
  phone::Probe old = phone::startProbe(0, {"hold-main"});
  ASSERT_EQ(phone::readLine(old), "ready");
  sp<fw::RecordingCallback> cb = new fw::RecordingCallback();
  ASSERT_EQ(registerCallback(11, cb), OK);
  halCalls();
  phone::kill(old);
  // Unlinked when replaced: its death is not even heard.
  sp<fw::RecordingCallback> marker = new fw::RecordingCallback();
  // A second probe serves as a time mark: waiting for the notice of its death gives a notice for
  // the first probe time to appear as well. A total of one then shows that the replaced callback
  // was no longer watched.
  phone::Probe probe = phone::startProbe(0, {"hold-test"});
  ASSERT_EQ(phone::readLine(probe), "ready");
  phone::kill(probe);
  waitForLog("3 ridgemond binder died");
  EXPECT_EQ(logCount("3 ridgemond binder died"), 1);  // the test callback's only
  EXPECT_TRUE(halCalls().empty());
  EXPECT_EQ(hal("fire notify 1 7"), "fired");
  EXPECT_EQ(cb->waitFor(1).size(), 1u);
}

TEST_F(Ridgemond, CallbackDyingInAFloodOfOneWayCalls) {
  phone::Probe slow = phone::startProbe(0, {"hold-main", "20"});
  ASSERT_EQ(phone::readLine(slow), "ready");
  // More events than the callback's queue holds: the excess is dropped.
  EXPECT_EQ(hal("burst 300 notify 1 4"), "fired");
  phone::kill(slow);
  waitForLog("3 ridgemond binder died");
  // Counts events handled by the daemon, not delivered ones, so the full number is expected even
  // though some were dropped.
  EXPECT_EQ(logCount("3 ridgemond onAcquired(4)"), 300);
  // Both the daemon and the service manager keep serving.
  sp<fw::RecordingCallback> cb = openSession();
  EXPECT_EQ(hal("fire notify 1 5"), "fired");
  EXPECT_EQ(cb->waitFor(1).size(), 1u);
  // checkService asks once and does not wait, so a null here means the name is gone.
  EXPECT_NE(defaultServiceManager()->checkService(String16(fw::kDaemonName)), nullptr);
}

TEST_F(Ridgemond, CallbacksReplacedWhileTheHalFiresEvents) {
  sp<fw::RecordingCallback> a = openSession();
  sp<fw::RecordingCallback> b = new fw::RecordingCallback();
  constexpr int kEvents = 400;
  // kEvents needs no capture: it is a constant, and to_string takes it by value.
  std::thread firing([] { EXPECT_EQ(phone::hal("burst " + std::to_string(kEvents) + " notify 1 3"), "fired"); });
  for (int i = 0; i < 100; i++) {
    // The two callbacks swap the main and test slots on each round, so an event may meet any state
    // of the exchange. The last round, i = 99, leaves a as the main callback.
    ASSERT_EQ(registerCallback(11, i % 2 ? a : b), OK);
    ASSERT_EQ(registerCallback(20, i % 2 ? b : a), OK);
  }
  firing.join();
  EXPECT_EQ(logCount("3 ridgemond onAcquired(3)"), kEvents);
  // Each event reached one callback at most (a full queue drops some).
  ASSERT_EQ(hal("fire notify 1 4"), "fired");
  // The exact number depends on timing, so only its limits are checked: at most the 400 of the
  // burst and the one after it, and at least one.
  size_t got = a->events().size() + b->events().size();
  EXPECT_LE(got, static_cast<size_t>(kEvents) + 1);
  EXPECT_GE(got, 1u);
  for (auto *cb : {a.get(), b.get()})
    for (auto &e : cb->events()) EXPECT_TRUE(e.tokenOk && e.code == 2);
  // A race in the exchange need not change any count above, so the sanitizer's reports are checked
  // as well.
  EXPECT_EQ(phone::sanitizerReports(), 0);
}

}  // namespace
