/*
 * Answers a raised sensor line with IRQ commands and reads what each reply says. IrqLoop::run
 * waits on the sensor, hands each interrupt to handle_interrupt, and stops on the awaited event, a
 * low line, a failure or the interrupt cap. handle_interrupt passes its request through send and
 * read_irq_reply, and repeats it with the returned payload while the sequence is paused. Both
 * report failures as text in `why`, while read_irq_reply throws and leaves the catching to its
 * caller.
 */
#include "nw_fingerprint_irq.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "driver_port.h"
#include "hex_text.h"
#include "pv_platform/pv_names.h"
#include "sensor_port.h"

namespace teesim::fp {

namespace {

// A loop that saw this many interrupts without the event it waits for
// gives up: a sensor that keeps its line up would otherwise hold it forever.
constexpr uint32_t kMaxInterruptsPerRun = 256;

} // namespace

// Gives nullopt both for a failed driver request and for a reply decode rejects, so callers handle
// one kind of failure. `why` is written only on failure and otherwise keeps what it held.
std::optional<Reply> send(DriverPort &port, const Request &request, std::string &why, size_t reply_room) {
  const Bytes wire = request.wire();
  const nwsim::DriverReply r =
      port.request(kDriverId, wire, request.length_word(), reply_room != 0 ? reply_room : wire.size());
  if (r.status != nwsim::NwStatus::Ok) {
    why = std::string("the request failed: ") + nwsim::to_string(r.status) + (r.note.empty() ? "" : ": ") + r.note;
    return std::nullopt;
  }
  try {
    return decode(r.data);
  } catch (const FpFormatError &e) {
    why = std::string("malformed reply: ") + e.what();
    return std::nullopt;
  }
}

// The size is tested before the head is read, so a short reply becomes a failure value.
uint32_t result_of(const Reply &reply) {
  return reply.data.size() < kMinCommandData ? 0xFFFFFFFFu : reply.head().result;
}

bool IrqReply::has_token() const {
  return std::any_of(token.begin(), token.end(), [](uint8_t b) { return b != 0; });
}

IrqReply read_irq_reply(const Reply &reply) {
  if (reply.data.size() < kPrefixBytes + kIrqPayloadBytes)
    throw FpFormatError("an IRQ reply of " + std::to_string(reply.data.size()) + " data bytes, not " +
                        std::to_string(kPrefixBytes + kIrqPayloadBytes));
  IrqReply r;
  r.head = reply.head();
  r.type = reply.u32(irq_at::kType);
  r.entry_operation = reply.u32(irq_at::kOperation);
  r.entry_mode = reply.u32(irq_at::kMode);
  r.up_without_image = reply.u8(irq_at::kUpWithoutImage);
  r.nav_code = reply.u32(irq_at::kNavCode);
  r.finger = reply.u32(irq_at::kFinger);
  r.group = reply.u32(irq_at::kGroup);
  r.remaining = reply.u32(irq_at::kRemaining);
  r.word3 = reply.u32(irq_at::kWord3);
  r.word4 = reply.u32(irq_at::kWord4);
  const auto t = reply.bytes(irq_at::kToken, kTokenBytes);
  std::copy(t.begin(), t.end(), r.token.begin());
  const uint32_t fido = reply.u32(irq_at::kFidoLength);
  // The token's room is 178996 - 178484 = 512 bytes. A length of 512 is copied whole; 513 would
  // run into the done flag, so fido_token stays empty and the remaining fields are still read.
  if (fido <= irq_at::kDone - irq_at::kFidoToken) {
    const auto f = reply.bytes(irq_at::kFidoToken, fido);
    r.fido_token.assign(f.begin(), f.end());
  }
  r.done = reply.u32(irq_at::kDone);
  r.step = reply.u32(irq_at::kStep);
  return r;
}

Request irq_command(uint32_t step) {
  Request q = command(Category::Main, kIrqCommand, kIrqPayloadBytes);
  q.put_u32(irq_at::kStep, step);
  return q;
}

std::string irq_type_names(uint32_t type) { return type == 0 ? std::string("none") : std::string(pv_strirq(type)); }

std::vector<std::string> describe_irq(const IrqReply &r) {
  char type[16];
  std::snprintf(type, sizeof type, "0x%08x", r.type);
  std::vector<std::string> lines;
  lines.push_back("irq: type " + std::string(type) + " " + irq_type_names(r.type) + " operation " +
                  std::to_string(r.entry_operation) + " " + operation_name(r.entry_operation) + " result " +
                  std::to_string(r.head.result) + " " + result_name(r.head.result) + " step " +
                  std::to_string(r.step) + " done " + std::to_string(r.done) + " now " +
                  operation_name(r.head.operation));
  lines.push_back("irq: remaining " + std::to_string(r.remaining) + " finger " + std::to_string(r.finger) +
                  " group " + std::to_string(r.group));
  if (r.has_token())
    lines.push_back("irq: token " + hex_text(r.token));
  return lines;
}

// A sequence that pauses twice sends step 1, gets back 4, then 5, then 7: three commands. On
// failure `replies` keeps what came before and may be empty, so check `delivered` before calling
// last().
Interrupt handle_interrupt(DriverPort &port, uint32_t start_step) {
  Interrupt out;
  Request q = irq_command(start_step);
  while (out.commands < kMaxCommandsPerInterrupt) {
    ++out.commands;
    const auto start = std::chrono::steady_clock::now();
    std::optional<Reply> reply = send(port, q, out.why);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    // Added before the reply is examined, so a failed command's time counts too.
    out.elapsed_us += us;
    if (!reply) {
      out.why = "the IRQ command: " + out.why;
      return out;
    }
    try {
      out.replies.push_back(read_irq_reply(*reply));
      out.replies.back().command_us = us;
    } catch (const FpFormatError &e) {
      out.why = std::string("malformed IRQ reply: ") + e.what();
      return out;
    }
    if (!out.last().paused()) {
      out.delivered = true;
      return out;
    }
    // Paused: the payload goes back as it came, so the sequence resumes at
    // the step the application left in it.
    q.data = std::move(reply->data);
    // read_irq_reply accepts data longer than the payload, so the length is taken from the bytes
    // that go back.
    q.header.length = static_cast<uint32_t>(q.data.size());
  }
  out.why = "the interrupt was still paused after " + std::to_string(kMaxCommandsPerInterrupt) + " IRQ commands";
  return out;
}

IrqLoop::IrqLoop(DriverPort &port, SensorPort &sensor, Observer observer)
    : _port(port), _sensor(sensor), _observer(std::move(observer)) {}

IrqLoop::Outcome IrqLoop::run(uint32_t wait_ms, const std::function<bool(const IrqReply &)> &until) {
  Outcome out;
  SensorAnswer line = _sensor.wait_irq(wait_ms);
  while (out.interrupts < kMaxInterruptsPerRun) {
    if (!line.ok) {
      out.why = "the sensor did not answer: " + line.why;
      return out;
    }
    // Without `until` a low line is the goal, so a first wait that sees no interrupt also ends ok,
    // with zero interrupts.
    if (!line.line) {
      if (!until) {
        out.ok = true;
        return out;
      }
      out.timed_out = true;
      out.why = "no interrupt within " + std::to_string(wait_ms) + " ms";
      return out;
    }
    Interrupt irq = handle_interrupt(_port);
    ++out.interrupts;
    out.commands += irq.commands;
    // Runs before the failure check, so the observer also sees the replies of an interrupt that
    // broke off midway.
    if (_observer)
      for (const IrqReply &r : irq.replies)
        _observer(r);
    if (!irq.delivered) {
      out.why = irq.why;
      return out;
    }
    out.ended.push_back(irq.last());
    out.ended_us.push_back(irq.elapsed_us);
    // Only the reply that ends an interrupt is tested; paused ones reach just the observer.
    if (until && until(irq.last())) {
      out.ok = true;
      return out;
    }
    // Asks with no waiting time, so a line still up leads straight to the next interrupt.
    line = _sensor.wait_irq(0);
    // The line fell before the awaited event: wait for the next interrupt.
    if (until && line.ok && !line.line)
      line = _sensor.wait_irq(wait_ms);
  }
  out.why = "the line stayed up for " + std::to_string(kMaxInterruptsPerRun) + " interrupts without the event awaited";
  return out;
}

} // namespace teesim::fp
