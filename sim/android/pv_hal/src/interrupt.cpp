#include "interrupt.h"

#include "phone_link.h"

namespace pvhal::irq {

namespace fp = teesim::fp;

fp::Interrupt run(teesim::DriverPort &port) { return fp::handle_interrupt(port); }

namespace {

// Image quality results the framework hears as acquired-info codes (partial,
// dirty) rather than as errors: the user simply tries again.
constexpr uint32_t kAcquiredPartial = 1011, kAcquiredDirty = 1012;
constexpr int32_t kInfoGood = 0, kInfoPartial = 1, kInfoDirty = 3;

std::optional<int32_t> acquired_info(uint32_t result) {
  if (result == 0)
    return kInfoGood;
  if (result == kAcquiredPartial)
    return kInfoPartial;
  if (result == kAcquiredDirty)
    return kInfoDirty;
  return std::nullopt;
}

bool is_authenticate(uint32_t operation) {
  return operation == kAuthImage || operation == kAuthFf || operation == kAuthSleep || operation == kAuthFido;
}

} // namespace

std::vector<Message> messages(const fp::IrqReply &reply, const Context &ctx) {
  std::vector<Message> out;
  const uint32_t result = reply.head.result;
  const uint32_t operation = reply.entry_operation;
  const bool image = (reply.type & fp::kIrqImage) != 0;
  const uint32_t gid = reply.group;
  const uint32_t fid = reply.finger;

  if ((operation == kEnroll || is_authenticate(operation)) && image && result != 0) {
    if (auto info = acquired_info(result)) {
      out.push_back(Message::acquired(*info));
      return out;
    }
  }
  if (operation == kEnroll && image) {
    if (result != 0) {
      out.push_back(Message::error(static_cast<int32_t>(result)));
      return out;
    }
    const uint32_t remaining = reply.remaining;
    out.push_back(Message::acquired(kInfoGood));
    if (remaining == 0) {
      // The last sample: the finger is kept before the daemon hears of it.
      const uint32_t saved = ctx.save(ctx.group, fid);
      if (saved != 0) {
        out.push_back(Message::error(static_cast<int32_t>(saved)));
        return out;
      }
    }
    out.push_back(Message::enrolling(ctx.group, fid, remaining));
    return out;
  }
  if (is_authenticate(operation) && image) {
    if (result == kErrorMatchRetry) {
      out.push_back(Message::acquired(kInfoGood)); // the finger is still down: another image follows
      return out;
    }
    out.push_back(Message::acquired(kInfoGood));
    if (result == 0 && operation == kAuthFido) {
      out.push_back(Message::fido(fid, reply.fido_token));
      return out;
    }
    // No match is an authentication of finger 0 with an empty token;
    // anything else that failed is an error.
    const std::vector<uint8_t> none(PV_HAL_AUTH_TOKEN_SIZE, 0);
    if (result == 0 && fid != 0)
      out.push_back(Message::authenticated(gid, fid, reply.token));
    else if (result == 0 || result == kErrorNotMatch)
      out.push_back(Message::authenticated(ctx.group, 0, none));
    else
      out.push_back(Message::error(static_cast<int32_t>(result)));
    return out;
  }
  if (result != 0)
    out.push_back(Message::error(static_cast<int32_t>(result)));
  return out;
}

} // namespace pvhal::irq
