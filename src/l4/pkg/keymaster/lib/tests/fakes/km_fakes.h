// Test fakes of what the keymaster core calls outside itself: log sink,
// random source, clock, secure-storage client (HUK, hwid, level-1 blocks)
// and the enciphered-file layer. Tests only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kmfake {

// Back to defaults: fixed test HUK, seeded random stream, empty store.
void reset();

// Log lines as formatted (prefix included).
const std::vector<std::string> &log_lines();
void clear_log();
// True when some line contains `text`.
bool logged(const std::string &text);

// Random source.
void set_random_seed(uint64_t seed);
void set_random_fail(bool fail);

// Clock.
void set_time(uint32_t seconds, uint32_t milliseconds);
void set_time_fail(bool fail);
// Reads of the clock since the last reset.
int time_reads();

// Secure storage.
constexpr uint32_t kL1Blocks = 128;
constexpr uint32_t kL1BlockSize = 256;
void set_huk(const std::vector<uint8_t> &huk);
const std::vector<uint8_t> &huk();
void set_hwid(const std::vector<uint8_t> &hwid);
void set_huk_fail(bool fail);
void set_sst_open_fail(bool fail);
void set_info_fail(bool fail);
void set_blocks_per_request(uint32_t n);
// Level-1 blocks (the whole space, 128 x 256 bytes).
std::vector<uint8_t> &l1_space();
// Fails every level-1 read or write that touches `block` (-1 turns it off).
void fail_l1_read_at(int block);
void fail_l1_write_at(int block);
// Persistence: load from / save to a file (state across a "restart").
bool save_l1(const std::string &path);
bool load_l1(const std::string &path);
struct l1_call {
  bool write;
  uint32_t block;
  uint32_t length;
};
const std::vector<l1_call> &l1_calls();
void clear_l1_calls();
// Open connections not yet closed (each Sst_Open must be paired), once the
// keymaster has ended the storage sessions it keeps.
int open_connections();

// Enciphered files (kept in the clear here).
std::map<std::string, std::vector<uint8_t>> &files();
int last_open_flags();

// The fingerprint application's identify result (query 2, 150): the record
// handed back, a failing query, or one that leaves the buffer as sent.
enum class FpMode { Record, Fail, Untouched };
void set_fp_record(const std::vector<uint8_t> &record);
void set_fp_mode(FpMode mode);
int fp_queries();

}  // namespace kmfake
