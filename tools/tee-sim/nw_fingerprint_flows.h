// The normal world's two fingerprint flows over the interrupt loop: the
// enrolment of one finger under a gatekeeper token, and an identification
// that ends in a match (with its auth token) or a refusal. The finger is a
// synthetic one (its seed) placed on the phone's modelled sensor.
//
// Shared by `tee-sim fp enroll-finger` / `identify` and the latency bench.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nw_fingerprint.h"
#include "nw_fingerprint_irq.h"

namespace teesim {
class DriverPort;
class SensorPort;
} // namespace teesim

namespace teesim::fp {

// Lines of progress for the caller to print (or drop).
using Say = std::function<void(const std::string &)>;

// "12.3 ms", as the flows print times.
std::string ms_text(double ms);

inline constexpr uint32_t kMatchFailRetry = 1063;
inline constexpr uint32_t kDefaultWaitMs = 5000;

struct EnrollOptions {
  uint32_t uid = 0;
  std::string password;
  Bytes handle;              // the gatekeeper's password handle
  uint32_t group = 0;
  uint64_t finger_seed = 0;
  uint32_t impressions = 16; // the most touches placed
  uint64_t first_impression = 1; // impression seeds first, first + 1, ...
  uint32_t wait_ms = kDefaultWaitMs; // for each interrupt awaited
};

struct TouchTiming {
  uint64_t impression = 0;
  uint32_t result = 0;    // of the interrupt that carried the image
  uint32_t remaining = 0; // after it
  double touch_to_image_ms = 0;
  double image_command_us = 0;
};

struct EnrollResult {
  bool ok = false;
  std::string why;         // where it stopped
  uint64_t challenge = 0;
  uint32_t finger = 0;     // the finger id the enrolment gave
  uint32_t remaining = 0;
  uint32_t save_result = 0;
  bool cancelled = false;  // a failure after ENROLL was ended with CANCEL
  std::vector<TouchTiming> touches;
  double total_ms = 0;
};

// PRE_ENROLL; the gatekeeper's token for its challenge (gk verify); ENROLL;
// then each impression: touch, the loop until the image is handled, lift,
// the loop until the finger-up is handled; until remaining is 0; SAVE.
// A failure after ENROLL sends CANCEL, so nothing is stored.
EnrollResult enroll_finger(DriverPort &port, SensorPort &sensor, const EnrollOptions &options, const Say &say);

struct IdentifyOptions {
  uint32_t group = 0;
  uint64_t finger_seed = 0;
  uint64_t impression = 0;
  uint64_t operation_id = 0;
  uint32_t wait_ms = kDefaultWaitMs;
};

struct IdentifyResult {
  bool delivered = false;  // the flow ran to a match or a refusal
  bool matched = false;
  std::string why;         // when not delivered
  uint32_t result = 0;     // of the interrupt that decided
  uint32_t finger = 0;
  std::array<uint8_t, kTokenBytes> token{};
  double touch_to_token_ms = 0;
  double image_command_us = 0; // the IRQ command(s) that carried the deciding image
};

// AUTHENTICATE; touch; the loop until a match or a refusal (a 1063 retry
// keeps the finger down and goes on); lift, and the finger-up handled.
IdentifyResult identify_finger(DriverPort &port, SensorPort &sensor, const IdentifyOptions &options, const Say &say);

} // namespace teesim::fp
