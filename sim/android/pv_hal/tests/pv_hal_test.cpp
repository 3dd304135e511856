// libpv_hal against a scripted application behind a real run socket: the
// phone's socket server (DriverSocketServer) in this process, with a driver
// port that answers the fingerprint commands as the test scripts them and a
// sensor whose interrupt line the test raises.
#include <pv_hal.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "driver_socket.h"
#include "nw_fingerprint.h"
#include "nw_fingerprint_irq.h"

namespace {

namespace fp = teesim::fp;
using Clock = std::chrono::steady_clock;

// Drives the HAL's C entry points against a phone in the same process and checks both ends: the
// commands that reach the application and the messages that reach the hooks. A test scripts mPhone
// first, with standing answers for commands and a queue of one-shot edits for interrupts, then
// calls the HAL. Replies pass through the run socket, and the HAL's threads turn them into hook
// calls that record() copies into gHeard. Tests wait on that list with waitHeard, because hooks
// run apart from the calling thread. The fixture resets these globals for each test. Offsets are
// relative to the payload and words are little-endian.
void put32(fp::Bytes &d, size_t payloadOffset, uint32_t v) {
  for (int i = 0; i < 4; i++) d[fp::kPrefixBytes + payloadOffset + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads from the highest byte down, so the stored bytes 88 77 66 55 give 0x55667788, the inverse
// of put32.
uint32_t get32(const fp::Bytes &d, size_t payloadOffset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | d[fp::kPrefixBytes + payloadOffset + static_cast<size_t>(i)];
  return v;
}

// The application as the test scripts it, and the sensor's line.
class ScriptedPhone : public teesim::DriverPort, public teesim::SensorPort {
public:
  using Edit = std::function<void(fp::Bytes &data)>; // the command's data, prefix included
  // One command as it arrived; data is copied before the scripted edit runs, so tests see what the
  // HAL sent and not the reply.
  struct Sent {
    uint32_t category, command;
    fp::Bytes data;
  };

  // Echoes the request back with the scripted edit applied to its data. The edit runs with mMu
  // held, so it must not call back into this object, and it must keep the data's size because the
  // result is copied over the request buffer.
  nwsim::DriverReply request(uint32_t, std::span<const uint8_t> request, uint32_t, size_t reply_bytes) override {
    std::unique_lock lock(mMu);
    fp::Bytes buffer(request.begin(), request.end());
    fp::Bytes data(buffer.begin() + fp::kHeaderBytes, buffer.end());
    // The category is a single header byte at offset 8; the command is the first word of the data
    // that follows the header.
    const uint32_t category = buffer[8], command = data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24;
    mSent.push_back({category, command, data});
    if (command == fp::kIrqCommand) {
      if (!mIrq.empty()) {
        Edit e = std::move(mIrq.front());
        mIrq.pop_front();
        e(data);
      }
      // The line stays up while more edits are queued: with two waiting, the first reply leaves it
      // raised and the second lowers it.
      mLine = !mIrq.empty();
    } else if (auto it = mAnswers.find(command); it != mAnswers.end()) {
      // Found answers stay in place for later calls. A command without a script is echoed
      // unedited, which is how 1000 and 1005 succeed during a normal open.
      it->second(data);
    }
    // Wakes drained() as well as wait_irq, since both wait on the same condition variable.
    mCv.notify_all();
    std::copy(data.begin(), data.end(), buffer.begin() + fp::kHeaderBytes);
    buffer.resize(std::min(buffer.size(), reply_bytes));
    return {nwsim::NwStatus::Ok, static_cast<uint32_t>(buffer.size()), buffer, {}};
  }

  teesim::SensorAnswer touch(uint64_t, uint64_t) override { return {false, false, "unused"}; }
  teesim::SensorAnswer lift() override { return {false, false, "unused"}; }
  teesim::SensorAnswer drift(int32_t) override { return {false, false, "unused"}; }
  // Returns early when the line is up, otherwise after the timeout; a timeout is answered the same
  // way, just with the line reported low.
  teesim::SensorAnswer wait_irq(uint32_t timeout_ms) override {
    std::unique_lock lock(mMu);
    mCv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return mLine; });
    return {true, mLine, {}};
  }

  // The line rises for one interrupt, answered by `e`.
  void interrupt(Edit e) {
    // Edit and line change under one lock, so an IRQ command prompted by the raised line finds its
    // edit already queued.
    std::lock_guard lock(mMu);
    mIrq.push_back(std::move(e));
    mLine = true;
    mCv.notify_all();
  }
  void answer(uint32_t command, Edit e) {
    std::lock_guard lock(mMu);
    mAnswers[command] = std::move(e);
  }
  // Hands out a copy, so a test can walk it while the HAL's threads go on sending.
  std::vector<Sent> sent() {
    std::lock_guard lock(mMu);
    return mSent;
  }
  std::vector<uint32_t> commands() {
    std::vector<uint32_t> ids;
    for (const Sent &s : sent()) ids.push_back(s.command);
    return ids;
  }
  // Waits (bounded) until every scripted interrupt was answered.
  bool drained() {
    std::unique_lock lock(mMu);
    // True means the phone has answered, not that the hooks have run, so tests follow it with
    // waitHeard.
    return mCv.wait_for(lock, std::chrono::seconds(5), [&] { return mIrq.empty() && !mLine; });
  }

private:
  std::mutex mMu;
  std::condition_variable mCv;
  bool mLine = false;
  std::deque<Edit> mIrq;
  std::map<uint32_t, Edit> mAnswers;
  std::vector<Sent> mSent;
};

// What the hooks received, copied out of the HAL's records.
struct Heard {
  // The HAL's message type, plus 100 when it came through the test hook, or 1000 for a dump
  // record.
  int32_t type;
  std::vector<uint32_t> words; // payload words from byte 8
  std::vector<uint8_t> bytes;  // token, test result or dump data
};
std::mutex gHeardMu;
std::vector<Heard> gHeard;
// Set once pv_hal_close has returned; any hook call that sees it set is counted in gAfterClose.
std::atomic<bool> gClosed{false};
std::atomic<int> gAfterClose{0};

void record(const pv_hal_msg *m, bool test) {
  if (gClosed) gAfterClose++;
  Heard h{m->type, {}, {}};
  // Copies the three words at byte 8 whatever the type is; an enrolment step, for instance, reads
  // as group, finger, samples remaining. Which of them mean something depends on the type.
  const auto *w = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(m) + 8);
  h.words.assign(w, w + 3);
  if (m->type == PV_HAL_MSG_AUTHENTICATED) h.bytes.assign(m->data.authenticated.token, m->data.authenticated.token + 69);
  if (m->type == PV_HAL_MSG_FIDO_AUTHENTICATED)
    h.bytes.assign(pv_hal_msg_fido_data(m), pv_hal_msg_fido_data(m) + m->data.fido.data_len);
  if (m->type == PV_HAL_MSG_TEST_RESULT) h.bytes.assign(m->data.test.result, m->data.test.result + m->data.test.result_len);
  if (test) h.type += 100;
  std::lock_guard lock(gHeardMu);
  gHeard.push_back(std::move(h));
}
void onNotify(const pv_hal_msg *m) { record(m, false); }
void onTestNotify(const pv_hal_msg *m) { record(m, true); }
void onDump(const pv_hal_dump_msg *m) {
  Heard h{1000, {m->cmd_id}, std::vector<uint8_t>(m->data, m->data + m->data_len)};
  std::lock_guard lock(gHeardMu);
  gHeard.push_back(std::move(h));
}

// Returns as soon as n messages are there, or whatever has arrived at the limit, so callers must
// check the size themselves. Asking for one more than expected with a short limit shows that
// nothing else comes.
std::vector<Heard> waitHeard(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = Clock::now() + limit;
  for (;;) {
    {
      // The lock ends with this block, before the sleep, so hooks can append between polls.
      std::lock_guard lock(gHeardMu);
      if (gHeard.size() >= n || Clock::now() > end) return gHeard;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Gives each test its own data directory, phone server and HAL record. The HAL finds the server
// through TEE_DATA_DIR, so the directory and the server must exist before open().
class PvHal : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pv-hal-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the name may only be used after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    mDir = tmpl;
    ::setenv("TEE_DATA_DIR", tmpl, 1);
    mServer = std::make_unique<teesim::DriverSocketServer>(teesim::driver_socket_path(mDir), [](const std::string &) {});
    mServer->serve(mPhone, &mPhone);
    std::lock_guard lock(gHeardMu);
    gHeard.clear();
    gClosed = false;
    gAfterClose = 0;
    // INIT hands back the sensor's OTP copy.
    mPhone.answer(1001, [](fp::Bytes &d) {
      // Bytes 0xC0 to 0xDF, distinct values that a later open can be checked against.
      for (size_t i = 0; i < 32; i++) d[fp::kPrefixBytes + fp::at::kInitOtp + i] = static_cast<uint8_t>(0xC0 + i);
      put32(d, fp::at::kInitOtpLength, 32);
    });
  }
  void TearDown() override {
    // The HAL closes before the server stops; the other way round its event thread would report a
    // gone phone.
    if (mOpen) close();
    mServer->stop();
    std::filesystem::remove_all(mDir);
  }
  void open() {
    // A failed assertion returns from this helper alone, leaving mOpen false so that TearDown does
    // not close a HAL that never opened.
    ASSERT_EQ(pv_hal_open(&mRecord), 0);
    mOpen = true;
  }
  void close() {
    ASSERT_EQ(pv_hal_close(&mRecord), 0);
    // Set after the close returned, so hooks that run while it is still stopping the threads do
    // not count.
    gClosed = true;
    mOpen = false;
  }
  // An IRQ reply: the operation at entry, the type, the result and fields.
  static ScriptedPhone::Edit irqReply(uint32_t operation, uint32_t type, uint32_t result,
                                      std::vector<std::pair<size_t, uint32_t>> fields = {}) {
    // Captures by value because the edit runs later, on a server thread, when the arguments are
    // gone.
    return [=](fp::Bytes &d) {
      put32(d, fp::at::kResult, result);
      put32(d, fp::irq_at::kOperation, operation);
      put32(d, fp::irq_at::kType, type);
      // Step 7 ends the sequence; with another step the HAL sends the IRQ command again, as the
      // match test does with step 4.
      put32(d, fp::irq_at::kStep, 7);
      for (auto [at, v] : fields) put32(d, at, v);
    };
  }

  std::filesystem::path mDir;
  ScriptedPhone mPhone;
  std::unique_ptr<teesim::DriverSocketServer> mServer;
  pv_hal_callbacks mRecord{onNotify, onTestNotify, onDump};
  bool mOpen = false;
};

TEST_F(PvHal, OpenBringsTheSensorUpAndKeepsItsOtpCopy) {
  open();
  // Detect, init and init finished, in that order.
  EXPECT_EQ(mPhone.commands(), (std::vector<uint32_t>{1000, 1001, 1005}));
  const auto otp = mDir / "pv_hal" / "otp";
  struct stat st {};
  ASSERT_EQ(::stat(otp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(otp), 32u);
  close();
  // The next open sends the kept copy with its length.
  open();
  const auto sent = mPhone.sent();
  // Two opens of three commands each, so index 4 is the second open's INIT.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(get32(sent[4].data, fp::at::kInitOtpLength), 32u);
  EXPECT_EQ(sent[4].data[fp::kPrefixBytes + fp::at::kInitOtp + 31], 0xC0 + 31);
  // One device at a time.
  pv_hal_callbacks other{onNotify, onTestNotify, onDump};
  // The first record is still open here, so a second one can neither open nor issue commands.
  EXPECT_NE(pv_hal_open(&other), 0);
  EXPECT_NE(pv_hal_enumerate_with_callback(&other), 0);
}

TEST_F(PvHal, FailedBringUpOpensNothing) {
  mPhone.answer(1000, [](fp::Bytes &d) { put32(d, fp::at::kResult, 1040); });
  EXPECT_EQ(pv_hal_open(&mRecord), 1040);
  // Bring-up stops at the first failing command: INIT is not sent, and there is nothing to close
  // afterwards.
  EXPECT_EQ(mPhone.commands(), (std::vector<uint32_t>{1000}));
  EXPECT_NE(pv_hal_close(&mRecord), 0);
  mServer->stop();
  // Lets detection succeed again, so that the 1014 below can only come from the missing server.
  mPhone.answer(1000, [](fp::Bytes &) {});
  EXPECT_EQ(pv_hal_open(&mRecord), 1014); // nothing serves the socket
}

TEST_F(PvHal, EnrolmentStepsAndTheLastSampleSaved) {
  open();
  mPhone.answer(1007, [](fp::Bytes &) {});
  std::vector<uint8_t> token(69, 0);
  ASSERT_EQ(pv_hal_enroll(&mRecord, token.data(), 4, 60), 0);
  using namespace fp::irq_at;
  mPhone.interrupt(irqReply(0, fp::kIrqFingerDown, 0));
  mPhone.interrupt(irqReply(0, fp::kIrqImage, 0, {{kFinger, 77}, {kRemaining, 1}}));
  mPhone.interrupt(irqReply(0, fp::kIrqImage, 1011));  // partial: tried again
  mPhone.interrupt(irqReply(0, fp::kIrqImage, 0, {{kFinger, 77}, {kRemaining, 0}}));
  ASSERT_TRUE(mPhone.drained());
  // Each good image ends in an enrolment step, at indexes 1 and 4, with the partial image's
  // acquired message between them.
  auto heard = waitHeard(5);
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_EQ(heard[0].type, PV_HAL_MSG_ACQUIRED);
  EXPECT_EQ(heard[1].words, (std::vector<uint32_t>{4, 77, 1}));
  EXPECT_EQ(heard[2].type, PV_HAL_MSG_ACQUIRED);
  EXPECT_EQ(heard[2].words[0], 1u);  // partial
  EXPECT_EQ(heard[4].type, PV_HAL_MSG_ENROLLING);
  EXPECT_EQ(heard[4].words, (std::vector<uint32_t>{4, 77, 0}));
  // SAVE of group 4, finger 77 went out before the last step was reported.
  const auto sent = mPhone.sent();
  // Waiting for the line goes through wait_irq and not request(), so idle polling adds nothing
  // behind the SAVE.
  ASSERT_EQ(sent.back().command, 1012u);
  EXPECT_EQ(get32(sent.back().data, 56), 4u);
  EXPECT_EQ(get32(sent.back().data, 60), 77u);
  // Each IRQ started a new interrupt at step 1 with the whole payload.
  for (const auto &s : sent)
    if (s.command == fp::kIrqCommand) {
      EXPECT_EQ(s.data.size(), fp::kPrefixBytes + fp::kIrqPayloadBytes);
      EXPECT_EQ(get32(s.data, kStep), 1u);
    }
}

TEST_F(PvHal, RefusedEnrolmentAndAFailedSaveAreErrors) {
  open();
  mPhone.answer(1007, [](fp::Bytes &d) { put32(d, fp::at::kResult, 1055); });
  std::vector<uint8_t> token(69, 0);
  // The refusal arrives twice: as the return value and as the first error message.
  EXPECT_EQ(pv_hal_enroll(&mRecord, token.data(), 0, 60), 1055);
  mPhone.answer(1012, [](fp::Bytes &d) { put32(d, fp::at::kResult, 1005); });
  // The event thread serves interrupts from open on, so this finished enrolment is processed
  // although the command was refused. Zero remaining is what triggers the SAVE that fails with
  // 1005.
  mPhone.interrupt(irqReply(0, fp::kIrqImage, 0, {{fp::irq_at::kFinger, 9}, {fp::irq_at::kRemaining, 0}}));
  auto heard = waitHeard(3);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].type, PV_HAL_MSG_ERROR);
  EXPECT_EQ(static_cast<int32_t>(heard[0].words[0]), 1055);
  EXPECT_EQ(heard[2].type, PV_HAL_MSG_ERROR);  // not stored: no enrolment reported done
  EXPECT_EQ(static_cast<int32_t>(heard[2].words[0]), 1005);
}

TEST_F(PvHal, MatchCarriesTheApplicationsTokenAndNoMatchIsFingerZero) {
  open();
  mPhone.answer(1010, [](fp::Bytes &) {});
  ASSERT_EQ(pv_hal_authenticate(&mRecord, 0x1122334455667788ull, 3), 0);
  const auto sent = mPhone.sent().back();
  // The 64-bit operation id travels as two words, low half first.
  EXPECT_EQ(get32(sent.data, 64), 0x55667788u);
  EXPECT_EQ(get32(sent.data, 68), 0x11223344u);
  EXPECT_EQ(get32(sent.data, 72), 1u);  // the screen is on until the daemon says otherwise
  // A paused sequence: the payload goes back as it came until step 7.
  mPhone.interrupt([](fp::Bytes &d) {
    put32(d, fp::irq_at::kStep, 4);
    // A mark far from the fields, to show that the whole payload is sent back and not just the
    // known words.
    d[fp::kPrefixBytes + 5000] = 0xAB;
  });
  mPhone.interrupt([](fp::Bytes &d) {
    EXPECT_EQ(d[fp::kPrefixBytes + 5000], 0xAB);
    EXPECT_EQ(get32(d, fp::irq_at::kStep), 4u);
    put32(d, fp::irq_at::kOperation, 1);
    put32(d, fp::irq_at::kType, fp::kIrqImage);
    put32(d, fp::irq_at::kStep, 7);
    put32(d, fp::irq_at::kFinger, 41);
    put32(d, fp::irq_at::kGroup, 3);
    // Token bytes 1 to 69, so a shifted or shortened copy shows at either end.
    for (size_t i = 0; i < 69; i++) d[fp::kPrefixBytes + fp::irq_at::kToken + i] = static_cast<uint8_t>(i + 1);
  });
  mPhone.interrupt(irqReply(1, fp::kIrqImage, 1006));
  mPhone.interrupt(irqReply(1, fp::kIrqImage, 1060));
  // A FIDO match: its user-verification token, as long as its length says.
  mPhone.interrupt([](fp::Bytes &d) {
    irqReply(4, fp::kIrqImage, 0, {{fp::irq_at::kFinger, 41}, {fp::irq_at::kFidoLength, 40}})(d);
    // Writes 41 bytes while the length says 40; the extra one must not reach the hook.
    for (size_t i = 0; i < 41; i++) d[fp::kPrefixBytes + fp::irq_at::kFidoToken + i] = static_cast<uint8_t>(0x80 + i);
  });
  ASSERT_TRUE(mPhone.drained());
  auto heard = waitHeard(8);
  // Four finished sequences give two messages each, the outcome at the odd index; the paused one
  // counts once.
  ASSERT_EQ(heard.size(), 8u);
  EXPECT_EQ(heard[7].type, PV_HAL_MSG_FIDO_AUTHENTICATED);
  EXPECT_EQ(heard[7].words[0], 41u);
  ASSERT_EQ(heard[7].bytes.size(), 40u);
  EXPECT_EQ(heard[7].bytes[39], 0x80 + 39);
  EXPECT_EQ(heard[1].type, PV_HAL_MSG_AUTHENTICATED);
  EXPECT_EQ(heard[1].words[0], 3u);
  EXPECT_EQ(heard[1].words[1], 41u);
  ASSERT_EQ(heard[1].bytes.size(), 69u);
  EXPECT_EQ(heard[1].bytes[0], 1);
  EXPECT_EQ(heard[1].bytes[68], 69);
  EXPECT_EQ(heard[3].type, PV_HAL_MSG_AUTHENTICATED);
  EXPECT_EQ(heard[3].words[1], 0u);
  EXPECT_EQ(heard[3].bytes, std::vector<uint8_t>(69, 0));
  EXPECT_EQ(heard[5].type, PV_HAL_MSG_ERROR);
  EXPECT_EQ(static_cast<int32_t>(heard[5].words[0]), 1060);
}

TEST_F(PvHal, ListsRemovalAndEngineeringCommands) {
  open();
  mPhone.answer(1015, [](fp::Bytes &d) {
    // Two entries: groups start at 60 and fingers at 100, which leaves room for ten words each (60
    // + 10 * 4).
    put32(d, 56, 2);
    put32(d, 60, 0), put32(d, 64, 0);
    put32(d, 100, 11), put32(d, 104, 12);
  });
  mPhone.answer(103, [](fp::Bytes &d) {
    put32(d, 0, 3);
    // Pairs (0, 11), (5, 99) and (0, 12). Asking for group 0 must therefore skip 99.
    put32(d, 4, 0), put32(d, 8, 5), put32(d, 12, 0);
    put32(d, 44, 11), put32(d, 48, 99), put32(d, 52, 12);
  });
  mPhone.answer(1013, [](fp::Bytes &d) { put32(d, 64, 11), put32(d, 104, 0); });
  // Flips the first input byte, so 1 comes back as 0xFE and proves that the reply, not the input,
  // is reported.
  mPhone.answer(1030, [](fp::Bytes &d) { d[fp::kPrefixBytes + 56] ^= 0xFF; });
  EXPECT_EQ(pv_hal_enumerate_with_callback(&mRecord), 0);
  // count goes in as the capacity of ids and comes out as the number written.
  int32_t ids[10] = {}, count = 10;
  EXPECT_EQ(pv_hal_get_id_list(&mRecord, 0, ids, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ids[0], 11);
  EXPECT_EQ(ids[1], 12);
  count = 1;
  EXPECT_EQ(pv_hal_get_id_list(&mRecord, 0, ids, &count), 0);
  EXPECT_EQ(count, 1);  // the caller's capacity holds
  EXPECT_EQ(pv_hal_is_id_valid(&mRecord, 5, 99), 0);
  // Finger 99 exists but belongs to group 5, so the same id is refused for group 0.
  EXPECT_EQ(pv_hal_is_id_valid(&mRecord, 0, 99), 1046);
  EXPECT_EQ(pv_hal_remove(&mRecord, 0, 11), 0);
  const uint8_t in[3] = {1, 2, 3};
  EXPECT_EQ(pv_hal_test_cmd(&mRecord, 1030, in, 3), 0);
  EXPECT_EQ(mPhone.sent().back().category, 3u);
  const uint8_t big[33] = {};
  EXPECT_EQ(pv_hal_authenticate_fido(&mRecord, 0, big, 33, big, 4), 1003);
  auto heard = waitHeard(4);
  ASSERT_EQ(heard.size(), 4u);
  // The last word counts the entries still to come: 1, then 0.
  EXPECT_EQ(heard[0].words, (std::vector<uint32_t>{0, 11, 1}));
  EXPECT_EQ(heard[1].words, (std::vector<uint32_t>{0, 12, 0}));
  EXPECT_EQ(heard[2].type, PV_HAL_MSG_REMOVED);
  EXPECT_EQ(heard[2].words[1], 11u);
  EXPECT_EQ(heard[3].type, PV_HAL_MSG_TEST_RESULT + 100);
  EXPECT_EQ(heard[3].words[0], 1030u);
  ASSERT_EQ(heard[3].bytes.size(), 3u);
  EXPECT_EQ(heard[3].bytes[0], 0xFE);
}

// Close while the line keeps rising: nothing reaches a hook once it returned.
TEST_F(PvHal, NoHookAfterClose) {
  open();
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) {
      mPhone.interrupt(irqReply(0, fp::kIrqImage, 1011));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Makes sure messages are flowing before the close, so that it has running threads to stop.
  waitHeard(20);
  close();
  // The storm keeps raising the line through this window, giving a late hook the chance to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  storm.join();
  EXPECT_EQ(gAfterClose.load(), 0);
}

TEST_F(PvHal, AGonePhoneIsOneError) {
  open();
  mServer->stop();
  auto heard = waitHeard(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, PV_HAL_MSG_ERROR);
  EXPECT_EQ(static_cast<int32_t>(heard[0].words[0]), 1048);
  EXPECT_EQ(pv_hal_get_auth_id(&mRecord), 0u);
  // Neither the dead link nor the failed command above may add a second error.
  EXPECT_EQ(waitHeard(2, std::chrono::milliseconds(300)).size(), 1u);
}

}  // namespace
