// Helpers of the gatekeeper tests: a per-test temporary directory with the
// fakes reset onto it, and independent checks through python3 and openssl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_bytes.h"

namespace gktest {

class FakePlatform : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};

using standins::testing::hex;
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// Output of a shell command, trailing newline removed.
std::string run(const std::string &command);
// HMAC-SHA256 by the openssl command line over `data`, lower-case hex.
std::string openssl_hmac(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data, const std::string &dir);

}  // namespace gktest
