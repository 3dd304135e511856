// The IRQ command (1016): the normal world's answer to each rise of the
// sensor's interrupt line, and what its reply means for the daemon. The
// command's layout is the normal world's interrupt loop's
// (nw_fingerprint_irq.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "driver_port.h"

#include "notifier.h"
#include "nw_fingerprint.h"
#include "nw_fingerprint_irq.h"

namespace pvhal::irq {

// Operations (the application's operation table) the HAL reports on.
enum Operation : uint32_t { kEnroll = 0, kAuthImage = 1, kAuthFf = 2, kAuthSleep = 3, kAuthFido = 4 };

// One interrupt through the normal world's interrupt loop: IRQ with step 1,
// sent again while the application pauses the sequence.
teesim::fp::Interrupt run(teesim::DriverPort &port);

// What the daemon hears of one interrupt's reply. `save` stores a finger
// whose enrolment completed (SAVE) and answers its result.
struct Context {
  uint32_t group;
  std::function<uint32_t(uint32_t gid, uint32_t fid)> save;
};
std::vector<Message> messages(const teesim::fp::IrqReply &reply, const Context &ctx);

} // namespace pvhal::irq
