// Models of the SoC crypto engine ("MTK6753_CRYPTO"), its TRNG clock
// control ("MTK6753_CP_POWER") and the TRNG ("MTK6753_TRNG"). Results are
// computed with OpenSSL so that the driver's output can be checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <l4host/device_model.h>

namespace sim::crypto {

// Faults the models can be told to show.
struct Faults {
  bool engine_error = false; // every command ends with the error bit
  bool engine_hang = false;  // commands never finish (status stays busy)
  bool trng_fail = false;    // the TRNG never gets ready
};

// One trace of the three models: lines such as "engine: power on",
// "engine: command 65 blocks=2", "trng: clock off". The newest kMaxLines
// stay in memory; optionally every line is appended to a file as well, for
// tests in another process.
class Trace {
public:
  static constexpr size_t kMaxLines = 4096;
  explicit Trace(std::string file = {});
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;
  void add(const std::string &line);
  std::vector<std::string> lines() const;
  void clear();

private:
  mutable std::mutex _m;
  std::deque<std::string> _lines;
  std::FILE *_file = nullptr;
};

// Where the fault switches come from: set directly, or re-read from a
// control file ("engine_error=1 trng_fail=0 ...") before each operation.
class FaultSource {
public:
  explicit FaultSource(std::string control_file = {}) : _file(std::move(control_file)) {}
  Faults current();
  void set(const Faults &f);

private:
  std::mutex _m;
  Faults _faults;
  std::string _file;
};

class CpPowerModel : public l4h::DeviceModel {
public:
  static constexpr uint32_t kClockOff = 0x40, kClockOn = 0x44, kCryptoClock = 4;
  explicit CpPowerModel(std::shared_ptr<Trace> trace) : _trace(std::move(trace)) {}
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;
  bool clock_on() const;

private:
  std::shared_ptr<Trace> _trace;
  mutable std::mutex _m;
  uint32_t _gates = 0;
};

class TrngModel : public l4h::DeviceModel {
public:
  static constexpr uint32_t kCtrl = 0x0, kData = 0x8, kStart = 0x1, kReady = 0x80000000u;
  // A seed makes the words reproducible; without one they come from OpenSSL.
  TrngModel(std::shared_ptr<CpPowerModel> power, std::shared_ptr<Trace> trace, std::shared_ptr<FaultSource> faults,
            std::optional<uint64_t> seed);
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;
  // Reads of the data register while the clock was off.
  unsigned unclocked_reads() const;

private:
  uint32_t next_word();
  std::shared_ptr<CpPowerModel> _power;
  std::shared_ptr<Trace> _trace;
  std::shared_ptr<FaultSource> _faults;
  mutable std::mutex _m;
  std::optional<std::mt19937_64> _prng;
  uint32_t _ctrl = 0, _data = 0;
  unsigned _unclocked = 0;
};

class CryptoEngineModel : public l4h::DeviceModel {
public:
  static constexpr uint32_t kPower = 0x024, kStart = 0x400, kStatus = 0x804, kSramCtrl = 0x808, kSram = 0xC00,
                            kSramSize = 896, kConfig = 0x004, kPowerIdle = 0x00020002u, kHwKeyBit = 0x2000,
                            kDone = 0x1, kError = 0x80000000u;
  CryptoEngineModel(std::shared_ptr<Trace> trace, std::shared_ptr<FaultSource> faults);
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;
  // The device key of the hardware-key commands (AES-256).
  void set_device_key(const uint8_t key[32]);
  unsigned commands_run() const;

private:
  uint32_t run(uint32_t code);
  uint32_t sha(uint32_t code);
  uint32_t aes_block(bool encrypt);
  uint32_t aes_cbc(bool encrypt);
  uint32_t aes_ctr();
  uint32_t hwkey_mem(bool encrypt);
  uint32_t hwkey_block(bool encrypt);
  uint32_t word(unsigned i) const { return _sram[i]; }
  bool sram_bytes(uint32_t slot_word, uint32_t len, uint8_t *out) const;
  bool sram_put(uint32_t slot_word, const uint8_t *in, uint32_t len);

  std::shared_ptr<Trace> _trace;
  std::shared_ptr<FaultSource> _faults;
  mutable std::mutex _m;
  std::vector<uint32_t> _regs;
  std::vector<uint32_t> _sram;
  uint8_t _device_key[32];
  bool _running = false;
  unsigned _commands = 0;
};

struct ModelConfig {
  std::optional<uint64_t> trng_seed;
  std::string trace_file;
  std::string control_file;
};

struct Models {
  std::shared_ptr<Trace> trace;
  std::shared_ptr<FaultSource> faults;
  std::shared_ptr<CpPowerModel> power;
  std::shared_ptr<TrngModel> trng;
  std::shared_ptr<CryptoEngineModel> engine;
};

// Builds the three models and plugs them behind their devices in this
// process's io table. Before main (at_startup) only the device table is
// touched, since no window is mapped yet.
Models install(const ModelConfig &config, bool at_startup = false);
// The configuration from the environment: CRYPTO_MODEL_SEED (decimal or
// 0x hex), CRYPTO_MODEL_TRACE (trace file), CRYPTO_MODEL_CONTROL (faults).
ModelConfig config_from_env();

} // namespace sim::crypto
