/*
 * Runs complete enrol and identify sessions: it sends commands through the driver port, makes
 * touches through the sensor port, and lets IrqLoop handle interrupts until a condition given as a
 * lambda holds. Enrolment goes from PRE_ENROLL's challenge to a gatekeeper token, then ENROLL,
 * repeated touch and lift, and SAVE. Identification sends AUTHENTICATE, makes one touch and waits
 * for the interrupt that decides it. Each step needs the state left by the one before, so the
 * order is fixed. Progress goes to an optional callback, and failures come back as text in the
 * result's `why`.
 */
#include "nw_fingerprint_flows.h"

#include <chrono>
#include <cstdio>

#include "driver_port.h"
#include "hex_text.h"
#include "nw_client.h"
#include "sensor_port.h"

namespace teesim::fp {

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock is used, so a change of the system time cannot distort the measured times.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The callback may be empty, and calling an empty std::function would throw.
void tell(const Say &say, const std::string &line) {
  if (say)
    say(line);
}

// A main command that must answer 0; nullopt with `why` otherwise.
std::optional<Reply> must(DriverPort &port, const Request &q, const char *name, std::string &why) {
  auto r = send(port, q, why);
  if (!r) {
    why = std::string(name) + ": " + why;
    return std::nullopt;
  }
  // A reply that arrived can still carry a refusal, so a non-zero result is treated as a failure
  // too, with its own wording.
  const uint32_t result = result_of(*r);
  if (result != 0) {
    why = std::string(name) + " answered " + std::to_string(result) + " " + result_name(result);
    return std::nullopt;
  }
  return r;
}

constexpr uint32_t kOpEnroll = 0, kOpAuthImage = 1, kOpAuthFf = 2, kOpUntrustedEnroll = 33;
constexpr uint32_t kOpUntrustedAuth = 34, kOpAuthFido = 4;

// Both enrol codes count, so the waits below work whichever of them the application reports.
bool enrolling(uint32_t op) { return op == kOpEnroll || op == kOpUntrustedEnroll; }
bool authenticating(uint32_t op) {
  return op == kOpAuthImage || op == kOpAuthFf || op == kOpAuthFido || op == kOpUntrustedAuth;
}

// An interrupt of the operation that carried an image (or whose read failed).
bool image_handled(const IrqReply &r) { return (r.type & kIrqImage) != 0 || r.step == 0; }
// The type is a set of bits: one interrupt can carry an image and a finger-up together, so each is
// tested with its mask.
bool finger_up_handled(const IrqReply &r) { return (r.type & kIrqFingerUp) != 0; }

// Copies `say` into the observer, which then does not depend on the caller's reference staying
// alive.
IrqLoop::Observer printer(const Say &say) {
  return [say](const IrqReply &r) {
    for (const std::string &line : describe_irq(r))
      tell(say, line);
  };
}

// A failure to cancel is only reported, so it cannot replace the reason that led to the cancel.
void cancel(DriverPort &port, const Say &say) {
  std::string why;
  auto r = send(port, main_command(Cmd::Cancel, 60), why);
  tell(say, r ? "CANCEL: result " + std::to_string(result_of(*r)) : "CANCEL: " + why);
}

} // namespace

std::string ms_text(double ms) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f ms", ms);
  return s;
}

// Failures up to ENROLL simply return. Once ENROLL is accepted they go through `fail`, which also
// cancels; after the last image is accepted and the finger lifted, a failed SAVE returns without a
// cancel.
EnrollResult enroll_finger(DriverPort &port, SensorPort &sensor, const EnrollOptions &o, const Say &say) {
  EnrollResult out;
  const auto start = Clock::now();
  // The payload of 64 bytes leaves room for the 8-byte challenge read back at offset 56.
  auto pre = must(port, main_command(Cmd::PreEnroll, 64), "PRE_ENROLL", out.why);
  if (!pre)
    return out;
  out.challenge = pre->u64(56);
  tell(say, "PRE_ENROLL: challenge " + std::to_string(out.challenge));

  NwClient gk(port);
  const GkVerifyResult v = gk.gk_verify(o.uid, out.challenge, o.handle, o.password);
  if (!v.delivered || v.error != kGkOk || v.token.size() != kTokenBytes) {
    // The order of the cases matters: a refused request is also undelivered, so `refused` must be
    // tested first to give the true reason.
    out.why = "gk verify: " + (!v.refused.empty()   ? v.refused
                               : !v.delivered        ? "the request did not come back " + gk.last_failure()
                               : v.error == kGkRetry ? "throttled for " + std::to_string(v.retry_timeout_ms) + " ms"
                                                     : "the password was refused (error " + std::to_string(v.error) + ")");
    return out;
  }
  tell(say, "gk verify: auth token for the challenge");

  // The size is the token's offset plus its length: 65 + 69 = 134. The token starts at an odd
  // offset, right after the single byte at 64.
  Request enroll = main_command(Cmd::Enroll, 134);
  enroll.put_u32(56, o.group);
  enroll.put_u8(64, 0);
  enroll.put_bytes(65, v.token);
  auto enrolled = must(port, enroll, "ENROLL", out.why);
  if (!enrolled)
    return out;
  tell(say, "ENROLL: group " + std::to_string(o.group));

  auto fail = [&](const std::string &why) {
    out.why = why;
    // Lifts before cancelling, so a failure in mid-touch does not leave the finger on the sensor.
    sensor.lift();
    cancel(port, say);
    out.cancelled = true;
    return out;
  };
  IrqLoop loop(port, sensor, printer(say));
  // ENROLL may wait behind a base cycle of the sensor: its interrupts come
  // first, with no finger on the die.
  if (!enrolling(enrolled->head().operation)) {
    // Looks at the operation in the head, the state the command left, because the wait ends as
    // soon as enrolment becomes current.
    const IrqLoop::Outcome base =
        loop.run(o.wait_ms, [](const IrqReply &r) { return enrolling(r.head.operation); });
    if (!base.ok)
      return fail("waiting for the enrolment to start: " + base.why);
  }
  bool complete = false;
  // The limit counts touches, not accepted images: with 5 impressions and one rejected, at most 4
  // can bring the enrolment forward.
  for (uint32_t i = 0; i < o.impressions && !complete; ++i) {
    TouchTiming t;
    t.impression = o.first_impression + i;
    // Taken before the touch call, so the measured time includes it.
    const auto touched = Clock::now();
    const SensorAnswer a = sensor.touch(o.finger_seed, t.impression);
    if (!a.ok)
      return fail("touch: " + a.why);
    // Tests the entry operation as well as the image, so an image belonging to a base cycle does
    // not count as this touch's answer.
    const IrqLoop::Outcome img =
        loop.run(o.wait_ms, [](const IrqReply &r) { return enrolling(r.entry_operation) && image_handled(r); });
    if (!img.ok)
      return fail("touch " + std::to_string(i + 1) + ": " + img.why);
    const IrqReply &r = img.ended.back();
    t.touch_to_image_ms = ms_since(touched);
    t.image_command_us = img.ended_us.back();
    t.result = r.head.result;
    // A rejected image leaves the count and finger of the last accepted one. If 5 remained before
    // it, the touch is recorded with 5 again, and the loop goes on.
    if (r.head.result == 0) {
      out.remaining = r.remaining;
      out.finger = r.finger;
      complete = r.remaining == 0;
    }
    t.remaining = out.remaining;
    out.touches.push_back(t);
    tell(say, "touch " + std::to_string(i + 1) + ": impression " + std::to_string(t.impression) + ": result " +
                  std::to_string(t.result) + " " + result_name(t.result) + ", remaining " +
                  std::to_string(t.remaining) + ", " + ms_text(t.touch_to_image_ms));
    const SensorAnswer lifted = sensor.lift();
    if (!lifted.ok)
      return fail("lift: " + lifted.why);
    // The finger-up may start a base cycle of the sensor: the next touch
    // waits until the enrolment is current again.
    bool up = false;
    // `up` is kept across interrupts because the finger-up and the return to enrolment may come in
    // different ones. After completion there is no enrolment to return to, so the finger-up alone
    // is enough.
    const IrqLoop::Outcome fu = loop.run(o.wait_ms, [&up, complete](const IrqReply &r) {
      up = up || finger_up_handled(r);
      return up && (complete || enrolling(r.head.operation));
    });
    // The enrolment that just completed may have put the sensor to rest
    // without a finger-up interrupt.
    if (!fu.ok && !(complete && fu.timed_out))
      return fail("lift " + std::to_string(i + 1) + ": " + fu.why);
  }
  // Reached with all touches used and samples still missing; the enrolment is still open, hence
  // the cancel in `fail`.
  if (!complete)
    return fail("remaining " + std::to_string(out.remaining) + " after " + std::to_string(o.impressions) +
                " impressions");

  Request save = main_command(Cmd::Save, 64);
  save.put_u32(56, o.group);
  save.put_u32(60, out.finger);
  std::string why;
  // Uses send() rather than must(), so that a refusing result is also stored in `save_result`.
  auto saved = send(port, save, why);
  if (!saved) {
    out.why = "SAVE: " + why;
    return out;
  }
  out.save_result = result_of(*saved);
  tell(say, "SAVE: finger " + std::to_string(out.finger) + " result " + std::to_string(out.save_result) + " " +
                result_name(out.save_result));
  if (out.save_result != 0) {
    out.why = "SAVE answered " + std::to_string(out.save_result) + " " + result_name(out.save_result);
    return out;
  }
  // Set only on full success, and counted from before PRE_ENROLL, so it includes the password
  // check.
  out.total_ms = ms_since(start);
  out.ok = true;
  return out;
}

IdentifyResult identify_finger(DriverPort &port, SensorPort &sensor, const IdentifyOptions &o, const Say &say) {
  IdentifyResult out;
  // The fields end at 72 + 4 = 76: the group is at 56 and the 8-byte operation id at 64, with
  // bytes 60 to 63 left zero.
  Request q = main_command(Cmd::Authenticate, 76);
  q.put_u32(56, o.group);
  q.put_u64(64, o.operation_id);
  q.put_u32(72, 1); // the screen is on: the user is looking at the prompt
  auto started = must(port, q, "AUTHENTICATE", out.why);
  if (!started)
    return out;
  tell(say, "AUTHENTICATE: group " + std::to_string(o.group) + " operation id " + std::to_string(o.operation_id));

  IrqLoop loop(port, sensor, printer(say));
  if (!authenticating(started->head().operation)) {
    // The finger goes down only after this wait, so a base cycle does not see it.
    const IrqLoop::Outcome base =
        loop.run(o.wait_ms, [](const IrqReply &r) { return authenticating(r.head.operation); });
    if (!base.ok) {
      out.why = "waiting for the authentication to start: " + base.why;
      cancel(port, say);
      return out;
    }
  }
  const auto touched = Clock::now();
  const SensorAnswer a = sensor.touch(o.finger_seed, o.impression);
  if (!a.ok) {
    out.why = "touch: " + a.why;
    return out;
  }
  // A 1063 leaves the finger down for another image; any other end of an
  // image (or a failed read) decides.
  const IrqLoop::Outcome decided = loop.run(o.wait_ms, [](const IrqReply &r) {
    return authenticating(r.entry_operation) && image_handled(r) && r.head.result != kMatchFailRetry;
  });
  // Read before the lift, so neither the lift nor the wait for finger-up is counted.
  const double elapsed = ms_since(touched);
  // Lifts before looking at the outcome, so the finger comes off after a timeout as well.
  sensor.lift();
  if (!decided.ok) {
    out.why = decided.why;
    cancel(port, say);
    return out;
  }
  const IrqReply &r = decided.ended.back();
  // Delivered means a decision arrived, even a refusal; `matched` tells the two apart.
  out.delivered = true;
  out.result = r.head.result;
  out.token = r.token;
  out.finger = r.finger;
  // A result of 0 is not enough: a failed read also ends the wait, with step 0. A match needs step
  // 7 and a token too.
  out.matched = r.head.result == 0 && r.step == 7 && r.has_token();
  out.touch_to_token_ms = elapsed;
  out.image_command_us = decided.ended_us.back();
  // The finger-up ends the touch; a refusal leaves the operation to cancel.
  loop.run(o.wait_ms, finger_up_handled);
  // The outcome of the finger-up wait is ignored, because the decision is already stored and a
  // timeout there changes nothing in `out`.
  if (!out.matched)
    cancel(port, say);
  return out;
}

} // namespace teesim::fp
