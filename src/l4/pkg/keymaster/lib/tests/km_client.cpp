/*
 * Plays the client side of the command protocol. Each Client method clears the shared buffer,
 * writes the command and its header words, packs the variable parts back to back from offset 104,
 * invokes the keymaster and decodes the reply from the same buffer. The reply overwrites the
 * request, so results are copied out before the next call. Which word holds which length differs
 * between commands and between request and reply. Params builds the parameter lists sent, and
 * run() chains begin, update and finish.
 */
#include "km_client.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"

namespace kmtest {

namespace {
// Least significant byte first whatever the host order: 0x10000002 becomes 02 00 00 10.
void put_le(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

// Adds a 12-byte entry: tag, length 4, value. The count is kept beside the bytes because the
// message carries the number of entries, not the size of the list.
Params &Params::num(uint32_t tag, uint32_t value) {
  put_le(_wire, tag);
  put_le(_wire, 4);
  put_le(_wire, value);
  ++_count;
  return *this;
}

// The low word goes first, so the eight value bytes are little-endian as a whole; the entry takes
// 16 bytes.
Params &Params::num64(uint32_t tag, uint64_t value) {
  put_le(_wire, tag);
  put_le(_wire, 8);
  put_le(_wire, static_cast<uint32_t>(value));
  put_le(_wire, static_cast<uint32_t>(value >> 32));
  ++_count;
  return *this;
}

// No padding follows the value, so five bytes of data make a 13-byte entry and the next tag starts
// unaligned.
Params &Params::data(uint32_t tag, const bytes &value) {
  put_le(_wire, tag);
  put_le(_wire, static_cast<uint32_t>(value.size()));
  _wire.insert(_wire.end(), value.begin(), value.end());
  ++_count;
  return *this;
}

// Does not check the end of the buffer; the caller must keep offset plus size within it. Empty
// input is skipped because its data pointer may be null, which memcpy does not allow.
void Client::put(uint32_t at, const bytes &b) {
  if (!b.empty()) memcpy(_buf.data() + at, b.data(), b.size());
}

// Lengths come from reply words, so n is cut to what is left of the buffer. The offset itself must
// not lie beyond the end, or the subtraction wraps.
bytes Client::get(uint32_t at, uint32_t n) const {
  if (n > KM_TCI_BUFFER_SIZE - at) n = KM_TCI_BUFFER_SIZE - at;
  return bytes(_buf.data() + at, _buf.data() + at + n);
}

KeyReply Client::generate(const Params &p) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_GENERATE_KEY);
  _buf.put32(KM_MSG_WORD(0), p.count());
  put(104, p.wire());
  vesk_keymaster_invokeCommand(_buf.msg());
  KeyReply r;
  r.result = static_cast<int>(_buf.get32(KM_MSG_RESULT));
  // On an error the other fields keep their defaults, so a failed call yields an empty blob.
  if (r.result != 0) return r;
  uint32_t n = _buf.get32(KM_MSG_WORD(4));
  r.enforced = _buf.get32(KM_MSG_WORD(2));
  r.dates = _buf.get32(KM_MSG_WORD(3));
  r.blob = get(104, n);
  // Takes a fixed window of up to 4096 bytes after the blob, not the exact list size; the two
  // counts tell how many entries in it are real.
  r.lists = get(104 + n, 4096);
  return r;
}

KeyReply Client::import(const Params &p, uint32_t format, const bytes &key) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_IMPORT_KEY);
  _buf.put32(KM_MSG_WORD(0), p.count());
  _buf.put32(KM_MSG_WORD(1), format);
  _buf.put32(KM_MSG_WORD(2), static_cast<uint32_t>(key.size()));
  put(104, p.wire());
  // The key follows the list directly, so the keymaster can find it only by walking the entries.
  put(104 + static_cast<uint32_t>(p.wire().size()), key);
  vesk_keymaster_invokeCommand(_buf.msg());
  KeyReply r;
  r.result = static_cast<int>(_buf.get32(KM_MSG_RESULT));
  if (r.result != 0) return r;
  // Import returns the blob length in word 3 and the counts in 4 and 5, whereas generate uses word
  // 4 for the length and 2 and 3 for the counts.
  uint32_t n = _buf.get32(KM_MSG_WORD(3));
  r.enforced = _buf.get32(KM_MSG_WORD(4));
  r.dates = _buf.get32(KM_MSG_WORD(5));
  r.blob = get(104, n);
  r.lists = get(104 + n, 4096);
  return r;
}

KeyReply Client::characteristics(const bytes &blob, const bytes &app_id, const bytes &app_data) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_GET_KEY_CHARACTERISTICS);
  _buf.put32(KM_MSG_WORD(0), static_cast<uint32_t>(blob.size()));
  _buf.put32(KM_MSG_WORD(1), static_cast<uint32_t>(app_id.size()));
  _buf.put32(KM_MSG_WORD(2), static_cast<uint32_t>(app_data.size()));
  put(104, blob);
  put(104 + static_cast<uint32_t>(blob.size()), app_id);
  put(104 + static_cast<uint32_t>(blob.size() + app_id.size()), app_data);
  vesk_keymaster_invokeCommand(_buf.msg());
  KeyReply r;
  // Unlike generate and import, this fills the counts and the lists on failure too, so check
  // result before using them.
  r.result = static_cast<int>(_buf.get32(KM_MSG_RESULT));
  r.enforced = _buf.get32(KM_MSG_WORD(3));
  r.dates = _buf.get32(KM_MSG_WORD(4));
  r.lists = get(104, 4096);
  return r;
}

int Client::export_key(const bytes &blob, bytes *der, const bytes &app_id, const bytes &app_data, uint32_t format) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_EXPORT_KEY);
  _buf.put32(KM_MSG_WORD(0), format);
  // The length words run in the opposite order to the payload: data, id, blob here, but blob, id,
  // data from offset 104.
  _buf.put32(KM_MSG_WORD(2), static_cast<uint32_t>(app_data.size()));
  _buf.put32(KM_MSG_WORD(3), static_cast<uint32_t>(app_id.size()));
  _buf.put32(KM_MSG_WORD(4), static_cast<uint32_t>(blob.size()));
  put(104, blob);
  put(104 + static_cast<uint32_t>(blob.size()), app_id);
  put(104 + static_cast<uint32_t>(blob.size() + app_id.size()), app_data);
  vesk_keymaster_invokeCommand(_buf.msg());
  int rc = static_cast<int>(_buf.get32(KM_MSG_RESULT));
  // der may be null when only the result code matters, and it is left untouched on an error.
  if (rc == 0 && der) *der = get(104, _buf.get32(KM_MSG_WORD(1)));
  return rc;
}

int Client::remove(const bytes &blob) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_DELETE_KEY);
  _buf.put32(KM_MSG_WORD(0), static_cast<uint32_t>(blob.size()));
  put(104, blob);
  vesk_keymaster_invokeCommand(_buf.msg());
  return static_cast<int>(_buf.get32(KM_MSG_RESULT));
}

OpReply Client::begin(uint32_t purpose, const bytes &blob, const Params &p) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_BEGIN);
  _buf.put32(KM_MSG_WORD(0), purpose);
  _buf.put32(KM_MSG_WORD(1), static_cast<uint32_t>(blob.size()));
  _buf.put32(KM_MSG_WORD(2), p.count());
  put(104, blob);
  put(104 + static_cast<uint32_t>(blob.size()), p.wire());
  vesk_keymaster_invokeCommand(_buf.msg());
  OpReply r;
  r.result = static_cast<int>(_buf.get32(KM_MSG_RESULT));
  // The 64-bit handle spans words 4 and 5; update and finish send it back in words 0 and 1.
  r.handle = km_hdr_get_u64(_buf.data(), KM_MSG_WORD(4));
  r.output = get(104, _buf.get32(KM_MSG_WORD(3)));
  return r;
}

OpReply Client::update(uint64_t handle, const Params &p, const bytes &input) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_UPDATE);
  km_hdr_put_u64(_buf.data(), KM_MSG_WORD(0), handle);
  _buf.put32(KM_MSG_WORD(2), p.count());
  _buf.put32(KM_MSG_WORD(3), static_cast<uint32_t>(input.size()));
  put(104, p.wire());
  put(104 + static_cast<uint32_t>(p.wire().size()), input);
  vesk_keymaster_invokeCommand(_buf.msg());
  OpReply r;
  r.result = static_cast<int>(_buf.get32(KM_MSG_RESULT));
  r.consumed = _buf.get32(KM_MSG_WORD(4));
  r.output = get(104, _buf.get32(KM_MSG_WORD(6)));
  return r;
}

OpReply Client::finish(uint64_t handle, const Params &p, const bytes &input) {
  _buf.clear();
  _buf.put32(KM_MSG_COMMAND, KM_CMD_FINISH);
  km_hdr_put_u64(_buf.data(), KM_MSG_WORD(0), handle);
  _buf.put32(KM_MSG_WORD(2), p.count());
  _buf.put32(KM_MSG_WORD(3), static_cast<uint32_t>(input.size()));
  put(104, p.wire());
  put(104 + static_cast<uint32_t>(p.wire().size()), input);
  vesk_keymaster_invokeCommand(_buf.msg());
  OpReply r;
  r.result = static_cast<int>(_buf.get32(KM_MSG_RESULT));
  // The output length is in word 5 here but in word 6 for update, and consumed stays 0.
  r.output = get(104, _buf.get32(KM_MSG_WORD(5)));
  return r;
}

OpReply Client::run(uint32_t purpose, const bytes &blob, const Params &p, const bytes &input, size_t chunk,
                    const bytes &finish_input) {
  OpReply b = begin(purpose, blob, p);
  if (b.result != 0) return b;
  OpReply total;
  total.handle = b.handle;
  // With chunk 0 the whole input goes in one update. Empty input gets a step of 1 only to keep the
  // step above zero; the loop then sends no update at all. Forty bytes in chunks of 16 go as 16,
  // 16 and 8.
  size_t step = chunk == 0 ? (input.empty() ? 1 : input.size()) : chunk;
  for (size_t at = 0; at < input.size(); at += step) {
    bytes part(input.begin() + static_cast<long>(at),
               input.begin() + static_cast<long>(std::min(input.size(), at + step)));
    OpReply u = update(b.handle, Params(), part);
    if (u.result != 0) {
      // The operation is still finished after a failed update, but that reply is dropped so the
      // caller sees the update's own error.
      finish(b.handle, Params(), {});
      return u;
    }
    total.output.insert(total.output.end(), u.output.begin(), u.output.end());
  }
  OpReply f = finish(b.handle, Params(), finish_input);
  // The final result is that of finish. The output of begin, such as a nonce, is not part of the
  // joined output.
  total.result = f.result;
  total.output.insert(total.output.end(), f.output.begin(), f.output.end());
  return total;
}

// The stream is closed on return, so the data has been flushed by the time the caller passes the
// path to another program.
std::string write_file(const std::string &dir, const std::string &name, const bytes &data) {
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Returns what system() gives, so test it against 0; on Linux an exit code of 1 shows up as 256.
int status(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace kmtest
