// Helpers for the keymaster core tests: a guard-paged message buffer, hex
// conversion and independent HMAC through python3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "km_fakes.h"
#include "kmcore/km_message.h"

namespace kmtest {

// The 0x80000-byte shared buffer followed by an inaccessible page, so that any
// read or write past its end faults.
class GuardedBuffer {
 public:
  GuardedBuffer();
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;
  uint8_t *data() { return _base; }
  tciMessage_t *msg() { return reinterpret_cast<tciMessage_t *>(_base); }
  void clear();
  void put32(uint32_t offset, uint32_t value);
  uint32_t get32(uint32_t offset) const;

 private:
  uint8_t *_map = nullptr;
  size_t _map_size = 0;
  uint8_t *_base = nullptr;
};

using standins::testing::hex;
using standins::testing::unhex;
// HMAC-SHA256 computed by python3's hmac module.
std::vector<uint8_t> python_hmac_sha256(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data);
// Runs a shell command, returns its standard output.
std::string run(const std::string &command);
// A unique temporary directory for this test.
std::string temp_dir();

}  // namespace kmtest
