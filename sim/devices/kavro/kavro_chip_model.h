// Model of a kavro sensor as an SPI slave. One transaction per chip-select
// assertion: F0 with an address latches it, with a word count and data it
// writes registers; F1 streams from the latched address (registers
// big-endian with auto-increment, 0xAAAA the frame FIFO); a one-byte command
// acts at the release. The model computes its CRCs and scrambler itself.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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

  void inject_reset();
  // MISO held at a level; nothing the host sends is acted on.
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
};

} // namespace sim::kavro
