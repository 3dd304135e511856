// The kavro chip model: link parser, register file and frame FIFO.
#include "kavro_chip_model.h"

#include <algorithm>
#include <stdexcept>

#include "fpgen/chip.h"
#include "kavro_raw_render.h"

#include "kavro_f_series/kavro_link_constants.h"

namespace sim::kavro {

// Simulates a finger sensor chip on a byte link. exchange gathers the sent bytes and answers reads
// as they stream; release ends the transaction, which finish_transaction applies as an address
// latch, a register write or a one-byte command. Commands set _state, and a capture passes its
// frames through complete_capture into the FIFO and raises a status bit. Finger detection runs
// beside this: touch, lift, drift and elapsed periods lead to evaluate, which compares area words
// with the thresholds. Helpers such as capture, raise and evaluate expect _m to be held by their
// caller.
const VariantInfo kVariants[8] = {
    {"f", 0x2202, 8, 88, 108, false},  {"l", 0x2205, 11, 112, 132, false}, {"e", 0x2207, 7, 64, 176, false},
    {"g", 0x2208, 12, 54, 176, false}, {"k", 0x220A, 10, 80, 80, true},    {"fn", 0x220C, 9, 88, 108, false},
    {"h", 0x220D, 14, 64, 80, true},   {"j", 0x220E, 13, 64, 120, true},
};

const VariantInfo &variant_info(uint16_t id) {
  for (const auto &v : kVariants)
    if (v.id == id)
      return v;
  // An unknown id still gets a chip (one that no driver table knows).
  static const VariantInfo unknown{"?", 0, 0, 64, 80, false};
  // Static, so the returned reference stays valid after the call, like those into kVariants.
  return unknown;
}

namespace {

constexpr uint16_t kRegId = 0x0000, kRegFamily = 0x0002, kRegVendor = 0x0006, kRegBank = 0x0008,
                   kRegResetFlag = 0x000E, kRegNavReady = 0x0060, kRegScrambleCtl = 0x0070, kRegSeedLo = 0x0072,
                   kRegSeedHi = 0x0074, kRegOtpCtl = 0x0102, kRegOtpAddr = 0x0104, kRegOtpData = 0x0106,
                   kRegFdtAreas = 0x00C8;
constexpr uint16_t kRegCaptureKind = 0x0056, kRegFdtOptions = 0x0058, kRegFdtDelta = 0x0082, kRegThreshold = 0x0084,
                   kRegFdtValues = 0x00A2, kRegDac0 = 0x0220;
constexpr uint16_t kDacGroupRegs[3] = {0x0236, 0x0238, 0x023A};
constexpr size_t kRegisterAccessWords = 12;  // longer writes are configuration blocks
constexpr uint16_t kEngineHeld = 1u << 1;  // 0x0056: FDT measures only on the manual trigger
constexpr uint16_t kFrameReady = 1u << 3, kDown = 1u << 1, kReverse = 1u << 7;
constexpr uint16_t kVendorBank = 0x1010;
constexpr uint16_t kFamily = 0x0022;
constexpr uint16_t kResetFlag = 0x0010;

// Guards host writes only: write_reg asks it last, while the model and set_reg store into _regs
// directly.
bool read_only(uint16_t a) {
  return a == kRegId || a == kRegFamily || a == kRegVendor || a == kRegResetFlag || a == kRegNavReady ||
         (a >= 0x00A2 && a <= 0x00B9) || a == kRegFdtAreas || a == kRegOtpData || a == KavroChipModel::kStatus;
}

// These commands latch the scramble setting; the manual measurement is not among them.
bool is_mode_command(uint8_t c) {
  return c == ::kavro::kCmdIdle || c == ::kavro::kCmdFdt || c == ::kavro::kCmdImage || c == ::kavro::kCmdFf ||
         c == ::kavro::kCmdSleep || c == ::kavro::kCmdNav;
}

uint32_t bit(uint32_t v, unsigned n) { return (v >> n) & 1u; }

} // namespace

KavroChipModel::KavroChipModel(uint16_t variant_id, uint8_t eco) : _variant(variant_info(variant_id)), _eco(eco) {
  _otp = default_otp(variant_id);
  // Must come before the id is patched below, since it clears the registers and writes the id from
  // the variant entry.
  power_on();
  // Identity of an unknown id comes from the id itself.
  if (_variant.id == 0)
    _regs[kRegId / 2] = static_cast<uint16_t>((variant_id & 0xFF) << 8 | eco);
}

void KavroChipModel::power_on() {
  _regs.fill(0);
  // The low byte of the variant id goes on top and the eco below: id 0x2205 with eco 3 reads
  // 0x0503.
  _regs[kRegId / 2] = static_cast<uint16_t>((_variant.id & 0xFF) << 8 | _eco);
  _regs[kRegFamily / 2] = kFamily;
  _regs[kRegBank / 2] = 0x1111;
  _regs[kRegOtpCtl / 2] = 0x0020;
  _regs[0x0220 / 2] = 0x0008;
  _regs[0x0234 / 2] = 0x5A5A;
  // 400 is also what words() gives with no coverage and no drift.
  for (uint16_t a = 0x00A2; a <= 0x00B8; a += 2)
    _regs[a / 2] = 400;  // no finger on any area
  _scramble = false;
  _seed = 0;
  _fifo.clear();
  _pending.reset();  // a reset loses the capture in progress
}

uint16_t KavroChipModel::read_reg(uint16_t a) {
  // The vendor id shows only while the bank register holds kVendorBank. Power-on sets another
  // bank, so a host has to select it first.
  if (a == kRegVendor)
    return _regs[kRegBank / 2] == kVendorBank ? _vendor : 0;
  return a / 2 < kRegCount ? _regs[a / 2] : 0;
}

void KavroChipModel::write_reg(uint16_t a, uint16_t v) {
  if (a / 2 >= kRegCount)
    return;
  if (a == kStatusClear) {
    // Status bits are cleared by writing ones here, as kStatus itself is read-only to the host.
    // Status 0x000A written with 0x0008 leaves 0x0002.
    _regs[kStatus / 2] = static_cast<uint16_t>(_regs[kStatus / 2] & ~v);
    _regs[a / 2] = v;
    return;
  }
  if (a == kCapture && v == kCaptureGo) {
    ++_captures;
    // f (0x2202) is left out because its navigation captures start from the command and from
    // emptying the FIFO. A trigger in another state is counted but captures nothing.
    const bool nav_triggered = _state == ChipState::Nav && _variant.id != 0x2202;
    if (_state == ChipState::Image || _state == ChipState::NavBase || nav_triggered)
      capture();
  }
  if (a == kRegOtpCtl) {
    // An OTP read takes two control writes: 0x0021 latches the row from the low address byte, then
    // 0x0022 loads one byte at the column in the high address byte. Row 7 and column 3 give index
    // 4 * 7 + 3 = 31.
    if (v == 0x0021) {
      _otp_row = static_cast<uint8_t>(_regs[kRegOtpAddr / 2] & 0xFF);
    } else if (v == 0x0022) {
      const unsigned col = _regs[kRegOtpAddr / 2] >> 8;
      const unsigned index = (4u * _otp_row + col) & 31;
      uint8_t b = _otp[index];
      if (_flaky > 0 && index == 5)
        b ^= 0x5A;  // the damaged image of a flaky part
      _regs[kRegOtpData / 2] = static_cast<uint16_t>((_regs[kRegOtpData / 2] & 0xFF00) | b);
      ++_otp_loads;
      // Loading byte 31 counts as one whole read and uses up one flaky pass, so byte 5 stays
      // damaged until then.
      if (index == 31) {
        ++_otp_reads;
        if (_flaky > 0)
          --_flaky;
      }
    }
  }
  if (read_only(a))
    return;
  _regs[a / 2] = v;
}

void KavroChipModel::exchange(const uint8_t *tx, uint8_t *rx, size_t n) {
  std::lock_guard<std::mutex> hold(_m);
  for (size_t i = 0; i < n; ++i) {
    if (_silent) {
      rx[i] = _level;
      continue;
    }
    // Bytes pile up until release, so one transaction may span several exchange calls. The opcode
    // byte itself is answered with 0, and read data starts with the second byte.
    _tx.push_back(tx[i]);
    if (_tx[0] == ::kavro::kReadFrame && _tx.size() > 1) {
      rx[i] = stream_byte();
    } else {
      rx[i] = 0x00;
    }
  }
}

uint8_t KavroChipModel::stream_byte() {
  const uint32_t k = _stream_at++;
  if (_latched == ::kavro::kFrameAddress) {
    if (_fifo.empty())
      return 0xFF;  // past the queued data
    const uint8_t b = _fifo.front();
    _fifo.pop_front();
    return b;
  }
  // Register reads advance by themselves, high byte first: from latched address 0, bytes 0 and 1
  // come from register 0 and byte 2 is the high byte of register 2. The frame address does not
  // advance; each byte there takes one from the FIFO.
  const uint16_t a = static_cast<uint16_t>(_latched + (k & ~1u));
  const uint16_t v = read_reg(a);
  return (k & 1) == 0 ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v);
}

void KavroChipModel::release() {
  std::lock_guard<std::mutex> hold(_m);
  if (_silent) {
    // Drops what was gathered before the chip fell silent, so a half-sent transaction has no
    // effect.
    _tx.clear();
    return;
  }
  finish_transaction();
}

void KavroChipModel::finish_transaction() {
  const std::vector<uint8_t> t = std::move(_tx);
  _tx.clear();
  _stream_at = 0;
  if (t.empty())
    return;
  // A frame read that leaves the FIFO empty ends the batch and drops nav-ready; a partial read
  // keeps both for the next transaction.
  if (t[0] == ::kavro::kReadFrame && _latched == ::kavro::kFrameAddress && _fifo.empty()) {
    _regs[kRegNavReady / 2] = 0;
    // f and h keep navigating: the next batch follows the one read.
    if (_state == ChipState::Nav && (_variant.id == 0x2202 || _variant.id == 0x220D) && _sensor)
      capture();
  }
  _transactions.push_back(t);
  // Three bytes, opcode and address, only latch the address for a later read. A write adds a word
  // count and big-endian data, so two words make 5 + 4 = 9 bytes.
  if (t[0] == ::kavro::kWriteFrame && t.size() >= 3) {
    const uint16_t a = static_cast<uint16_t>(t[1] << 8 | t[2]);
    if (t.size() == 3) {
      _latched = a;
    } else if (t.size() >= 5) {
      const size_t words = static_cast<size_t>(t[3] << 8 | t[4]);
      if (words * 2 != t.size() - 5)
        return;  // a count that does not match its data writes nothing
      // Goes through write_reg in ascending order, so a trigger inside a block acts on the
      // registers before it, and read-only addresses are skipped.
      for (size_t i = 0; i < words; ++i)
        write_reg(static_cast<uint16_t>(a + 2 * i), static_cast<uint16_t>(t[5 + 2 * i] << 8 | t[6 + 2 * i]));
      if (words > kRegisterAccessWords) {
        // Keeps the words as sent, including those that write_reg did not store.
        _loaded_start = a;
        _loaded.assign(words, 0);
        for (size_t i = 0; i < words; ++i)
          _loaded[i] = static_cast<uint16_t>(t[5 + 2 * i] << 8 | t[6 + 2 * i]);
      }
    }
    return;
  }
  if (t.size() == 1 && t[0] != ::kavro::kReadFrame) {
    _commands.push_back(t[0]);
    if (is_mode_command(t[0])) {
      // Scramble registers take effect only at a mode command. They must be latched before
      // on_command, because f can capture inside it and the frames are then scrambled with this
      // seed.
      _scramble = (_regs[kRegScrambleCtl / 2] & 1) != 0;
      _seed = _regs[kRegSeedLo / 2] | static_cast<uint32_t>(_regs[kRegSeedHi / 2]) << 16;
    }
    on_command(t[0]);
  }
}

// Gives the stored word without the bank rule that read_reg applies to the vendor id.
uint16_t KavroChipModel::reg(uint16_t a) const {
  std::lock_guard<std::mutex> hold(_m);
  return a / 2 < kRegCount ? _regs[a / 2] : 0;
}

// A plain store: no trigger, no clearing of status bits and no read-only check.
void KavroChipModel::set_reg(uint16_t a, uint16_t v) {
  std::lock_guard<std::mutex> hold(_m);
  if (a / 2 < kRegCount)
    _regs[a / 2] = v;
}

void KavroChipModel::set_eco(uint8_t eco) {
  std::lock_guard<std::mutex> hold(_m);
  // Kept in the member as well, because power_on rebuilds the id register from it.
  _eco = eco;
  _regs[kRegId / 2] = static_cast<uint16_t>((_regs[kRegId / 2] & 0xFF00) | eco);
}

void KavroChipModel::set_vendor_id(uint16_t vendor) {
  std::lock_guard<std::mutex> hold(_m);
  _vendor = vendor;
}

void KavroChipModel::set_status(uint16_t bits) {
  std::lock_guard<std::mutex> hold(_m);
  raise(bits);
}

void KavroChipModel::set_otp(const Otp &otp) {
  std::lock_guard<std::mutex> hold(_m);
  _otp = otp;
}

void KavroChipModel::set_flaky_otp(unsigned reads) {
  std::lock_guard<std::mutex> hold(_m);
  _flaky = reads;
}

unsigned KavroChipModel::otp_loads() const {
  std::lock_guard<std::mutex> hold(_m);
  return _otp_loads;
}

unsigned KavroChipModel::otp_reads() const {
  std::lock_guard<std::mutex> hold(_m);
  return _otp_reads;
}

void KavroChipModel::queue_frame(const std::vector<uint8_t> &data) {
  std::lock_guard<std::mutex> hold(_m);
  // Adds to what is already queued and raises no frame-ready, unlike a capture.
  enqueue(data);
}

void KavroChipModel::enqueue(std::vector<uint8_t> f) {
  if (_scramble)
    scramble(_seed, f.data(), f.size());
  // The CRC is taken after scrambling, so it covers the bytes as they travel. It goes out low half
  // first, each half high byte first: 0x11223344 is sent as 33 44 11 22.
  const uint32_t crc = crc32_mpeg2(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 24));
  f.push_back(static_cast<uint8_t>(crc >> 16));
  // Lets the given number of frames pass first. The CRC bytes can be hit too, as they are already
  // appended; an offset beyond this frame stays armed for a later one.
  if (_corrupt && _corrupt_ahead > 0) {
    --_corrupt_ahead;
  } else if (_corrupt && *_corrupt < f.size()) {
    f[*_corrupt] ^= 0x5A;
    _corrupt.reset();
  }
  _fifo.insert(_fifo.end(), f.begin(), f.end());
}

void KavroChipModel::use_scene(uint64_t die_seed, const fpgen::DefectPlan *plan) {
  std::lock_guard<std::mutex> hold(_m);
  // A variant without a known geometry keeps whatever sensor it had.
  const auto geometry = fpgen::chip_geometry(static_cast<int>(_variant.chip_type));
  if (!geometry)
    return;
  _sensor = plan != nullptr ? std::make_unique<fpgen::SensorModel>(*geometry, die_seed, fpgen::SensorParams{}, *plan)
                            : std::make_unique<fpgen::SensorModel>(*geometry, die_seed);
}

void KavroChipModel::set_crack(const std::vector<std::pair<int, int>> &pixels) {
  std::lock_guard<std::mutex> hold(_m);
  _crack = pixels;
}

void KavroChipModel::corrupt_next_frame(size_t byte, unsigned frames_ahead) {
  std::lock_guard<std::mutex> hold(_m);
  _corrupt = byte;
  _corrupt_ahead = frames_ahead;
}

std::vector<fpgen::Frame> KavroChipModel::served() const {
  std::lock_guard<std::mutex> hold(_m);
  return _served;
}

// The DAC shift of each pixel: group 0 on every variant; on k, j and h the
// column quarters 1-3 follow groups 1-3. The crack's pixels do not move.
fpgen::Frame KavroChipModel::with_dac(fpgen::Frame f, const std::array<uint16_t, 4> &d, bool image) const {
  // Group 0 is measured against the trim in OTP byte 31, so a DAC equal to it shifts nothing. The
  // other groups have a trim of 0.
  const int trim[4] = {_otp[31], 0, 0, 0};
  const fpgen::ChipGeometry &g = _sensor->geometry();
  for (int r = 0; r < f.rows; ++r) {
    for (int c = 0; c < f.cols; ++c) {
      // The image column of this pixel (navigation lines map back to the die).
      int col = c;
      int row = r;
      // The crack and the DAC groups are given in die coordinates, so navigation pixels are mapped
      // back first. In a transposed frame the rows are die columns.
      if (!image) {
        if (g.nav_transposed) {
          col = _sensor->nav_line_position(r);
          row = c;
        } else if (g.nav_lines != g.rows || g.nav_stride != g.cols) {
          row = _sensor->nav_line_position(r);
        }
      }
      if (std::find(_crack.begin(), _crack.end(), std::make_pair(row, col)) != _crack.end())
        continue;
      // With 80 columns, column 59 gives 59 * 4 / 80 = 2 and column 60 gives 3.
      const int group = _variant.kjh ? std::min(3, col * 4 / g.cols) : 0;
      int v = f.pixels[static_cast<size_t>(r) * f.cols + c] + kDacGain * (d[group] - trim[group]);
      v = std::clamp(v, 0, static_cast<int>(fpgen::kRawMax));
      f.pixels[static_cast<size_t>(r) * f.cols + c] = static_cast<uint16_t>(v);
    }
  }
  return f;
}

// The frames of one capture: f and h send navigation in batches of 5.
std::vector<std::vector<uint8_t>> KavroChipModel::render(CaptureKind kind, const std::array<uint16_t, 4> &d) {
  const uint16_t lines_reg = _regs[0x007C / 2];
  const bool f = _variant.id == 0x2202;
  const bool by_cols = _variant.id == 0x2205 || _variant.id == 0x220C;
  const int count = kind == CaptureKind::Nav && (f || _variant.id == 0x220D) ? 5 : 1;
  std::vector<std::vector<uint8_t>> out;
  for (int k = 0; k < count; ++k) {
    // Each frame takes the next impression of a swipe. The last one stays in place once the queue
    // is empty.
    if (!_swipe.empty()) {
      _impression = std::move(_swipe.front());
      _swipe.pop_front();
    }
    fpgen::FrameConditions cond;
    // A running number gives every frame its own noise seed.
    cond.noise_seed = ++_frame_index;
    cond.drift = _drift;
    const fpgen::Impression *imp = _impression ? &*_impression : nullptr;
    // f renders each kind as an image frame. On the others a navigation base frame ignores the
    // finger even when one is down.
    if (kind == CaptureKind::Image || f) {
      fpgen::Frame frame = imp != nullptr ? _sensor->finger_frame(*imp, cond) : _sensor->base_frame(cond);
      frame = with_dac(std::move(frame), d, true);
      // Bit 0 of 0x007C makes its high byte the line count: 0x2001 asks for 32 lines. Otherwise
      // the variant's rows count.
      const int lines = (lines_reg & 1) != 0 ? lines_reg >> 8 : static_cast<int>(_variant.rows);
      out.push_back(render_image_raw(_variant.id, frame, lines));
      // Stored after the DAC shift but before packing, scrambling and any corruption.
      _served.push_back(std::move(frame));
    } else {
      fpgen::Frame frame = imp != nullptr && kind == CaptureKind::Nav ? _sensor->nav_frame(*imp, cond)
                                                                      : _sensor->nav_base_frame(cond);
      frame = with_dac(std::move(frame), d, false);
      const int lines = (lines_reg & 1) != 0 ? lines_reg >> 8
                        : by_cols            ? static_cast<int>(_variant.cols)
                                             : static_cast<int>(_variant.rows);
      out.push_back(render_nav_raw(_variant.id, frame, lines));
      _served.push_back(std::move(frame));
    }
  }
  return out;
}

size_t KavroChipModel::fifo_bytes() const {
  std::lock_guard<std::mutex> hold(_m);
  return _fifo.size();
}

void KavroChipModel::inject_reset() {
  std::lock_guard<std::mutex> hold(_m);
  // Clears the status register too, so the reset flag and the interrupt must follow it.
  power_on();
  _state = ChipState::Idle;
  _regs[kRegResetFlag / 2] |= kResetFlag;
  raise(reset_bit());
}

uint16_t KavroChipModel::up_bit() const {
  // On f this is the same bit as kDown, so there only the detection mode tells up from down.
  return _variant.id == 0x2202 ? 1u << 1 : 1u << 9;
}

uint16_t KavroChipModel::reset_bit() const {
  if (_variant.id == 0x2202)
    return 1u << 8;
  return _variant.kjh ? 1u << 11 : 1u << 10;
}

void KavroChipModel::raise(uint16_t bits) {
  // A chip that stopped answering raises no further interrupt either.
  if (_silent)
    return;
  // Bits add to those still waiting. wait_irq tests the status under the same lock, so it cannot
  // miss the wake-up.
  _regs[kStatus / 2] |= bits;
  _irq.notify_all();
}

void KavroChipModel::on_command(uint8_t c) {
  // Bits 4-5 choose the kind of capture: 0x0010 gives 1. f has it read on the image command, where
  // 1 means navigation, while the others use it on the navigation command.
  const uint16_t kind = (_regs[kRegCaptureKind / 2] >> 4) & 3;
  const bool f = _variant.id == 0x2202;
  switch (c) {
  case ::kavro::kCmdIdle: _state = ChipState::Idle; break;
  case ::kavro::kCmdFdt: _state = (_regs[kRegCaptureKind / 2] & 1) != 0 ? ChipState::FdtUp : ChipState::FdtDown; break;
  case ::kavro::kCmdImage:
    _state = !f || kind == 0 ? ChipState::Image : kind == 1 ? ChipState::Nav : ChipState::NavBase;
    break;
  case ::kavro::kCmdNav: _state = kind == 2 ? ChipState::NavBase : ChipState::Nav; break;
  case ::kavro::kCmdFf: _state = ChipState::Ff; break;
  case ::kavro::kCmdSleep: _state = ChipState::Sleep; break;
  // Returns early, so the state, a waiting capture and the detector stay as they are.
  case ::kavro::kCmdManualFdt: measure_manual(); return;
  default: return;
  }
  // A new mode stops the capture in progress, and its frame-ready with it:
  // a host that changed mode before reading must not take the bit left over
  // for the frame of the next capture (it would read while that one is still
  // being taken). The FIFO keeps its bytes until a capture replaces them.
  _pending.reset();
  _regs[kStatus / 2] = static_cast<uint16_t>(_regs[kStatus / 2] & ~kFrameReady);
  // Allows one detection event per mode command. A finger already resting on the die is seen at
  // the next evaluate, since none runs here.
  _fired = false;
  // Bit 1 holds the engine for a manual measurement: a finger on the die
  // must not raise an event the host never waits for (its bit would stay
  // up through the next states, where no handler takes it).
  _engine_held = c == ::kavro::kCmdFdt && (_regs[kRegCaptureKind / 2] & kEngineHeld) != 0;
  // f's navigation runs from its command alone.
  if (f && _state == ChipState::Nav)
    capture();
}

std::array<uint16_t, 4> KavroChipModel::dac() const {
  std::array<uint16_t, 4> d{};
  // Group 0 sits in bits 4-12, so the power-on value 0x0008 reads as 0 and 0x0128 as 18. The other
  // groups use the low nine bits of their registers.
  d[0] = (_regs[kRegDac0 / 2] >> 4) & 0x1FF;
  for (int g = 0; g < 3; ++g)
    d[g + 1] = _regs[kDacGroupRegs[g] / 2] & 0x1FF;
  return d;
}

void KavroChipModel::capture() {
  const CaptureKind kind = _state == ChipState::Image     ? CaptureKind::Image
                           : _state == ChipState::NavBase ? CaptureKind::NavBase
                                                          : CaptureKind::Nav;
  const std::array<uint16_t, 4> d = dac();
  // Logged at the trigger, so captures that are later replaced or stopped appear as well.
  _capture_log.push_back({kind, d});
  std::vector<std::vector<uint8_t>> frames;
  // A frame source takes precedence over the scene. With neither, the capture has no frames but
  // still raises frame-ready.
  if (_source)
    frames = _source(kind, d);
  else if (_sensor)
    frames = render(kind, d);
  // The scene is sampled at the trigger; the frames come out once the
  // capture time has passed (a newer trigger replaces a waiting capture).
  if (_timing.capture_time.count() > 0) {
    // Brings the time up to date first: a waiting capture that is already due then completes
    // instead of being replaced, and the new one is timed from the present.
    if (_timing.clock)
      advance_locked(_timing.clock());
    _pending.emplace(_now + _timing.capture_time, std::move(frames));
    // Runs with _m held, so the callback must not call a method of this model that locks it again.
    if (_timing.on_capture)
      _timing.on_capture();
    return;
  }
  complete_capture(std::move(frames));
}

void KavroChipModel::complete_capture(std::vector<std::vector<uint8_t>> frames) {
  // A capture overwrites what the host did not read of the last one.
  if (!frames.empty())
    _fifo.clear();
  for (auto &frame : frames)
    enqueue(std::move(frame));
  if (!frames.empty())
    _regs[kRegNavReady / 2] = 1;
  raise(kFrameReady);
}

std::array<uint16_t, kFdtAreas> KavroChipModel::words() const {
  std::array<uint16_t, kFdtAreas> w{};
  // Coverage 0.5 with drift 20 gives 400 - 100 + 10 = 310. The result is held to 0-511 before the
  // cast, as a negative value has no defined conversion to an unsigned type.
  for (unsigned i = 0; i < kFdtAreas; ++i) {
    double v = 400.0 - 200.0 * _coverage[i] + _drift / 2.0;
    v = v < 0 ? 0 : v > 511 ? 511 : v;
    w[i] = static_cast<uint16_t>(v);
  }
  return w;
}

// The measurement latched at 0x00A2 (also by the event that raised an FDT
// interrupt).
void KavroChipModel::measure_manual() {
  // Raises no status bit; evaluate, which also uses this to latch an event's values, does that
  // itself.
  const auto w = words();
  for (unsigned i = 0; i < kFdtAreas; ++i)
    _regs[kRegFdtValues / 2 + i] = w[i];
}

// The finger-detect engine: m(i) = w(i) >> s against the thresholds T(i)
// and the delta D of the loaded block.
void KavroChipModel::evaluate() {
  const bool down_state = _state == ChipState::FdtDown || _state == ChipState::Ff;
  if ((!down_state && _state != ChipState::FdtUp) || _fired || _engine_held)
    return;
  const auto w = words();
  // With bit 8 clear, T = 190 and D = 10, an untouched area of 400 gives m = 200: above T, but not
  // above T + D, so a down state stays quiet. Half coverage gives 300 >> 1 = 150, below 180, and
  // raises down. In the up state every area must exceed T.
  const unsigned s = (_regs[kRegFdtOptions / 2] & 0x0100) != 0 ? 4 : 1;
  const int d = _regs[kRegFdtDelta / 2] >> 8;
  uint16_t below = 0;
  bool all_above = true, some_over = false;
  for (unsigned i = 0; i < kFdtAreas; ++i) {
    const int m = w[i] >> s;
    const int t = _regs[kRegThreshold / 2 + i] >> 8;
    if (m < t - d)
      below = static_cast<uint16_t>(below | 1u << i);
    if (m <= t)
      all_above = false;
    if (m > t + d)
      some_over = true;
  }
  // Down takes precedence over reverse when areas show both. Image-quality state aside, FdtDown
  // alone reports reverse; Ff reports only down.
  if (down_state && below != 0) {
    for (unsigned i = 0; i < kFdtAreas; ++i)
      _regs[kRegFdtValues / 2 + i] = w[i];
    _regs[kRegFdtAreas / 2] = below;
    _fired = true;
    raise(kDown);
  } else if (_state == ChipState::FdtDown && some_over) {
    measure_manual();
    _fired = true;
    raise(kReverse);
  } else if (_state == ChipState::FdtUp && all_above) {
    measure_manual();
    _fired = true;
    raise(up_bit());
  }
}

void KavroChipModel::touch(const fpgen::Impression &imp) {
  {
    // The lock ends with this block because touch_coverage takes it again, and the mutex is not
    // recursive.
    std::lock_guard<std::mutex> hold(_m);
    _impression = imp;
    _swipe.clear();
  }
  std::array<double, kFdtAreas> cov{};
  const int w = imp.contact.width(), h = imp.contact.height();
  for (unsigned i = 0; i < kFdtAreas; ++i) {
    // Cuts the contact map into three rows of four areas. Multiplying before dividing leaves no
    // gap: a width of 50 gives the column bounds 0, 12, 25, 37 and 50.
    const int r0 = static_cast<int>(i / 4) * h / 3, r1 = static_cast<int>(i / 4 + 1) * h / 3;
    const int c0 = static_cast<int>(i % 4) * w / 4, c1 = static_cast<int>(i % 4 + 1) * w / 4;
    double sum = 0;
    int n = 0;
    for (int y = r0; y < r1; ++y)
      for (int x = c0; x < c1; ++x, ++n)
        sum += imp.contact.at(x, y);
    // An area without pixels, on a very small map, counts as uncovered instead of dividing by
    // zero.
    cov[i] = n > 0 ? sum / n : 0;
  }
  touch_coverage(cov);
}

void KavroChipModel::swipe(const std::vector<fpgen::Impression> &impressions) {
  if (impressions.empty())
    return;
  touch(impressions.front());
  std::lock_guard<std::mutex> hold(_m);
  // Follows touch, which clears the queue. The first impression stays in it, because the first
  // rendered frame takes it from there.
  _swipe.assign(impressions.begin(), impressions.end());
}

void KavroChipModel::touch_coverage(const std::array<double, kFdtAreas> &coverage) {
  std::lock_guard<std::mutex> hold(_m);
  _coverage = coverage;
  evaluate();
}

void KavroChipModel::lift() {
  std::lock_guard<std::mutex> hold(_m);
  _impression.reset();
  _swipe.clear();
  _coverage.fill(0);
  // Lets a chip waiting for finger-up raise its event at once.
  evaluate();
}

void KavroChipModel::set_drift(double counts) {
  std::lock_guard<std::mutex> hold(_m);
  _drift = counts;
  evaluate();
}

void KavroChipModel::step() {
  std::lock_guard<std::mutex> hold(_m);
  // Looks again with nothing changed, which finds a finger that was already down when detection
  // was started.
  evaluate();
}

void KavroChipModel::set_timing(const Timing &timing) {
  std::lock_guard<std::mutex> hold(_m);
  _timing = timing;
  // Detection periods count from the model's present time, so a new setting does not bring overdue
  // ones.
  _period_start = _now;
}

void KavroChipModel::advance_to(std::chrono::nanoseconds now) {
  std::lock_guard<std::mutex> hold(_m);
  advance_locked(now);
}

std::chrono::nanoseconds KavroChipModel::next_event() const {
  std::lock_guard<std::mutex> hold(_m);
  // Stays at the maximum when neither a period nor a capture is scheduled.
  auto next = std::chrono::nanoseconds::max();
  if (_timing.detection_period.count() > 0)
    next = _period_start + _timing.detection_period;
  if (_pending)
    next = std::min(next, _pending->first);
  return next;
}

void KavroChipModel::advance_locked(std::chrono::nanoseconds now) {
  // Model time only moves forward; an equal or earlier clock value changes nothing.
  if (now <= _now)
    return;
  _now = now;
  if (_pending && _pending->first <= now) {
    auto frames = std::move(_pending->second);
    // Emptied before completion, so the finished capture is no longer reported as pending.
    _pending.reset();
    complete_capture(std::move(frames));
  }
  const auto period = _timing.detection_period;
  if (period.count() <= 0)
    return;
  // Periods missed by a late clock read look once: the scene is the same.
  const auto ended = static_cast<uint64_t>((now - _period_start) / period);
  if (ended == 0)
    return;
  // Moves the start by whole periods and so keeps the rhythm: with a period of 10 ms and a clock
  // at 35 ms, three are counted and the next ends at 40 ms.
  _periods += ended;
  _period_start += period * static_cast<int64_t>(ended);
  evaluate();
}

uint64_t KavroChipModel::detection_periods() const {
  std::lock_guard<std::mutex> hold(_m);
  return _periods;
}

bool KavroChipModel::capture_pending() const {
  std::lock_guard<std::mutex> hold(_m);
  return _pending.has_value();
}

std::array<uint16_t, kFdtAreas> KavroChipModel::fdt_words() const {
  std::lock_guard<std::mutex> hold(_m);
  return words();
}

ChipState KavroChipModel::state() const {
  std::lock_guard<std::mutex> hold(_m);
  return _state;
}

uint16_t KavroChipModel::loaded_start() const {
  std::lock_guard<std::mutex> hold(_m);
  return _loaded_start;
}

std::vector<uint16_t> KavroChipModel::loaded_block() const {
  std::lock_guard<std::mutex> hold(_m);
  return _loaded;
}

bool KavroChipModel::irq_line() const {
  std::lock_guard<std::mutex> hold(_m);
  // The line is a level: it stays up until every status bit is cleared.
  return _regs[kStatus / 2] != 0;
}

bool KavroChipModel::wait_irq(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(_m);
  // Returns at once when a bit is already up, and false after the timeout, which runs in real time
  // and not in model time.
  return _irq.wait_for(hold, timeout, [this] { return _regs[kStatus / 2] != 0; });
}

std::vector<KavroChipModel::Capture> KavroChipModel::capture_log() const {
  std::lock_guard<std::mutex> hold(_m);
  return _capture_log;
}

void KavroChipModel::set_frame_source(FrameSource source) {
  std::lock_guard<std::mutex> hold(_m);
  _source = std::move(source);
}

void KavroChipModel::stop_answering(uint8_t level) {
  std::lock_guard<std::mutex> hold(_m);
  _silent = true;
  _level = level;
}

void KavroChipModel::answer_again() {
  std::lock_guard<std::mutex> hold(_m);
  // Interrupts held back by raise during the silence are lost, not delivered now.
  _silent = false;
}

std::vector<std::vector<uint8_t>> KavroChipModel::transactions() const {
  std::lock_guard<std::mutex> hold(_m);
  return _transactions;
}

void KavroChipModel::clear_transactions() {
  std::lock_guard<std::mutex> hold(_m);
  // The capture count, the capture log and the OTP counters are kept.
  _transactions.clear();
  _commands.clear();
}

std::vector<uint8_t> KavroChipModel::commands() const {
  std::lock_guard<std::mutex> hold(_m);
  return _commands;
}

unsigned KavroChipModel::captures() const {
  std::lock_guard<std::mutex> hold(_m);
  return _captures;
}

bool KavroChipModel::scrambling() const {
  std::lock_guard<std::mutex> hold(_m);
  return _scramble;
}

uint32_t KavroChipModel::seed() const {
  std::lock_guard<std::mutex> hold(_m);
  return _seed;
}

void KavroChipModel::scramble(uint32_t seed, uint8_t *data, size_t n) {
  uint32_t s = seed;
  // Works on byte pairs, so an odd last byte stays as it is. As an XOR with a seeded stream, a
  // second pass with the same seed restores the data.
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint32_t out = 0;
    for (unsigned j = 0; j < 8; ++j)
      out |= bit(s, ::kavro::kPrbsLowOut[j]) << j;
    for (unsigned j = 0; j < 8; ++j)
      out |= (bit(s, ::kavro::kPrbsHighOut[j][0]) ^ bit(s, ::kavro::kPrbsHighOut[j][1])) << (8 + j);
    // Swaps the halves so that the first byte of the pair is mixed with the high output byte and
    // the second with the low one.
    const uint16_t word = static_cast<uint16_t>((out >> 8) | (out << 8));
    uint32_t fb = 0;
    for (unsigned t : ::kavro::kPrbsTaps)
      fb ^= bit(s, t);
    // The register steps once per pair, after its output was taken, so the first pair depends on
    // the unchanged seed.
    s = (s >> 1) | (fb << ::kavro::kPrbsFeedbackBit);
    data[i] ^= static_cast<uint8_t>(word);
    data[i + 1] ^= static_cast<uint8_t>(word >> 8);
  }
}

uint32_t KavroChipModel::crc32_mpeg2(const uint8_t *data, size_t n) {
  // Starts from all ones, works from the top bit down and has no final inversion, so empty input
  // gives 0xFFFFFFFF.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

} // namespace sim::kavro
