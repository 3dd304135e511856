// Model of a kavro sensor as an SPI slave. One transaction per chip-select
// assertion: F0 with an address latches it, with a word count and data it
// writes registers; F1 streams from the latched address (registers
// big-endian with auto-increment, 0xAAAA the frame FIFO); a one-byte command
// acts at the release. The model computes its CRCs and scrambler itself.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "fpgen/impression.h"
#include "fpgen/sensor.h"
#include <memory>
#include <optional>
#include <utility>

#include "spi_controller_model.h"

namespace sim::kavro {

using Otp = std::array<uint8_t, 32>;

struct VariantInfo {
  char name[3];
  uint16_t id;
  uint32_t chip_type;
  uint32_t rows, cols;
  bool kjh;  // the k-j-h OTP forms
};
const VariantInfo &variant_info(uint16_t id);
extern const VariantInfo kVariants[8];

// OTP images.
enum class OtpForm { Checksum, Crc22, Crc23, Crc25, Crc26 };
// The variant's default image: transmit code 0x35/0xCA, a DAC trim of 100,
// valid under the variant's CRC form (checksum for e-f-g-l-fn, CRC-8 over 26
// bytes for k-j-h).
Otp default_otp(uint16_t variant_id);
// An image valid under one form (the k-j-h form only for k, j and h).
Otp otp_with_form(uint16_t variant_id, OtpForm form);
Otp blank_otp();
// The default image with one byte changed: no CRC form matches.
Otp corrupt_otp(uint16_t variant_id);
// The default image with factory-test byte 20 or 21 zero (CRCs still match).
Otp ft_failed_otp(uint16_t variant_id, int byte);
// CRC-8, polynomial 0x07, initial 0, not inverted (the chip's own routine).
uint8_t crc8_plain(const uint8_t *data, size_t n);

// The chip's own states, entered by the command bytes.
enum class ChipState { Idle, FdtDown, FdtUp, Image, NavBase, Nav, Ff, Sleep };

// What a capture produces.
enum class CaptureKind { Image, NavBase, Nav };

// The number of finger-detect areas (a 3 x 4 grid over the die).
inline constexpr unsigned kFdtAreas = 12;

class KavroChipModel : public sim::spi::SpiSlave {
public:
  static constexpr uint16_t kRegCount = 0x240 / 2;
  static constexpr uint16_t kStatus = 0x0126, kStatusClear = 0x0124, kCapture = 0x0054, kCaptureGo = 0x0110;

  explicit KavroChipModel(uint16_t variant_id, uint8_t eco = 0xA1);

  void exchange(const uint8_t *tx, uint8_t *rx, size_t n) override;
  void release() override;

  // Registers as the chip holds them (the vendor bank aside).
  uint16_t reg(uint16_t address) const;
  void set_reg(uint16_t address, uint16_t value);
  void set_eco(uint8_t eco);
  void set_vendor_id(uint16_t vendor);
  void set_status(uint16_t bits);

  void set_otp(const Otp &otp);
  // The first n complete OTP reads return a damaged image.
  void set_flaky_otp(unsigned reads);
  unsigned otp_loads() const;        // bytes loaded through the OTP window
  unsigned otp_reads() const;        // complete reads (byte 31 loaded)

  // Queues one frame of n data bytes: scrambled when scrambling was on at
  // the last mode command, then its CRC trailer.
  void queue_frame(const std::vector<uint8_t> &data);
  size_t fifo_bytes() const;

  // The scene on the die. A touch covers each finger-detect area by the
  // impression's mean contact there; drift raises every area's reading.
  void touch(const fpgen::Impression &impression);
  void touch_coverage(const std::array<double, kFdtAreas> &coverage);
  // A finger moving over the die: each frame rendered from now on shows the
  // next impression, and the last one stays; the finger-detect areas are
  // those of the first.
  void swipe(const std::vector<fpgen::Impression> &impressions);
  void lift();
  void set_drift(double counts);
  // One detection period: the finger-detect engine looks at the scene.
  void step();
  // Time on the chip. The engine looks once per detection period, and a
  // capture's frames and frame-ready come its capture time after the
  // trigger. Both zero (the default): the engine looks only on scene changes
  // and step(), and a capture completes at its trigger, so tests step the
  // model. Otherwise the owner runs the chip's clock with advance_to.
  struct Timing {
    std::chrono::nanoseconds detection_period{0};
    std::chrono::nanoseconds capture_time{0};
    // The owner's clock, read at a capture's trigger so that its capture
    // time counts from then (without one: from the last advance_to).
    std::function<std::chrono::nanoseconds()> clock;
    // Told (under the chip's lock: it must not call the chip) that a capture
    // was triggered, so that an owner sleeping until next_event() wakes.
    std::function<void()> on_capture;
  };
  void set_timing(const Timing &timing);
  // The chip's clock reads `now` (time since its power-on; earlier values
  // are ignored): the detection periods that ended look at the scene once,
  // and a capture that is due completes.
  void advance_to(std::chrono::nanoseconds now);
  // When the clock must next be read for something to happen: the end of
  // the detection period or a waiting capture's completion, whichever comes
  // first; nanoseconds::max() without timing.
  std::chrono::nanoseconds next_event() const;
  // Detection periods that ended under advance_to, and captures waiting for
  // their capture time.
  uint64_t detection_periods() const;
  bool capture_pending() const;
  // The raw words w(i) the engine measures now.
  std::array<uint16_t, kFdtAreas> fdt_words() const;
  ChipState state() const;
  // The last configuration block written: its start register and words.
  uint16_t loaded_start() const;
  std::vector<uint16_t> loaded_block() const;
  // The interrupt line (status non-zero) and a bounded wait for it.
  bool irq_line() const;
  bool wait_irq(std::chrono::milliseconds timeout);
  // Each capture's kind and the DAC (0x0220 bits 4-12, then 0x0236-0x023A).
  struct Capture {
    CaptureKind kind;
    std::array<uint16_t, 4> dac;
  };
  std::vector<Capture> capture_log() const;
  // Renders the data bytes of one capture (the CRC trailer is the model's);
  // without one a capture raises frame-ready and queues nothing.
  using FrameSource = std::function<std::vector<std::vector<uint8_t>>(CaptureKind, const std::array<uint16_t, 4> &dac)>;
  void set_frame_source(FrameSource source);
  // Frames rendered from the scene at each capture: no finger, or the
  // touching impression, on this die's fixed pattern (with the plan's
  // defects). A pixel moves by kDacGain x (DAC - the OTP's trim) of its DAC
  // group, except the crack's pixels.
  static constexpr int kDacGain = 2;
  void use_scene(uint64_t die_seed, const fpgen::DefectPlan *plan = nullptr);
  void set_crack(const std::vector<std::pair<int, int>> &pixels);
  // Corrupts one byte of a frame yet to be queued (0 the next one), after
  // its CRC was computed.
  void corrupt_next_frame(size_t byte, unsigned frames_ahead = 0);
  // The pixel frames served, in order (what the split must give back).
  std::vector<fpgen::Frame> served() const;
  const fpgen::SensorModel *sensor() const { return _sensor.get(); }
  // Status bits of the variant for the logical finger-up and reset events.
  uint16_t up_bit() const;
  uint16_t reset_bit() const;

  void inject_reset();
  // MISO held at a level; nothing the host sends is acted on, and no new
  // status bit is raised (the line keeps what was pending).
  void stop_answering(uint8_t level);
  void answer_again();

  // Observability.
  std::vector<std::vector<uint8_t>> transactions() const;  // bytes sent, per chip-select assertion
  void clear_transactions();
  std::vector<uint8_t> commands() const;
  unsigned captures() const;
  bool scrambling() const;
  uint32_t seed() const;

  // The model's scrambler: XORs 16-bit little-endian words from the seed.
  static void scramble(uint32_t seed, uint8_t *data, size_t n);
  // CRC-32/MPEG-2, bit by bit.
  static uint32_t crc32_mpeg2(const uint8_t *data, size_t n);

private:
  void power_on();
  uint16_t read_reg(uint16_t address);
  void write_reg(uint16_t address, uint16_t value);
  uint8_t stream_byte();
  void finish_transaction();
  void on_command(uint8_t command);
  // Queues one frame: scrambled when scrambling is on, then its CRC trailer.
  void enqueue(std::vector<uint8_t> frame);
  void capture();
  void complete_capture(std::vector<std::vector<uint8_t>> frames);
  void evaluate();
  void advance_locked(std::chrono::nanoseconds now);
  void measure_manual();
  std::array<uint16_t, kFdtAreas> words() const;
  void raise(uint16_t bits);
  std::array<uint16_t, 4> dac() const;
  std::vector<std::vector<uint8_t>> render(CaptureKind kind, const std::array<uint16_t, 4> &dac);
  fpgen::Frame with_dac(fpgen::Frame frame, const std::array<uint16_t, 4> &dac, bool image) const;

  mutable std::mutex _m;
  const VariantInfo &_variant;
  uint8_t _eco;
  uint16_t _vendor = 0;
  std::array<uint16_t, kRegCount> _regs{};
  Otp _otp{};
  unsigned _flaky = 0;
  uint8_t _otp_row = 0;
  unsigned _otp_loads = 0, _otp_reads = 0;
  std::deque<uint8_t> _fifo;
  bool _scramble = false;
  uint32_t _seed = 0;
  bool _silent = false;
  uint8_t _level = 0xFF;
  // The transaction in progress.
  std::vector<uint8_t> _tx;
  uint16_t _latched = 0;
  uint32_t _stream_at = 0;  // byte offset of the data phase
  std::vector<std::vector<uint8_t>> _transactions;
  std::vector<uint8_t> _commands;
  unsigned _captures = 0;
  ChipState _state = ChipState::Idle;
  bool _fired = false;  // the current FDT state has raised its event
  bool _engine_held = false;  // FDT entered for a manual measurement
  std::array<double, kFdtAreas> _coverage{};
  double _drift = 0;
  uint16_t _loaded_start = 0;
  std::vector<uint16_t> _loaded;
  std::condition_variable _irq;
  std::vector<Capture> _capture_log;
  FrameSource _source;
  std::unique_ptr<fpgen::SensorModel> _sensor;
  std::optional<fpgen::Impression> _impression;
  std::deque<fpgen::Impression> _swipe;
  std::vector<std::pair<int, int>> _crack;
  std::vector<fpgen::Frame> _served;
  uint64_t _frame_index = 0;
  std::optional<size_t> _corrupt;
  unsigned _corrupt_ahead = 0;
  Timing _timing;
  std::chrono::nanoseconds _now{0}, _period_start{0};
  uint64_t _periods = 0;
  // A capture waiting for its capture time: when it completes, its frames.
  std::optional<std::pair<std::chrono::nanoseconds, std::vector<std::vector<uint8_t>>>> _pending;
};

} // namespace sim::kavro
