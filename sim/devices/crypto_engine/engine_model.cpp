// The crypto engine model: register file, command block in SRAM, commands
// run at the start write, results by OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED 1 // the SHA block functions are what an engine does

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto_models.h"

namespace sim::crypto {
namespace {

// Simulates the engine's 4 KiB register window, with a command block in SRAM at 0xC00 to 0xF7F.
// The driver writes 0 to kPower, fills the SRAM words and writes kStart; write32 takes the command
// code from SRAM word 0, runs it to the end under the lock and leaves the outcome in kStatus. run
// picks a handler, which takes its parameters with word(), keys, IVs and single blocks with
// sram_bytes, and bulk data over DMA. The handlers hand their results back through sram_put,
// direct SRAM words or dma_write.
constexpr uint32_t kWindow = 0x1000;

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

// Index 0, 1 or 2 picks the 128, 192 or 256-bit key; a larger one gives null, which callers must
// test before they size a key from it. Any mode other than "ecb" and "cbc" gets CTR.
const EVP_CIPHER *cipher_for(const char *mode, uint32_t key_index) {
  static const EVP_CIPHER *ecb[3] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
  static const EVP_CIPHER *cbc[3] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
  static const EVP_CIPHER *ctr[3] = {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()};
  if (key_index > 2)
    return nullptr;
  if (std::strcmp(mode, "ecb") == 0)
    return ecb[key_index];
  if (std::strcmp(mode, "cbc") == 0)
    return cbc[key_index];
  return ctr[key_index];
}

// One EVP pass without padding; false on any library error.
bool evp(const EVP_CIPHER *c, bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint8_t *out,
         size_t len) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return false;
  int outl = 0, finl = 0;
  // With padding off the output is as long as the input, and the final call fails when an ECB or
  // CBC length is not a multiple of 16. The chain stops at the first failure but still reaches the
  // free below.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + outl, &finl) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Adds n to a big-endian 128-bit counter, carrying from byte 15 upwards. With the last two bytes
// 00 FF and n = 2, byte 15 becomes 01 and the carry makes byte 14 01. A carry out of byte 0 is
// dropped.
void add_counter(uint8_t ctr[16], uint64_t n) {
  for (int i = 15; i >= 0 && n != 0; --i) {
    uint64_t s = ctr[i] + (n & 0xFF);
    ctr[i] = static_cast<uint8_t>(s);
    n = (n >> 8) + (s >> 8);
  }
}

} // namespace

CryptoEngineModel::CryptoEngineModel(std::shared_ptr<Trace> trace, std::shared_ptr<FaultSource> faults)
    : _trace(std::move(trace)), _faults(std::move(faults)), _regs(kWindow / 4, 0), _sram(kSramSize / 4, 0) {
  // A nonzero power value means gated, which matches _running starting as false.
  _regs[kPower / 4] = kPowerIdle;
  for (unsigned i = 0; i < 32; ++i)
    _device_key[i] = static_cast<uint8_t>(0xA0 + i);
}

void CryptoEngineModel::set_device_key(const uint8_t key[32]) {
  std::lock_guard g(_m);
  std::memcpy(_device_key, key, 32);
}

unsigned CryptoEngineModel::commands_run() const {
  std::lock_guard g(_m);
  return _commands;
}

uint32_t CryptoEngineModel::read32(uint32_t offset) {
  std::lock_guard g(_m);
  if (offset >= kWindow)
    return 0;
  // SRAM words live in _sram and not in _regs, so reads and writes must both test this range
  // first. Offsets round down to their word: 0xC05 reads word 1.
  if (offset >= kSram && offset < kSram + kSramSize)
    return _sram[(offset - kSram) / 4];
  return _regs[offset / 4];
}

void CryptoEngineModel::write32(uint32_t offset, uint32_t value) {
  std::lock_guard g(_m);
  if (offset >= kWindow)
    return;
  if (offset >= kSram && offset < kSram + kSramSize) {
    _sram[(offset - kSram) / 4] = value;
    return;
  }
  switch (offset) {
  case kPower: {
    // Only the value 0 powers the engine. The trace gets a line on a change alone, so repeated
    // writes add none.
    bool running = value == 0;
    if (running != _running)
      _trace->add(running ? "engine: power on" : "engine: power off");
    _running = running;
    _regs[offset / 4] = value;
    return;
  }
  case kStart: {
    // The value written to kStart is ignored. The gated test comes before the faults, so a gated
    // engine reports an error even when told to hang.
    uint32_t code = _sram[0];
    Faults f = _faults->current();
    if (!_running) {
      _trace->add("engine: command " + std::to_string(code) + " while gated");
      _regs[kStatus / 4] = kError | kDone;
    } else if (f.engine_hang) {
      _trace->add("engine: command " + std::to_string(code) + " hangs");
      // Without kDone a driver that polls the status sees the command as still running.
      _regs[kStatus / 4] = 0;
    } else if (f.engine_error) {
      _trace->add("engine: command " + std::to_string(code) + " fails");
      _regs[kStatus / 4] = kError | kDone;
    } else {
      _regs[kStatus / 4] = run(code);
    }
    // Counts every start, also the gated, hanging and failing ones.
    ++_commands;
    return;
  }
  case kStatus:
    // Writing a one clears that bit: 0x80000001 written with 1 leaves the error bit 0x80000000.
    _regs[offset / 4] &= ~value;
    return;
  default:
    _regs[offset / 4] = value;
  }
}

bool CryptoEngineModel::sram_bytes(uint32_t slot_word, uint32_t len, uint8_t *out) const {
  // Slots are word indexes from the start of SRAM. Bytes below 64, the sixteen command words, are
  // refused, and the 64-bit offset keeps a huge slot from wrapping. For 16 bytes, slot 220 ends
  // exactly at 896 and slot 221 is refused.
  uint64_t off = uint64_t(slot_word) * 4;
  if (off < 64 || off + len > kSramSize)
    return false;
  for (uint32_t i = 0; i < len; ++i)
    out[i] = static_cast<uint8_t>(_sram[(off + i) / 4] >> (8 * ((off + i) % 4)));
  return true;
}

bool CryptoEngineModel::sram_put(uint32_t slot_word, const uint8_t *in, uint32_t len) {
  uint64_t off = uint64_t(slot_word) * 4;
  if (off < 64 || off + len > kSramSize)
    return false;
  // Merges byte by byte, lowest byte of a word first, so neighbours in a partly covered word keep
  // their value. Byte offset 66 goes to bits 16-23 of word 16.
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t &w = _sram[(off + i) / 4];
    unsigned sh = 8 * ((off + i) % 4);
    w = (w & ~(0xFFu << sh)) | (uint32_t(in[i]) << sh);
  }
  return true;
}

uint32_t CryptoEngineModel::run(uint32_t code) {
  uint32_t st;
  // In each AES pair the odd code encrypts and the even one decrypts; CTR needs one code, since
  // both directions are the same operation.
  switch (code) {
  case 64:
  case 65:
    st = sha(code);
    break;
  case 32:
  case 33:
    st = aes_block(code == 33);
    break;
  case 38:
  case 39:
    st = aes_cbc(code == 39);
    break;
  case 30:
    st = aes_ctr();
    break;
  case 122:
  case 123:
    st = hwkey_mem(code == 123);
    break;
  case 120:
  case 121:
    st = hwkey_block(code == 121);
    break;
  default:
    _trace->add("engine: command " + std::to_string(code) + " unknown");
    return kError | kDone;
  }
  return st;
}

// 64/65: data address at 0xC04, block count at 0xC08, state (byte-swapped
// words) from 0xC10.
uint32_t CryptoEngineModel::sha(uint32_t code) {
  const uint32_t phys = word(1), blocks = word(2);
  _trace->add("engine: command " + std::to_string(code) + " blocks=" + std::to_string(blocks));
  // Widened before the multiplication: 0x04000000 blocks of 64 bytes would wrap to 0 in 32 bits.
  std::vector<uint8_t> data(size_t(blocks) * 64);
  if (word(3) != 1 || !dma_read(phys, data.data(), data.size()))
    return kError | kDone;
  // The transforms only compress whole blocks, so padding and the length field must already be in
  // the data. The state goes back to the words it came from, which lets a following command
  // continue the hash.
  if (code == 64) {
    SHA_CTX c{};
    uint32_t *h[5] = {&c.h0, &c.h1, &c.h2, &c.h3, &c.h4};
    for (unsigned i = 0; i < 5; ++i)
      *h[i] = bswap(word(4 + i));
    for (uint32_t b = 0; b < blocks; ++b)
      SHA1_Transform(&c, data.data() + 64 * size_t(b));
    for (unsigned i = 0; i < 5; ++i)
      _sram[4 + i] = bswap(*h[i]);
  } else {
    SHA256_CTX c{};
    for (unsigned i = 0; i < 8; ++i)
      c.h[i] = bswap(word(4 + i));
    for (uint32_t b = 0; b < blocks; ++b)
      SHA256_Transform(&c, data.data() + 64 * size_t(b));
    for (unsigned i = 0; i < 8; ++i)
      _sram[4 + i] = bswap(c.h[i]);
  }
  return kDone;
}

// 32/33: key-size index at 0xC04, key / input / output slots at 0xC08-0xC10.
uint32_t CryptoEngineModel::aes_block(bool encrypt) {
  const uint32_t idx = word(1);
  _trace->add(std::string("engine: command ") + (encrypt ? "33" : "32") + " key=" +
              std::to_string(128 + 64 * idx));
  uint8_t key[32], in[16], out[16];
  const EVP_CIPHER *c = cipher_for("ecb", idx);
  // The cipher test must come first: it limits idx to 2, so the key length 16 + 8 * idx stays
  // within the 32 bytes of key.
  if (!c || !sram_bytes(word(2), 16 + 8 * idx, key) || !sram_bytes(word(3), 16, in) ||
      !evp(c, encrypt, key, nullptr, in, out, 16) || !sram_put(word(4), out, 16))
    return kError | kDone;
  return kDone;
}

// 38/39: source, destination, blocks, key-size index, key slot, IV slot.
uint32_t CryptoEngineModel::aes_cbc(bool encrypt) {
  const uint32_t src = word(1), dst = word(2), blocks = word(3), idx = word(4);
  _trace->add(std::string("engine: command ") + (encrypt ? "39" : "38") + " blocks=" + std::to_string(blocks));
  const EVP_CIPHER *c = cipher_for("cbc", idx);
  uint8_t key[32], iv[16];
  std::vector<uint8_t> in(size_t(blocks) * 16), out(in.size());
  // Zero blocks must fail here, because the next IV below is taken 16 bytes before the end of the
  // data.
  if (!c || blocks == 0 || !sram_bytes(word(5), 16 + 8 * idx, key) || !sram_bytes(word(6), 16, iv) ||
      !dma_read(src, in.data(), in.size()) || !evp(c, encrypt, key, iv, in.data(), out.data(), in.size()))
    return kError | kDone;
  // The chain continues from the last ciphertext block, which is the output when encrypting and
  // the input when decrypting. It goes to the slot named by word 7.
  const uint8_t *next_iv = encrypt ? out.data() + out.size() - 16 : in.data() + in.size() - 16;
  if (!sram_put(word(7), next_iv, 16) || !dma_write(dst, out.data(), out.size()))
    return kError | kDone;
  return kDone;
}

// 30: source, destination, byte length, key-size index, key slot, counter.
uint32_t CryptoEngineModel::aes_ctr() {
  const uint32_t src = word(1), dst = word(2), len = word(3), idx = word(4);
  _trace->add("engine: command 30 bytes=" + std::to_string(len));
  const EVP_CIPHER *c = cipher_for("ctr", idx);
  uint8_t key[32], ctr[16];
  std::vector<uint8_t> in(len), out(len);
  if (!c || len == 0 || !sram_bytes(word(5), 16 + 8 * idx, key) || !sram_bytes(word(6), 16, ctr) ||
      !dma_read(src, in.data(), len) || !evp(c, true, key, ctr, in.data(), out.data(), len))
    return kError | kDone;
  // A partial last block uses up a whole counter value: 17 bytes advance it by (17 + 15) / 16 = 2.
  // The new counter goes to the slot named by word 7.
  add_counter(ctr, (uint64_t(len) + 15) / 16);
  if (!sram_put(word(7), ctr, 16) || !dma_write(dst, out.data(), len))
    return kError | kDone;
  return kDone;
}

// 122/123: source, destination, blocks; the device key, selected by the
// configuration bit.
uint32_t CryptoEngineModel::hwkey_mem(bool encrypt) {
  const uint32_t src = word(1), dst = word(2), blocks = word(3);
  _trace->add(std::string("engine: command ") + (encrypt ? "123" : "122") + " blocks=" + std::to_string(blocks));
  std::vector<uint8_t> in(size_t(blocks) * 16), out(in.size());
  if (!(_regs[kConfig / 4] & kHwKeyBit))
    return kError | kDone;
  // Unlike CBC, zero blocks succeed, but only after the configuration bit was found set.
  if (blocks == 0)
    return kDone;
  if (!dma_read(src, in.data(), in.size()) ||
      !evp(EVP_aes_256_ecb(), encrypt, _device_key, nullptr, in.data(), out.data(), in.size()) ||
      !dma_write(dst, out.data(), out.size()))
    return kError | kDone;
  return kDone;
}

// 120/121: input slot at 0xC0C, output slot at 0xC10.
uint32_t CryptoEngineModel::hwkey_block(bool encrypt) {
  _trace->add(std::string("engine: command ") + (encrypt ? "121" : "120"));
  uint8_t in[16], out[16];
  // Without the configuration bit the command fails before any slot is read.
  if (!(_regs[kConfig / 4] & kHwKeyBit) || !sram_bytes(word(3), 16, in) ||
      !evp(EVP_aes_256_ecb(), encrypt, _device_key, nullptr, in, out, 16) || !sram_put(word(4), out, 16))
    return kError | kDone;
  return kDone;
}

} // namespace sim::crypto
