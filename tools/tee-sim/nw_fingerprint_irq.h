// The normal world's interrupt loop for the fingerprint sensor: while the
// sensor's interrupt line is up, the HAL answers it with the IRQ command
// (1016) and reads what the application did with the interrupt.
//
// One interrupt: IRQ goes out with step 1 in payload word 179000 and the
// whole 179,004-byte payload (data length 16 + 179,004). The application
// may pause the sequence (configuration word 40 = 0): after its prepare step
// it answers with the step at 4 and the read speed in the done flag
// (178996), after its read step with the step at 5 and the done flag at 1.
// The loop then sends the payload back as it came, so the sequence goes on
// from that step, until the step is 7 (handled) or 0 (a chip failure ended
// the interrupt). Every reply is kept: the interrupt type bits and their
// names, the operation at entry, the result, remaining samples at 178320,
// the finger id at 178312 and the auth token at 178408.
//
// Shared by `tee-sim fp enroll-finger` / `identify` and the phone's HAL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nw_fingerprint.h"

namespace teesim {
class DriverPort;
class SensorPort;
} // namespace teesim

namespace teesim::fp {

// One request through the driver: the reply, or nullopt with the reason in
// `why` (a failed request or a malformed reply). `reply_room`: the buffer
// bytes the reply may fill (0: as many as the request's).
std::optional<Reply> send(DriverPort &port, const Request &request, std::string &why, size_t reply_room = 0);
// The result word of a main command's reply (a reply without a payload
// head counts as a failure: 0xFFFFFFFF).
uint32_t result_of(const Reply &reply);

inline constexpr uint32_t kIrqCommand = 1016;
// The IRQ command's payload, head included: the data are 16 + this.
inline constexpr size_t kIrqPayloadBytes = 179004;
inline constexpr size_t kTokenBytes = 69;

// Interrupt bits the loop looks at.
inline constexpr uint32_t kIrqFingerDown = 0x2;
inline constexpr uint32_t kIrqFingerUp = 0x4;
inline constexpr uint32_t kIrqImage = 0x80;
inline constexpr uint32_t kIrqReset = 0x100;
inline constexpr uint32_t kIrqNav = 0x8000;

// Payload offsets of the IRQ command.
namespace irq_at {
inline constexpr size_t kType = 56;
inline constexpr size_t kOperation = 60; // the operation current at entry
inline constexpr size_t kMode = 64;
inline constexpr size_t kUpWithoutImage = 68;
inline constexpr size_t kNavCode = 84;
inline constexpr size_t kFinger = 178312;
inline constexpr size_t kGroup = 178316;
inline constexpr size_t kRemaining = 178320;
inline constexpr size_t kWord3 = 178324; // duplicate finger (enrol) or quality
inline constexpr size_t kWord4 = 178328; // score
inline constexpr size_t kToken = 178408;
inline constexpr size_t kFidoLength = 178480; // a FIDO match's token: its length,
inline constexpr size_t kFidoToken = 178484;  // then its bytes
inline constexpr size_t kDone = 178996;
inline constexpr size_t kStep = 179000;
} // namespace irq_at

// What one IRQ command's reply says.
struct IrqReply {
  PayloadHead head;          // mode, operation and result after the command
  uint32_t type = 0;         // interrupt type bits read from the chip
  uint32_t entry_operation = 0;
  uint32_t entry_mode = 0;
  uint8_t up_without_image = 0;
  uint32_t nav_code = 0;
  uint32_t finger = 0;
  uint32_t group = 0;
  uint32_t remaining = 0;
  uint32_t word3 = 0;
  uint32_t word4 = 0;
  std::array<uint8_t, kTokenBytes> token{};
  std::vector<uint8_t> fido_token; // the FIDO user-verification token, when its length fits
  uint32_t done = 0;
  uint32_t step = 0;
  double command_us = 0; // the IRQ command's round trip

  // The sequence paused (step 4 or 5): the command must go out again.
  bool paused() const { return step == 4 || step == 5; }
  // A token at 178408 (not all zeros).
  bool has_token() const;
};

// Reads the fields above from an IRQ reply; throws FpFormatError when the
// data are shorter than the IRQ payload.
IrqReply read_irq_reply(const Reply &reply);

// The IRQ command of a new interrupt: a zeroed payload with `step` (1 reads
// the type once, 2 polls for it).
Request irq_command(uint32_t step = 1);

// The bracketed names of the type's bits ("[PV_IRQ_IMAGE_MASK]..."), as the
// application names them.
std::string irq_type_names(uint32_t type);

// Lines describing one reply: the type with its names, the operation at
// entry, the result with its name, remaining, finger id, step and done
// flag, and the token in hex when there is one.
std::vector<std::string> describe_irq(const IrqReply &reply);

// One interrupt handled through the IRQ command.
struct Interrupt {
  bool delivered = false; // every command came back with a well-formed reply
  std::string why;        // when not delivered
  std::vector<IrqReply> replies; // in order; the last one ends the interrupt
  uint32_t commands = 0;  // IRQ commands sent
  double elapsed_us = 0;  // all of its IRQ commands' round trips
  const IrqReply &last() const { return replies.back(); }
};

// Sends IRQ with `start_step` and repeats it while the sequence is paused.
// At most kMaxCommandsPerInterrupt commands go out for one interrupt.
inline constexpr uint32_t kMaxCommandsPerInterrupt = 8;
Interrupt handle_interrupt(DriverPort &port, uint32_t start_step = 1);

// The loop over the sensor's line: each interrupt is handled as above while
// the line is up, and each reply is shown to the observer (for printing).
class IrqLoop {
public:
  using Observer = std::function<void(const IrqReply &)>;
  IrqLoop(DriverPort &port, SensorPort &sensor, Observer observer = {});

  struct Outcome {
    bool ok = false;        // the awaited event came (without `until`: the line is low again)
    bool timed_out = false; // the line stayed low past the wait
    std::string why;        // a request or sensor frame failed, or the time-out
    std::vector<IrqReply> ended; // the last reply of each handled interrupt
    std::vector<double> ended_us; // and its IRQ commands' time
    uint32_t interrupts = 0;
    uint32_t commands = 0;
  };

  // Waits up to `wait_ms` for the line, handles interrupts while it is up,
  // and stops once `until` holds for an interrupt's last reply; when the
  // line falls first, it waits up to `wait_ms` again for the next one (a
  // wait that ends with the line low times out). Without `until` it returns
  // when the line is low again. At most 256 interrupts in one run.
  Outcome run(uint32_t wait_ms, const std::function<bool(const IrqReply &)> &until = {});

private:
  DriverPort &_port;
  SensorPort &_sensor;
  Observer _observer;
};

} // namespace teesim::fp
