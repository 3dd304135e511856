// The normal world's interrupt loop against a scripted application and
// sensor: the paused sequence resumes from the step the application left in
// the payload, a chip failure ends the interrupt, bad replies and endless
// pauses stop the loop, and the loop follows the interrupt line.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "driver_port.h"
#include "nw/byte_order.h"
#include "nw_fingerprint_irq.h"
#include "sensor_port.h"

namespace {

using namespace teesim;
using namespace teesim::fp;

// One scripted answer: the step and done flag the application leaves, the
// type it read, its result.
struct Answer {
  uint32_t step;
  uint32_t done;
  uint32_t type = kIrqImage;
  uint32_t result = 0;
};

constexpr size_t kPayloadAt = kHeaderBytes + kPrefixBytes; // payload byte 0 in the driver buffer

class ScriptedApp : public DriverPort {
public:
  std::deque<Answer> script;
  std::vector<Bytes> requests;
  size_t reply_bytes = kHeaderBytes + kPrefixBytes + kIrqPayloadBytes;
  std::function<void()> on_request;

  nwsim::DriverReply request(uint32_t driver_id, std::span<const uint8_t> request, uint32_t length_word,
                             size_t) override {
    EXPECT_EQ(driver_id, kDriverId);
    EXPECT_EQ(length_word, kHeaderBytes + kPrefixBytes + kIrqPayloadBytes);
    requests.emplace_back(request.begin(), request.end());
    if (on_request)
      on_request();
    nwsim::DriverReply r;
    r.status = nwsim::NwStatus::Ok;
    r.data.assign(request.begin(), request.end());
    const Answer a = script.empty() ? Answer{7, 0} : script.front();
    if (!script.empty())
      script.pop_front();
    uint8_t *p = r.data.data() + kPayloadAt;
    nwsim::store_le32(p + 12, a.result);
    nwsim::store_le32(p + irq_at::kType, a.type);
    nwsim::store_le32(p + irq_at::kDone, a.done);
    nwsim::store_le32(p + irq_at::kStep, a.step);
    // What the application keeps between the paused steps.
    p[irq_at::kNavCode] = static_cast<uint8_t>(p[irq_at::kNavCode] + 1);
    r.data.resize(std::min(r.data.size(), reply_bytes));
    if (reply_bytes < kHeaderBytes + kPrefixBytes + kIrqPayloadBytes)
      nwsim::store_le32(r.data.data() + 12, static_cast<uint32_t>(r.data.size() - kHeaderBytes));
    return r;
  }

  uint32_t sent_step(size_t i) const { return nwsim::load_le32(requests[i].data() + kPayloadAt + irq_at::kStep); }
  uint8_t sent_marker(size_t i) const { return requests[i][kPayloadAt + irq_at::kNavCode]; }
};

// A line raised for the next `ups` looks, low after that.
class ScriptedLine : public SensorPort {
public:
  int ups = 0;
  int waits = 0;
  SensorAnswer touch(uint64_t, uint64_t) override { return {true, true, {}}; }
  SensorAnswer lift() override { return {true, false, {}}; }
  SensorAnswer drift(int32_t) override { return {true, false, {}}; }
  SensorAnswer wait_irq(uint32_t) override {
    ++waits;
    return {true, ups-- > 0, {}};
  }
};

TEST(NwFingerprintIrq, APausedSequenceResumesFromTheStepLeftInThePayload) {
  ScriptedApp app;
  // Prepared (step 4, the read speed), read (step 5, done 1), dispatched.
  app.script = {{4, 12000000}, {5, 1}, {7, 0}};
  const Interrupt irq = handle_interrupt(app);
  ASSERT_TRUE(irq.delivered) << irq.why;
  ASSERT_EQ(irq.commands, 3u);
  EXPECT_EQ(app.sent_step(0), 1u);
  EXPECT_EQ(app.sent_step(1), 4u);
  EXPECT_EQ(app.sent_step(2), 5u);
  // Each command carries the payload as the last reply left it.
  EXPECT_EQ(app.sent_marker(1), 1u);
  EXPECT_EQ(app.sent_marker(2), 2u);
  ASSERT_EQ(irq.replies.size(), 3u);
  EXPECT_EQ(irq.replies[0].done, 12000000u);
  EXPECT_EQ(irq.replies[1].done, 1u);
  EXPECT_EQ(irq.last().step, 7u);
}

TEST(NwFingerprintIrq, TheEndsOfAnInterrupt) {
  struct Case {
    const char *what;
    std::deque<Answer> script;
    size_t reply_bytes;
    bool delivered;
    uint32_t commands;
  } cases[] = {
      {"handled in one command", {{7, 0}}, SIZE_MAX, true, 1},
      {"a chip failure (step 0, done 1)", {{0, 1, 0, 1010}}, SIZE_MAX, true, 1},
      {"a reply shorter than the IRQ payload", {{7, 0}}, kHeaderBytes + 200, false, 1},
      {"a sequence that never leaves its pause", std::deque<Answer>(20, Answer{5, 1}), SIZE_MAX, false,
       kMaxCommandsPerInterrupt},
  };
  for (const Case &c : cases) {
    ScriptedApp app;
    app.script = c.script;
    app.reply_bytes = std::min(c.reply_bytes, app.reply_bytes);
    const Interrupt irq = handle_interrupt(app);
    EXPECT_EQ(irq.delivered, c.delivered) << c.what << ": " << irq.why;
    EXPECT_EQ(irq.commands, c.commands) << c.what;
  }
}

TEST(NwFingerprintIrq, TheLoopAnswersWhileTheLineIsUp) {
  ScriptedApp app;
  ScriptedLine line;
  line.ups = 3;
  std::vector<uint32_t> seen;
  IrqLoop loop(app, line, [&](const IrqReply &r) { seen.push_back(r.type); });
  app.script = {{7, 0, kIrqFingerDown}, {7, 0, kIrqImage}, {7, 0, kIrqFingerUp}};
  const IrqLoop::Outcome all = loop.run(100);
  EXPECT_TRUE(all.ok) << all.why;
  EXPECT_EQ(all.interrupts, 3u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{kIrqFingerDown, kIrqImage, kIrqFingerUp}));

  // Waiting for an image: the finger-down alone does not end the wait, and
  // the loop stops at the image although the line stays up.
  line.ups = 5;
  app.requests.clear();
  app.script = {{7, 0, kIrqFingerDown}, {7, 0, kIrqImage}};
  const IrqLoop::Outcome image = loop.run(100, [](const IrqReply &r) { return (r.type & kIrqImage) != 0; });
  EXPECT_TRUE(image.ok) << image.why;
  EXPECT_EQ(app.requests.size(), 2u);

  // No interrupt within the wait: nothing is sent.
  line.ups = 0;
  app.requests.clear();
  const IrqLoop::Outcome none = loop.run(100, [](const IrqReply &) { return true; });
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.timed_out);
  EXPECT_TRUE(app.requests.empty());
}

TEST(NwFingerprintIrq, AReplyIsDescribedWithItsNamesAndToken) {
  IrqReply r;
  r.type = kIrqFingerDown | kIrqImage;
  r.remaining = 3;
  const auto plain = describe_irq(r);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_NE(plain[0].find("[PV_IRQ_FINGER_DOWN_MASK][PV_IRQ_IMAGE_MASK]"), std::string::npos) << plain[0];
  EXPECT_NE(plain[1].find("remaining 3"), std::string::npos);
  r.token[0] = 0;
  r.token[25 + 3] = 2;
  EXPECT_TRUE(r.has_token());
  EXPECT_EQ(describe_irq(r).size(), 3u);
}

} // namespace
