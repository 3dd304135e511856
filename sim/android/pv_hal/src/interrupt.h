// The IRQ command (1016): the normal world's answer to each rise of the
// sensor's interrupt line, and what its reply means for the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "notifier.h"
#include "nw_fingerprint.h"

namespace pvhal::irq {

inline constexpr uint32_t kCommand = 1016;
inline constexpr size_t kPayloadBytes = 179004;
// Payload fields of the IRQ command.
inline constexpr size_t kType = 56;
inline constexpr size_t kOperation = 60;   // operation current at entry
inline constexpr size_t kResultFinger = 178312;
inline constexpr size_t kResultGroup = 178316;
inline constexpr size_t kResultRemaining = 178320;
inline constexpr size_t kAuthToken = 178408;
inline constexpr size_t kFidoLength = 178480;
inline constexpr size_t kFidoToken = 178484;
inline constexpr size_t kStep = 179000;
inline constexpr uint32_t kStartStep = 1;
inline constexpr uint32_t kLastStep = 7;
// The sequence pauses after steps 3 and 4 when the application paces the read.
inline constexpr int kMaxRounds = 4;

inline constexpr uint32_t kImageBit = 0x80;

// Operations (the application's operation table) the HAL reports on.
enum Operation : uint32_t { kEnroll = 0, kAuthImage = 1, kAuthFf = 2, kAuthSleep = 3, kAuthFido = 4 };

// Sends IRQ commands until the sequence ends; the last reply, or nullopt
// when a request did not come back. The one place the event thread talks to
// the application about an interrupt.
std::optional<teesim::fp::Reply> run(const std::function<std::optional<teesim::fp::Reply>(const teesim::fp::Request &)>
                                         &exchange);

// What the daemon hears of one interrupt's reply. `save` stores a finger
// whose enrolment completed (SAVE) and answers its result.
struct Context {
  uint32_t group;
  std::function<uint32_t(uint32_t gid, uint32_t fid)> save;
};
std::vector<Message> messages(const teesim::fp::Reply &reply, const Context &ctx);

} // namespace pvhal::irq
