// Fakes of the service-support clients for the keymaster core tests.
#include "km_fakes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "crypto_primitives/ps_platform.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_platform.h"

namespace {

// Simulates secure storage, files, time, random numbers, device keys and the fingerprint query in
// memory, so that tests can run and provoke failures without a device. Tests set values and
// failure switches through the kmfake functions; the C functions called by the core read them, and
// record what happened for tests to inspect. Almost everything lives in one object reached through
// st(), which reset() replaces; the page size and the fingerprint settings are kept outside it. No
// locking is done, so the fakes suit a single thread.
struct fake_state {
  std::vector<std::string> log;
  uint64_t rng = 0x1234567890abcdefull;
  bool random_fail = false;
  uint32_t seconds = 1700000000, millis = 0;
  bool time_fail = false;
  int time_reads = 0;
  // Empty until reset() or the first call of kmfake::huk(), which fills in the default.
  std::vector<uint8_t> huk;
  std::vector<uint8_t> hwid{1, 2, 3, 4, 5, 6, 7, 8};
  bool huk_fail = false, open_fail = false, info_fail = false;
  uint32_t bpr = 1;
  std::vector<uint8_t> l1 = std::vector<uint8_t>(kmfake::kL1Blocks * kmfake::kL1BlockSize, 0);
  // Block numbers at which a read or write fails; -1 turns the failure off.
  int fail_read = -1, fail_write = -1;
  std::vector<kmfake::l1_call> calls;
  int opens = 0;
  int next_handle = 1;
  std::map<std::string, std::vector<uint8_t>> files;
  // An open file is held by name and position, so its bytes are looked up again on each call and
  // two descriptors on one name share content.
  struct fd_state {
    std::string name;
    size_t pos;
  };
  std::map<int, fd_state> fds;
  int next_fd = 3;
  int last_flags = -1;
};

// The object is built on first use, so it is ready even when a static initialiser calls in.
fake_state &st() {
  static fake_state s;
  return s;
}

// The 32 bytes run from 0xA0 to 0xBF.
std::vector<uint8_t> default_huk() {
  std::vector<uint8_t> h(32);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0xA0 + i);
  return h;
}

// The output depends only on the seed and the number of draws, so a test that adds a draw shifts
// all later values.
uint64_t next_random() {
  // splitmix64: a reproducible stream for tests.
  uint64_t z = (st().rng += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Rounds the length up to whole blocks: one byte from block 5 touches block 5, and one byte more
// than a block touches 5 and 6. A length of 0 touches none.
bool touches(int block, uint32_t first, uint32_t length) {
  if (block < 0) return false;
  uint32_t last = first + (length + kmfake::kL1BlockSize - 1) / kmfake::kL1BlockSize;
  return static_cast<uint32_t>(block) >= first && static_cast<uint32_t>(block) < last;
}

}  // namespace

uint32_t RPMB_MAX_PAGE_SIZE = 512;

namespace kmfake {

void reset() {
  // Sessions end before the state is replaced, so that closes made by this call lower the old
  // count and not the fresh one.
  kmstr_end_storage_sessions();
  st() = fake_state{};
  st().huk = default_huk();
  RPMB_MAX_PAGE_SIZE = 512;
}
const std::vector<std::string> &log_lines() { return st().log; }
void clear_log() { st().log.clear(); }
bool logged(const std::string &text) {
  for (const auto &l : st().log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}
void set_random_seed(uint64_t seed) { st().rng = seed; }
void set_random_fail(bool fail) { st().random_fail = fail; }
void set_time(uint32_t seconds, uint32_t milliseconds) {
  st().seconds = seconds;
  st().millis = milliseconds;
}
void set_time_fail(bool fail) { st().time_fail = fail; }
int time_reads() { return st().time_reads; }
void set_huk(const std::vector<uint8_t> &huk) { st().huk = huk; }
// Setting an empty key brings the default back on the next read.
const std::vector<uint8_t> &huk() {
  if (st().huk.empty()) st().huk = default_huk();
  return st().huk;
}
void set_hwid(const std::vector<uint8_t> &hwid) { st().hwid = hwid; }
void set_huk_fail(bool fail) { st().huk_fail = fail; }
void set_sst_open_fail(bool fail) { st().open_fail = fail; }
void set_info_fail(bool fail) { st().info_fail = fail; }
void set_blocks_per_request(uint32_t n) { st().bpr = n; }
std::vector<uint8_t> &l1_space() { return st().l1; }
void fail_l1_read_at(int block) { st().fail_read = block; }
void fail_l1_write_at(int block) { st().fail_write = block; }
bool save_l1(const std::string &path) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(st().l1.data()), static_cast<std::streamsize>(st().l1.size()));
  return static_cast<bool>(f);
}
bool load_l1(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // A file shorter than the space returns false, but the bytes it had have already replaced the
  // start of the space. Extra bytes in a longer file are ignored.
  f.read(reinterpret_cast<char *>(st().l1.data()), static_cast<std::streamsize>(st().l1.size()));
  return static_cast<bool>(f);
}
const std::vector<l1_call> &l1_calls() { return st().calls; }
void clear_l1_calls() { st().calls.clear(); }
int open_connections() {
  // Connections closed by this call are not counted in the result.
  kmstr_end_storage_sessions();
  return st().opens;
}
std::map<std::string, std::vector<uint8_t>> &files() { return st().files; }
int last_open_flags() { return st().last_flags; }

namespace {
// These three sit outside fake_state, so reset() leaves them as they are; a test that depends on
// them must set them itself.
std::vector<uint8_t> g_fp_record;
FpMode g_fp_mode = FpMode::Record;
int g_fp_queries = 0;
} // namespace
void set_fp_record(const std::vector<uint8_t> &record) { g_fp_record = record; }
void set_fp_mode(FpMode mode) { g_fp_mode = mode; }
int fp_queries() { return g_fp_queries; }

}  // namespace kmfake

extern "C" {

int wechat_fp_get_identify_result(unsigned char *buffer) {
  // Counted before the mode is checked, so failed queries show up too.
  ++kmfake::g_fp_queries;
  if (kmfake::g_fp_mode == kmfake::FpMode::Fail) return -1;
  // At most 134 bytes are copied, and a shorter record leaves the rest of the buffer alone. A mode
  // that is neither Fail nor Record succeeds without writing, which kmstr_get_fp_info turns into
  // zeros.
  if (kmfake::g_fp_mode == kmfake::FpMode::Record)
    std::memcpy(buffer, kmfake::g_fp_record.data(), std::min<size_t>(kmfake::g_fp_record.size(), 134));
  return 0;
}

void log_error(const char *fmt, ...) {
  // Longer messages are cut to 511 characters, which matters when a test searches for text near
  // the end.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  st().log.emplace_back(line);
}

int tvm_tls_open(const char *) { return 0; }
int tvm_tls_close(void) { return 0; }
void zq_crypto_keep_connections(int) {}

int TVM_RAND_Generate(unsigned char *buffer, uint32_t length) {
  if (st().random_fail || buffer == nullptr || length == 0 || length > 8192) return -1;
  // Each draw gives up to 8 bytes and the unused part is dropped: 10 bytes cost two draws, the
  // second giving only 2.
  for (uint32_t i = 0; i < length; i += 8) {
    uint64_t r = next_random();
    uint32_t n = length - i < 8 ? length - i : 8;
    memcpy(buffer + i, &r, n);
  }
  return 0;
}

int GetSystemTime(km_system_time_t *time) {
  ++st().time_reads;
  if (st().time_fail || time == nullptr) return -1;
  time->seconds = st().seconds;
  time->milliseconds = st().millis;
  return 0;
}

int Sst_Open(const char *name, uint32_t *device, int32_t *handle) {
  if (st().open_fail || name == nullptr) return -1;
  // Sixteen connections may be open at once; the next gets -28 until one is closed.
  if (st().opens >= 16) return -28;
  st().opens += 1;
  *device = 0x5000;
  *handle = st().next_handle++;
  return 0;
}
int Sst_Close(uint32_t, int32_t) {
  st().opens -= 1;
  return 0;
}
int Sst_Open_Current_Cap_Space(int32_t, sst_space_info_t *) { return 0; }
int Sst_Close_Current_Cap_Space(int32_t, sst_space_info_t *) { return 0; }
int Sst_Get_Current_Cap_Space_Info(int32_t, sst_space_info_t *info) {
  if (info == nullptr) return -22;
  if (st().info_fail) return -1;
  *info = sst_space_info_t{};
  info->priority = 0x80;
  info->size = kmfake::kL1Blocks * kmfake::kL1BlockSize;
  info->block_count = kmfake::kL1Blocks;
  info->blocks_per_request = st().bpr;
  // The limit follows the configured blocks per request: 0 gives 512, 4 gives 2048, and anything
  // above 16 stays at 8192. It changes only when this function runs, so transfers above 512 bytes
  // are refused until the info has been fetched.
  RPMB_MAX_PAGE_SIZE = st().bpr == 0 ? 512 : (st().bpr > 16 ? 8192 : 512 * st().bpr);
  return 0;
}
int sst_get_huk(int32_t, unsigned char *buffer, uint32_t length) {
  if (st().huk_fail) return -1;
  const auto &h = kmfake::huk();
  // The length must match the key exactly, whereas sst_get_hwid accepts a larger buffer and fills
  // only its start.
  if (length != h.size()) return -22;
  memcpy(buffer, h.data(), h.size());
  return 0;
}
int sst_get_hwid(int32_t, unsigned char *buffer, uint32_t length) {
  if (length < st().hwid.size()) return -22;
  memcpy(buffer, st().hwid.data(), st().hwid.size());
  return 0;
}
int sst_l1_read(int32_t, uint32_t block, unsigned char *buffer, uint32_t length) {
  // Recorded before the checks, so refused reads appear in the call list as well.
  st().calls.push_back({false, block, length});
  if (length > RPMB_MAX_PAGE_SIZE) return -40;
  if (touches(st().fail_read, block, length)) return -5;
  size_t off = static_cast<size_t>(block) * kmfake::kL1BlockSize;
  // Comparing with the space left after off avoids a sum that could wrap.
  if (off > st().l1.size() || length > st().l1.size() - off) return -22;
  memcpy(buffer, st().l1.data() + off, length);
  return 0;
}
int sst_l1_write(int32_t, uint32_t block, const unsigned char *buffer, uint32_t length) {
  st().calls.push_back({true, block, length});
  if (length > RPMB_MAX_PAGE_SIZE) return -40;
  // An injected failure returns before the copy, so no part of the request reaches the space.
  if (touches(st().fail_write, block, length)) return -5;
  size_t off = static_cast<size_t>(block) * kmfake::kL1BlockSize;
  if (off > st().l1.size() || length > st().l1.size() - off) return -22;
  memcpy(st().l1.data() + off, buffer, length);
  return 0;
}

int fc_open(const char *name, int flags) {
  // Stored even when the open fails, so tests can check the flags of a refused call.
  st().last_flags = flags;
  std::string n(name);
  auto it = st().files.find(n);
  if (it == st().files.end()) {
    // Bit 64 creates a missing file, bit 128 refuses an existing one and bit 512 empties it. So 66
    // opens or creates and keeps old content, while 514 fails if the file is missing.
    if ((flags & 64) == 0) return -1;
    st().files[n] = {};
  } else if (flags & 128) {
    return -1;
  }
  if (flags & 512) st().files[n].clear();
  int fd = st().next_fd++;
  st().fds[fd] = {n, 0};
  return fd;
}
int fc_read(int fd, void *buffer, uint32_t length) {
  auto it = st().fds.find(fd);
  if (it == st().fds.end()) return -1;
  auto &data = st().files[it->second.name];
  // The inner min stops the subtraction from wrapping when the position lies past the end. With 10
  // bytes and position 8, a request for 16 returns 2, and the next returns 0.
  size_t n = std::min<size_t>(length, data.size() - std::min(data.size(), it->second.pos));
  memcpy(buffer, data.data() + it->second.pos, n);
  it->second.pos += n;
  return static_cast<int>(n);
}
int fc_write(int fd, const void *buffer, uint32_t length) {
  auto it = st().fds.find(fd);
  if (it == st().fds.end()) return -1;
  auto &data = st().files[it->second.name];
  // Writing overwrites in place and grows the file only when needed: 4 bytes at position 8 of a
  // 10-byte file make it 12. It never shortens the file.
  if (data.size() < it->second.pos + length) data.resize(it->second.pos + length);
  memcpy(data.data() + it->second.pos, buffer, length);
  it->second.pos += length;
  return static_cast<int>(length);
}
// Closing the same descriptor twice gives -1 the second time.
int fc_close(int fd) { return st().fds.erase(fd) == 1 ? 0 : -1; }
int fc_size(int fd) {
  auto it = st().fds.find(fd);
  if (it == st().fds.end()) return -1;
  return static_cast<int>(st().files[it->second.name].size());
}
int fc_error(void) { return 0; }
int fc_exist(const char *name) { return st().files.count(name) ? 1 : 0; }
int fc_unlink(const char *name) { return st().files.erase(name) == 1 ? 0 : -1; }

}  // extern "C"

// The crypto library's entropy hook over the fake random source.
int32_t psGetEntropy(unsigned char *buf, uint32_t len, void *) {
  // Success is reported as the byte count rather than 0. The limits of the random source apply, so
  // a length of 0 or above 8192 gives -1.
  return TVM_RAND_Generate(buf, len) == 0 ? static_cast<int32_t>(len) : -1;
}
