// The TRNG and its clock control: a word per start, ready at once unless
// told to fail; reads while the clock is off are counted and traced.
#include <openssl/rand.h>

#include "crypto_models.h"

namespace sim::crypto {

// Simulates a random source that makes and hands out words only while its clock gate is open. The
// driver opens the gate through CpPowerModel, raises kStart in kCtrl, waits for kReady and reads
// kData. TrngModel asks for the clock state before taking its own lock, so the locks of the two
// models are never nested.
uint32_t CpPowerModel::read32(uint32_t) {
  std::lock_guard g(_m);
  return _gates;
}

void CpPowerModel::write32(uint32_t offset, uint32_t value) {
  std::lock_guard g(_m);
  if (offset == kClockOn && (value & kCryptoClock)) {
    _gates |= kCryptoClock;
    _trace->add("trng: clock on");
  } else if (offset == kClockOff && (value & kCryptoClock)) {
    _gates &= ~kCryptoClock;
    _trace->add("trng: clock off");
  }
}

bool CpPowerModel::clock_on() const {
  std::lock_guard g(_m);
  return (_gates & kCryptoClock) != 0;
}

TrngModel::TrngModel(std::shared_ptr<CpPowerModel> power, std::shared_ptr<Trace> trace,
                     std::shared_ptr<FaultSource> faults, std::optional<uint64_t> seed)
    : _power(std::move(power)), _trace(std::move(trace)), _faults(std::move(faults)) {
  if (seed)
    _prng.emplace(*seed);
}

uint32_t TrngModel::next_word() {
  // Keeps the low 32 bits of each 64-bit output, so equal seeds give equal word sequences.
  if (_prng)
    return static_cast<uint32_t>((*_prng)());
  uint32_t w = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&w), sizeof w) != 1)
    return 0;
  return w;
}

uint32_t TrngModel::read32(uint32_t offset) {
  const bool clocked = _power->clock_on();
  std::lock_guard g(_m);
  if (offset == kCtrl)
    return _ctrl;
  if (offset == kData) {
    if (!clocked) {
      ++_unclocked;
      _trace->add("trng: data read while the clock is off");
      return 0;
    }
    return _data;
  }
  return 0;
}

void TrngModel::write32(uint32_t offset, uint32_t value) {
  const bool clocked = _power->clock_on();
  Faults f = _faults->current();
  std::lock_guard g(_m);
  if (offset != kCtrl)
    return;
  // Only a rising start bit makes a word, so the driver must write it as 0 before the next start.
  // Any control write also drops kReady: writing 1 again over 0x80000001 leaves 1 and no new word.
  const bool starting = (value & kStart) && !(_ctrl & kStart);
  _ctrl = value & ~kReady;
  if (!starting)
    return;
  if (!clocked) {
    _trace->add("trng: started while the clock is off");
    return;
  }
  if (f.trng_fail) {
    _trace->add("trng: no word");
    return;
  }
  _data = next_word();
  _ctrl |= kReady;
  _trace->add("trng: word");
}

unsigned TrngModel::unclocked_reads() const {
  std::lock_guard g(_m);
  return _unclocked;
}

} // namespace sim::crypto
