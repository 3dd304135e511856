// The normal world's keymaster client: keymaster command messages (the
// 104-byte header, the payload after it) sent as driver request 101 to the
// gate, their replies parsed; and the directory of key blob files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nwsim {
class NormalWorld;
}

namespace teesim {

class DriverPort;

using Bytes = std::vector<uint8_t>;

// The request never reached the keymaster, or its reply was malformed.
class KmTransportError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A parameter list in its wire form: u32 tag, u32 length, value.
class KmParams {
public:
  KmParams &num(uint32_t tag, uint32_t value);  // enum, uint, bool
  KmParams &num64(uint32_t tag, uint64_t value); // ulong, date
  KmParams &data(uint32_t tag, const Bytes &value);
  const Bytes &wire() const { return _wire; }
  uint32_t count() const { return _count; }

private:
  Bytes _wire;
  uint32_t _count = 0;
};

// One entry of a key's characteristics lists.
struct KmParam {
  uint32_t tag = 0;
  Bytes value; // little-endian for numbers
  uint64_t number() const;
};

struct KmKeyReply {
  int32_t result = 0;
  Bytes blob;                     // generate and import only
  std::vector<KmParam> enforced;  // the key's authorisations
  std::vector<KmParam> dates;
};

struct KmOpReply {
  int32_t result = 0;
  uint64_t handle = 0;
  Bytes output; // update/finish output; at begin, a nonce the keymaster chose
};

struct KmExportReply {
  int32_t result = 0;
  Bytes der; // X.509 SubjectPublicKeyInfo
};

class NwKeymaster {
public:
  explicit NwKeymaster(nwsim::NormalWorld &nw);
  // `port` must outlive the client.
  explicit NwKeymaster(DriverPort &port) : _port(&port) {}

  KmKeyReply generate(const KmParams &params);
  KmKeyReply import(const KmParams &params, uint32_t format, const Bytes &key);
  KmKeyReply characteristics(const Bytes &blob, const Bytes &app_id, const Bytes &app_data);
  KmExportReply export_key(const Bytes &blob, const Bytes &app_id, const Bytes &app_data);
  int32_t remove(const Bytes &blob);
  KmOpReply begin(uint32_t purpose, const Bytes &blob, const KmParams &params);
  KmOpReply update(uint64_t handle, const KmParams &params, const Bytes &input);
  KmOpReply finish(uint64_t handle, const KmParams &params, const Bytes &input);
  int32_t abort(uint64_t handle);

  // Largest payload one message carries (the shared buffer less the header).
  static size_t max_payload();

private:
  class Message;
  Message exchange(const Message &request);
  static KmKeyReply key_reply(const Message &rep, uint32_t blob_word, uint32_t lists_word);
  Message operation_message(uint32_t command, uint64_t handle, const KmParams &params, const Bytes &input);
  std::shared_ptr<DriverPort> _own; // the port over a NormalWorld given directly
  DriverPort *_port;
  Bytes _buffer; // every request is built here, wiped after it
};

// Key blobs as files "<name>.key" in a directory the user names.
class KeyDirectory {
public:
  explicit KeyDirectory(std::filesystem::path dir) : _dir(std::move(dir)) {}
  // Throws std::runtime_error for a bad name or a file that cannot be read
  // or written; save replaces the file atomically.
  Bytes load(const std::string &name) const;
  void save(const std::string &name, const Bytes &blob) const;
  void remove(const std::string &name) const;
  std::filesystem::path path(const std::string &name) const;

private:
  std::filesystem::path _dir;
};

// Whole-file helpers with clear errors; write_file_atomic writes a temporary
// file beside the target and renames it into place.
Bytes read_file_bytes(const std::filesystem::path &path);
void write_file_atomic(const std::filesystem::path &path, const Bytes &data);

// "KM_ERROR_INVALID_KEY_BLOB (-33)" for a keymaster result word.
std::string km_error_text(int32_t code);

} // namespace teesim
