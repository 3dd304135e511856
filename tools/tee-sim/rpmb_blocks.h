// The factory's path to the RPMB device of an idle data directory: the
// device key (key 1 of the key library) programmed once, and blocks read
// and written as authenticated frames under it, as the secure storage
// service's driver would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "nw/rpmb_device.h"

namespace teesim {

// Programs key 1 into a device that has none; a device holding another
// key is left alone (its writes then fail). A device found unprogrammed on
// a data directory that had one is provisioned with a warning on stderr.
// Throws when the key library has no key or the device refuses it.
void provision_rpmb(nwsim::RpmbDevice &rpmb, const std::filesystem::path &data_dir);

// Blocks of 256 bytes at device address `address`, 32 frames per request.
// Each returns the device's result code (0 success), or 0xFFFF when an
// answer's MAC, nonce or address does not match what was asked.
class RpmbBlocks {
public:
  explicit RpmbBlocks(nwsim::RpmbDevice &rpmb);
  ~RpmbBlocks();
  RpmbBlocks(const RpmbBlocks &) = delete;
  RpmbBlocks &operator=(const RpmbBlocks &) = delete;

  uint16_t write(uint16_t address, const uint8_t *data, size_t blocks);
  uint16_t read(uint16_t address, uint8_t *data, size_t blocks);

  static constexpr uint16_t kBadAnswer = 0xFFFF;

private:
  uint16_t write_chunk(uint16_t address, const uint8_t *data, size_t n);
  uint16_t read_chunk(uint16_t address, uint8_t *data, size_t n);
  void mac(const uint8_t *frames, size_t n, uint8_t *out) const;
  nwsim::RpmbDevice &_rpmb;
  uint8_t _key[nwsim::rpmb::kKeyLen] = {};
};

} // namespace teesim
