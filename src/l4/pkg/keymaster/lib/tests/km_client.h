// A test client that speaks the keymaster's command messages on the
// guard-paged shared buffer: parameter lists, keys, operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "km_test_util.h"
#include "kmcore/km_defs.h"

namespace kmtest {

using bytes = std::vector<uint8_t>;

// A parameter list in wire form.
class Params {
 public:
  Params &num(uint32_t tag, uint32_t value);   // enum, uint, bool (length 4)
  Params &num64(uint32_t tag, uint64_t value);  // ulong, date (length 8)
  Params &data(uint32_t tag, const bytes &value);
  const bytes &wire() const { return _wire; }
  uint32_t count() const { return _count; }

 private:
  bytes _wire;
  uint32_t _count = 0;
};

struct KeyReply {
  int result = 0;
  bytes blob;
  uint32_t enforced = 0, dates = 0;
  bytes lists;  // enforced then date entries
};

struct OpReply {
  int result = 0;
  uint64_t handle = 0;
  uint32_t consumed = 0;
  bytes output;  // update/finish output, or the AES nonce of begin
};

class Client {
 public:
  explicit Client(GuardedBuffer &buf) : _buf(buf) {}
  KeyReply generate(const Params &p);
  KeyReply import(const Params &p, uint32_t format, const bytes &key);
  KeyReply characteristics(const bytes &blob, const bytes &app_id = {}, const bytes &app_data = {});
  int export_key(const bytes &blob, bytes *der, const bytes &app_id = {}, const bytes &app_data = {},
                 uint32_t format = KM_KEY_FORMAT_X509);
  int remove(const bytes &blob);
  OpReply begin(uint32_t purpose, const bytes &blob, const Params &p);
  OpReply update(uint64_t handle, const Params &p, const bytes &input);
  OpReply finish(uint64_t handle, const Params &p, const bytes &input);
  // Runs a whole operation with the input cut into chunks of `chunk` bytes
  // (0: one update); the outputs of every step are joined.
  OpReply run(uint32_t purpose, const bytes &blob, const Params &p, const bytes &input, size_t chunk = 0,
              const bytes &finish_input = {});
  GuardedBuffer &buffer() { return _buf; }

 private:
  void put(uint32_t at, const bytes &b);
  bytes get(uint32_t at, uint32_t n) const;
  GuardedBuffer &_buf;
};

// Files and openssl helpers.
std::string write_file(const std::string &dir, const std::string &name, const bytes &data);
bytes read_file(const std::string &path);
// Exit status of a shell command (its output discarded).
int status(const std::string &command);

}  // namespace kmtest
