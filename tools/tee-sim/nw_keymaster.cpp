/*
 * Turns keymaster calls into little-endian messages, sends them through a driver port and parses
 * the replies, and keeps key blobs as files. Each call checks that its regions fit, builds a
 * Message in the client's one buffer, passes it to exchange and reads lengths and counts from the
 * reply's header words. Because that buffer is shared, a client can have only one request under
 * construction or in flight at a time. A request that got no usable reply throws KmTransportError,
 * while a code the keymaster returned is handed back in the result. The file half writes through a
 * temporary file and a rename, so a failed save leaves the earlier blob in place.
 */
#include "nw_keymaster.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "driver_port.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"
#include "nw/normal_world.h"
#include "nw_client.h"

namespace teesim {

namespace {

constexpr size_t kBuffer = KM_TCI_BUFFER_SIZE;
// Payload regions start at this offset in requests and replies alike.
constexpr size_t kHeader = KM_TCI_HEADER_SIZE;
// What the gate answers when the keymaster did not run the request.
constexpr int32_t kSecureHwCommunicationFailed = -49;

// Lowest byte first: 0x0102 is appended as 02 01 00 00.
void append_le32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The name becomes one component of a path, so a separator or a dot name could lead out of the key
// directory, and an embedded zero byte would cut the path short once it is passed on as a C
// string.
void check_name(const std::string &name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw std::runtime_error("bad key name '" + name + "' (a plain file name is needed)");
}

} // namespace

// A keymaster message: a request, built in the client's kept buffer (header
// words at fixed offsets, regions carved after it), or a reply, holding the
// bytes the gate announced: the rest of the keymaster's buffer is zero and
// reads so. Built and read with explicit little-endian words.
class NwKeymaster::Message {
public:
  // Drops whatever the kept buffer held and leaves a zeroed header, so words a command does not
  // set go out as zero. Building a second request over the same buffer would erase the first.
  explicit Message(Bytes &kept) : _b(&kept) { kept.assign(kHeader, 0); }
  explicit Message(Bytes &&reply) : _own(std::move(reply)), _b(&_own) {
    if (_own.size() > kBuffer)
      _own.resize(kBuffer); // the driver's buffer past the keymaster's is not the message
  }
  // Does no bounds check. Before any add() the message is exactly the header long, so `off` must
  // lie at least four bytes before its end.
  void put32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      (*_b)[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The low half goes first, so the eight bytes together read as one little-endian number.
  void put64(size_t off, uint64_t v) {
    put32(off, static_cast<uint32_t>(v));
    put32(off + 4, static_cast<uint32_t>(v >> 32));
  }
  // Starts at the highest byte and shifts down to the lowest; bytes past the announced end count
  // as zero instead of failing.
  uint32_t get32(size_t off) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | byte(off + static_cast<size_t>(i));
    return v;
  }
  uint64_t get64(size_t off) const { return get32(off) | (static_cast<uint64_t>(get32(off + 4)) << 32); }
  // Error codes are negative, so the word is reinterpreted as signed: 0xFFFFFFCF reads as -49.
  int32_t result() const { return static_cast<int32_t>(get32(KM_MSG_RESULT)); }
  // Appends a payload region; the caller has checked the total size.
  void add(const Bytes &region) { _b->insert(_b->end(), region.begin(), region.end()); }
  // `length` reply bytes from `at`, which must lie inside the buffer.
  Bytes region(size_t at, uint32_t length) const {
    // `at` is compared first, so the subtraction cannot wrap. Testing at + length instead could
    // overflow where size_t is 32 bits wide.
    if (at > kBuffer || kBuffer - at < length)
      throw KmTransportError("keymaster reply length " + std::to_string(length) + " runs past the buffer");
    // Starts out zeroed, so a region that extends past the announced bytes but not past the buffer
    // ends in zeros.
    Bytes out(length, 0);
    if (at < _b->size())
      std::copy_n(_b->begin() + static_cast<std::ptrdiff_t>(at), std::min<size_t>(length, _b->size() - at),
                  out.begin());
    return out;
  }
  // Reads `count` wire entries from `at`; a list that runs past the buffer
  // is a malformed reply, never a partial result.
  std::vector<KmParam> params(size_t &at, uint32_t count) const {
    // `at` is moved past the list, which lets the caller read a second list right behind it. An
    // entry is tag, length and value, so a 4-byte value advances it by 12. Since each entry takes
    // at least 8 bytes, an absurd `count` hits the buffer's end and throws instead of looping on.
    std::vector<KmParam> out;
    for (uint32_t i = 0; i < count; ++i) {
      if (at > kBuffer - 8)
        throw KmTransportError("keymaster reply: parameter list runs past the buffer");
      KmParam p;
      p.tag = get32(at);
      const uint32_t length = get32(at + 4);
      at += 8;
      // The step over tag and length left `at` no greater than kBuffer, so this cannot wrap.
      if (kBuffer - at < length)
        throw KmTransportError("keymaster reply: parameter value runs past the buffer");
      p.value = region(at, length);
      at += length;
      out.push_back(std::move(p));
    }
    return out;
  }
  const Bytes &bytes() const { return *_b; }
  // Zeroes the message's bytes when it goes out of scope, whether they are its own or the
  // client's. The client's buffer keeps its size and memory for the next request.
  ~Message() {
    if (_b != nullptr)
      std::fill(_b->begin(), _b->end(), 0);
  }
  // A reply's pointer must be redirected to the new object's own bytes, while a request's goes on
  // pointing at the client's buffer. Nulling the source keeps its destructor from zeroing a
  // request that has yet to be sent.
  Message(Message &&o) noexcept : _own(std::move(o._own)), _b(o._b == &o._own ? &_own : o._b) { o._b = nullptr; }
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;

private:
  uint8_t byte(size_t off) const { return off < _b->size() ? (*_b)[off] : 0; }
  Bytes _own;
  // The client's buffer for a request, `_own` for a reply, null once moved from. The client's
  // buffer must outlive the request.
  Bytes *_b;
};

// Walks from the last byte to the first, so the bytes 10 27 (hex) give 0x2710 = 10000. An empty
// value gives 0, and of a value longer than eight bytes only the first eight remain.
uint64_t KmParam::number() const {
  uint64_t v = 0;
  for (size_t i = value.size(); i-- > 0;)
    v = (v << 8) | value[i];
  return v;
}

// Adds 12 bytes: tag, the length 4, value. `_count` has to rise with each entry, since the request
// states the number of entries apart from their bytes.
KmParams &KmParams::num(uint32_t tag, uint32_t value) {
  append_le32(_wire, tag);
  append_le32(_wire, 4);
  append_le32(_wire, value);
  ++_count;
  return *this;
}

KmParams &KmParams::num64(uint32_t tag, uint64_t value) {
  append_le32(_wire, tag);
  append_le32(_wire, 8);
  append_le32(_wire, static_cast<uint32_t>(value));
  append_le32(_wire, static_cast<uint32_t>(value >> 32));
  ++_count;
  return *this;
}

// No padding follows the value, so the next entry starts right behind its last byte.
KmParams &KmParams::data(uint32_t tag, const Bytes &value) {
  append_le32(_wire, tag);
  append_le32(_wire, static_cast<uint32_t>(value.size()));
  _wire.insert(_wire.end(), value.begin(), value.end());
  ++_count;
  return *this;
}

// `_port` only borrows the port `_own` holds, so `_own` has to be declared ahead of it in the
// class.
NwKeymaster::NwKeymaster(nwsim::NormalWorld &nw)
    : _own(std::make_shared<LocalDriverPort>(nw)), _port(_own.get()) {}

size_t NwKeymaster::max_payload() { return kBuffer - kHeader; }

namespace {
// `total` never exceeds the limit, so the subtraction cannot wrap even for a huge region. With a
// limit of 100, regions of 60 and 50 fail at the second, as 50 > 40. Callers run this before
// building a Message, so an oversized request never touches the buffer.
void check_fits(std::initializer_list<size_t> regions) {
  size_t total = 0;
  for (size_t r : regions) {
    if (r > NwKeymaster::max_payload() - total)
      throw std::runtime_error("request too large for the keymaster's " + std::to_string(kBuffer) + "-byte buffer");
    total += r;
  }
}
} // namespace

NwKeymaster::Message NwKeymaster::exchange(const Message &request) {
  // The length word counts the request's bytes; the reply's counts those the
  // keymaster wrote (the driver clears its buffer after every request, so
  // nothing of an earlier one stays behind).
  nwsim::DriverReply r = _port->request(kDriverKeymaster, request.bytes(),
                                              static_cast<uint32_t>(request.bytes().size()), nwsim::kReplyAsAnnounced);
  // Covers only the transport. A keymaster that answered with an error code passes here, and the
  // caller finds the code in result().
  if (r.status != nwsim::NwStatus::Ok)
    throw KmTransportError("the keymaster driver request was not answered (status " +
                           std::to_string(static_cast<int>(r.status)) + " " + nwsim::to_string(r.status) +
                           (r.note.empty() ? std::string() : ": " + r.note) + ")");
  return Message(std::move(r.data));
}

// A new key's reply: the blob (its length at `blob_word`) after the header,
// then the enforced and date lists, their counts at `lists_word` and the
// word after it.
KmKeyReply NwKeymaster::key_reply(const Message &rep, uint32_t blob_word, uint32_t lists_word) {
  // On an error code the blob and lists stay empty, and the other words are not read.
  KmKeyReply out;
  out.result = rep.result();
  if (out.result != 0)
    return out;
  const uint32_t blob = rep.get32(blob_word);
  // Success without a blob would leave the caller with nothing to store, so it counts as a
  // malformed reply.
  if (blob == 0)
    throw KmTransportError("the keymaster's reply carries no key blob");
  out.blob = rep.region(kHeader, blob);
  // Safe from overflow only because region() has just accepted `blob` as lying inside the buffer.
  // The two params() calls must keep their order, as the first moves `at` to where the date list
  // begins.
  size_t at = kHeader + blob;
  out.enforced = rep.params(at, rep.get32(lists_word));
  out.dates = rep.params(at, rep.get32(lists_word + 4));
  return out;
}

KmKeyReply NwKeymaster::generate(const KmParams &params) {
  check_fits({params.wire().size()});
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, KM_CMD_GENERATE_KEY);
  m.put32(KM_MSG_WORD(0), params.count());
  m.add(params.wire());
  // The blob length is in word 4 and the list counts in words 2 and 3, unlike the reply to import.
  return key_reply(exchange(m), KM_MSG_WORD(4), KM_MSG_WORD(2));
}

// The parameters go before the key material, and the key's length word is what tells where it
// ends. The reply has the blob length in word 3 and the counts in words 4 and 5.
KmKeyReply NwKeymaster::import(const KmParams &params, uint32_t format, const Bytes &key) {
  check_fits({params.wire().size(), key.size()});
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, KM_CMD_IMPORT_KEY);
  m.put32(KM_MSG_WORD(0), params.count());
  m.put32(KM_MSG_WORD(1), format);
  m.put32(KM_MSG_WORD(2), static_cast<uint32_t>(key.size()));
  m.add(params.wire());
  m.add(key);
  return key_reply(exchange(m), KM_MSG_WORD(3), KM_MSG_WORD(4));
}

// An empty app_id or app_data adds no bytes and sends a zero length.
KmKeyReply NwKeymaster::characteristics(const Bytes &blob, const Bytes &app_id, const Bytes &app_data) {
  check_fits({blob.size(), app_id.size(), app_data.size()});
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, KM_CMD_GET_KEY_CHARACTERISTICS);
  m.put32(KM_MSG_WORD(0), static_cast<uint32_t>(blob.size()));
  m.put32(KM_MSG_WORD(1), static_cast<uint32_t>(app_id.size()));
  m.put32(KM_MSG_WORD(2), static_cast<uint32_t>(app_data.size()));
  m.add(blob);
  m.add(app_id);
  m.add(app_data);
  const Message rep = exchange(m);
  KmKeyReply out;
  out.result = rep.result();
  if (out.result != 0)
    return out;
  // This reply carries no blob, so the enforced list starts right after the header and the dates
  // follow it.
  size_t at = kHeader;
  out.enforced = rep.params(at, rep.get32(KM_MSG_WORD(3)));
  out.dates = rep.params(at, rep.get32(KM_MSG_WORD(4)));
  return out;
}

KmExportReply NwKeymaster::export_key(const Bytes &blob, const Bytes &app_id, const Bytes &app_data) {
  check_fits({blob.size(), app_id.size(), app_data.size()});
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, KM_CMD_EXPORT_KEY);
  m.put32(KM_MSG_WORD(0), KM_KEY_FORMAT_X509);
  // The length words run opposite to the regions: app_data, app_id, blob here, but blob, app_id,
  // app_data in the payload. Swapping either order alone would make the regions be cut at the
  // wrong places.
  m.put32(KM_MSG_WORD(2), static_cast<uint32_t>(app_data.size()));
  m.put32(KM_MSG_WORD(3), static_cast<uint32_t>(app_id.size()));
  m.put32(KM_MSG_WORD(4), static_cast<uint32_t>(blob.size()));
  m.add(blob);
  m.add(app_id);
  m.add(app_data);
  const Message rep = exchange(m);
  KmExportReply out;
  out.result = rep.result();
  // On failure `der` stays empty, and the length word is not read.
  if (out.result == 0)
    out.der = rep.region(kHeader, rep.get32(KM_MSG_WORD(1)));
  return out;
}

// Concerns the keymaster alone; the stored file is removed separately by KeyDirectory::remove.
int32_t NwKeymaster::remove(const Bytes &blob) {
  check_fits({blob.size()});
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, KM_CMD_DELETE_KEY);
  m.put32(KM_MSG_WORD(0), static_cast<uint32_t>(blob.size()));
  m.add(blob);
  return exchange(m).result();
}

KmOpReply NwKeymaster::begin(uint32_t purpose, const Bytes &blob, const KmParams &params) {
  check_fits({blob.size(), params.wire().size()});
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, KM_CMD_BEGIN);
  m.put32(KM_MSG_WORD(0), purpose);
  m.put32(KM_MSG_WORD(1), static_cast<uint32_t>(blob.size()));
  m.put32(KM_MSG_WORD(2), params.count());
  m.add(blob);
  m.add(params.wire());
  const Message rep = exchange(m);
  KmOpReply out;
  out.result = rep.result();
  if (out.result != 0)
    return out;
  // The 64-bit handle starts at word 4. It identifies the operation in later update, finish and
  // abort calls.
  out.handle = rep.get64(KM_MSG_WORD(4));
  out.output = rep.region(kHeader, rep.get32(KM_MSG_WORD(3)));
  return out;
}

// Update and finish carry the same request: handle, parameters, input.
NwKeymaster::Message NwKeymaster::operation_message(uint32_t command, uint64_t handle, const KmParams &params,
                                                    const Bytes &input) {
  // Throws before anything is sent, so an oversized input leaves the operation as it was in the
  // keymaster.
  check_fits({params.wire().size(), input.size()});
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, command);
  m.put64(KM_MSG_WORD(0), handle);
  m.put32(KM_MSG_WORD(2), params.count());
  m.put32(KM_MSG_WORD(3), static_cast<uint32_t>(input.size()));
  m.add(params.wire());
  m.add(input);
  // The returned message still points at the client's buffer, so it must be exchanged before
  // another request is built.
  return m;
}

KmOpReply NwKeymaster::update(uint64_t handle, const KmParams &params, const Bytes &input) {
  const Message rep = exchange(operation_message(KM_CMD_UPDATE, handle, params, input));
  KmOpReply out;
  out.result = rep.result();
  out.handle = handle;
  if (out.result != 0)
    return out;
  // The input must be taken whole: if 16 of 20 bytes were consumed, this throws rather than let
  // the caller lose the last 4 unnoticed. The test comes after the result check, so a refused
  // update reports its own code.
  if (rep.get32(KM_MSG_WORD(4)) != input.size())
    throw KmTransportError("keymaster update took " + std::to_string(rep.get32(KM_MSG_WORD(4))) + " of " +
                           std::to_string(input.size()) + " bytes");
  out.output = rep.region(kHeader, rep.get32(KM_MSG_WORD(6)));
  return out;
}

KmOpReply NwKeymaster::finish(uint64_t handle, const KmParams &params, const Bytes &input) {
  const Message rep = exchange(operation_message(KM_CMD_FINISH, handle, params, input));
  KmOpReply out;
  out.result = rep.result();
  out.handle = handle;
  // Unlike update, no consumed count is compared, and the output length sits in word 5 instead of
  // word 6.
  if (out.result == 0)
    out.output = rep.region(kHeader, rep.get32(KM_MSG_WORD(5)));
  return out;
}

// Sends the header alone, so there is no payload size to check.
int32_t NwKeymaster::abort(uint64_t handle) {
  Message m(_buffer);
  m.put32(KM_MSG_COMMAND, KM_CMD_ABORT);
  m.put64(KM_MSG_WORD(0), handle);
  return exchange(m).result();
}

// ---- files ------------------------------------------------------------------

Bytes read_file_bytes(const std::filesystem::path &path) {
  std::error_code ec;
  // With an error code passed in, a failed lookup gives false instead of throwing, so a directory,
  // a missing path and an unreadable parent all end in the same message.
  if (!std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("cannot read " + path.string() + ": no such file");
  std::ifstream f(path, std::ios::binary);
  if (!f)
    throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives empty bytes, not an error.
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad())
    throw std::runtime_error("cannot read " + path.string());
  return b;
}

namespace {
// A temporary file beside the target, removed unless it was renamed.
class TempFile {
public:
  // Putting the file beside the target keeps both on one file system, which rename needs. O_EXCL
  // refuses an existing file, and only that clash draws a new random suffix, up to 16 times. If
  // the constructor throws, the destructor does not run, so a file that belongs to something else
  // is not unlinked.
  explicit TempFile(const std::filesystem::path &target) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && _fd < 0; ++attempt) {
      _path = target;
      _path += ".tmp" + std::to_string(rd());
      // The owner-only mode stays with the file through the rename, so the target ends up with it
      // too.
      _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (_fd < 0 && errno != EEXIST)
        break;
    }
    if (_fd < 0)
      throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
  }
  ~TempFile() {
    if (_fd >= 0)
      ::close(_fd);
    if (!_committed)
      ::unlink(_path.c_str());
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  void write_all(const Bytes &data, const std::filesystem::path &target) {
    size_t done = 0;
    while (done < data.size()) {
      // A write may take only part of the data: with 10 bytes and a return of 6, the next round
      // writes the last 4. A call interrupted by a signal is repeated.
      const ssize_t n = ::write(_fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    // Flushed before commit() gives the data its final name. The close is checked as well, since a
    // file system may report a write error only then.
    if (::fsync(_fd) != 0 || ::close(_fd) != 0) {
      _fd = -1;
      throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
    }
    // Keeps the destructor from closing a descriptor number that may already belong to another
    // file.
    _fd = -1;
  }
  // Call only after write_all. The rename replaces an existing target in one step, and
  // `_committed` is set last, so a failed rename still has the temporary file removed.
  void commit(const std::filesystem::path &target) {
    if (::rename(_path.c_str(), target.c_str()) != 0)
      throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
    _committed = true;
  }

private:
  std::filesystem::path _path;
  int _fd = -1;
  bool _committed = false;
};
} // namespace

void write_file_atomic(const std::filesystem::path &path, const Bytes &data) {
  TempFile tmp(path);
  tmp.write_all(data, path);
  tmp.commit(path);
}

// load, save and remove all come through here, so no name reaches the disk unchecked. The name "a"
// maps to a.key in the directory.
std::filesystem::path KeyDirectory::path(const std::string &name) const {
  check_name(name);
  return _dir / (name + ".key");
}

Bytes KeyDirectory::load(const std::string &name) const {
  const auto p = path(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec))
    throw std::runtime_error("no key '" + name + "' in " + _dir.string());
  return read_file_bytes(p);
}

// Replaces a key of the same name without asking. The directory is not created, so a mistyped
// location fails.
void KeyDirectory::save(const std::string &name, const Bytes &blob) const {
  const auto p = path(name);
  std::error_code ec;
  if (!std::filesystem::is_directory(_dir, ec))
    throw std::runtime_error("key directory " + _dir.string() + " does not exist");
  write_file_atomic(p, blob);
}

void KeyDirectory::remove(const std::string &name) const {
  std::error_code ec;
  // remove() returns false without an error when nothing was there, so both are tested and a
  // missing key throws too.
  if (!std::filesystem::remove(path(name), ec) || ec)
    throw std::runtime_error("cannot remove the blob of key '" + name + "'");
}

std::string km_error_text(int32_t code) {
  static const struct {
    int32_t code;
    const char *name;
  } names[] = {
      {KM_ERROR_OK, "KM_ERROR_OK"},
      {KM_ERROR_UNSUPPORTED_PURPOSE, "KM_ERROR_UNSUPPORTED_PURPOSE"},
      {KM_ERROR_INCOMPATIBLE_PURPOSE, "KM_ERROR_INCOMPATIBLE_PURPOSE"},
      {KM_ERROR_UNSUPPORTED_ALGORITHM, "KM_ERROR_UNSUPPORTED_ALGORITHM"},
      {KM_ERROR_UNSUPPORTED_KEY_SIZE, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {KM_ERROR_UNSUPPORTED_BLOCK_MODE, "KM_ERROR_UNSUPPORTED_BLOCK_MODE"},
      {KM_ERROR_UNSUPPORTED_MAC_LENGTH, "KM_ERROR_UNSUPPORTED_MAC_LENGTH"},
      {KM_ERROR_UNSUPPORTED_PADDING_MODE, "KM_ERROR_UNSUPPORTED_PADDING_MODE"},
      {KM_ERROR_INCOMPATIBLE_PADDING_MODE, "KM_ERROR_INCOMPATIBLE_PADDING_MODE"},
      {KM_ERROR_UNSUPPORTED_DIGEST, "KM_ERROR_UNSUPPORTED_DIGEST"},
      {KM_ERROR_INCOMPATIBLE_DIGEST, "KM_ERROR_INCOMPATIBLE_DIGEST"},
      {KM_ERROR_UNSUPPORTED_KEY_FORMAT, "KM_ERROR_UNSUPPORTED_KEY_FORMAT"},
      {KM_ERROR_INCOMPATIBLE_KEY_FORMAT, "KM_ERROR_INCOMPATIBLE_KEY_FORMAT"},
      {KM_ERROR_INVALID_INPUT_LENGTH, "KM_ERROR_INVALID_INPUT_LENGTH"},
      {KM_ERROR_KEY_NOT_YET_VALID, "KM_ERROR_KEY_NOT_YET_VALID"},
      {KM_ERROR_KEY_EXPIRED, "KM_ERROR_KEY_EXPIRED"},
      {KM_ERROR_KEY_USER_NOT_AUTHENTICATED, "KM_ERROR_KEY_USER_NOT_AUTHENTICATED"},
      {KM_ERROR_INVALID_OPERATION_HANDLE, "KM_ERROR_INVALID_OPERATION_HANDLE"},
      {KM_ERROR_VERIFICATION_FAILED, "KM_ERROR_VERIFICATION_FAILED"},
      {KM_ERROR_TOO_MANY_OPERATIONS, "KM_ERROR_TOO_MANY_OPERATIONS"},
      {KM_ERROR_INVALID_KEY_BLOB, "KM_ERROR_INVALID_KEY_BLOB"},
      {KM_ERROR_INVALID_ARGUMENT, "KM_ERROR_INVALID_ARGUMENT"},
      {KM_ERROR_INVALID_TAG, "KM_ERROR_INVALID_TAG"},
      {KM_ERROR_MEMORY_ALLOCATION_FAILED, "KM_ERROR_MEMORY_ALLOCATION_FAILED"},
      {KM_ERROR_IMPORT_PARAMETER_MISMATCH, "KM_ERROR_IMPORT_PARAMETER_MISMATCH"},
      {KM_ERROR_MISSING_NONCE, "KM_ERROR_MISSING_NONCE"},
      {KM_ERROR_INVALID_NONCE, "KM_ERROR_INVALID_NONCE"},
      {KM_ERROR_CALLER_NONCE_PROHIBITED, "KM_ERROR_CALLER_NONCE_PROHIBITED"},
      {KM_ERROR_INVALID_MAC_LENGTH, "KM_ERROR_INVALID_MAC_LENGTH"},
      {KM_ERROR_MISSING_MIN_MAC_LENGTH, "KM_ERROR_MISSING_MIN_MAC_LENGTH"},
      {KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH, "KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH"},
      {KM_ERROR_UNIMPLEMENTED, "KM_ERROR_UNIMPLEMENTED"},
      {KM_ERROR_UNKNOWN_ERROR, "KM_ERROR_UNKNOWN_ERROR"},
      {kSecureHwCommunicationFailed, "KM_ERROR_SECURE_HW_COMMUNICATION_FAILED"},
      // Codes of the keymaster's RSA padding module that reach a reply as they are.
      {KM_RSA_ERR_BAD_INPUT, "RSA bad input: the data is malformed or too long for the key"},
      {KM_RSA_ERR_INVALID_PADDING, "RSA invalid padding: the decrypted block is not validly padded"},
      {KM_RSA_ERR_VERIFY_FAILED, "RSA verification failed: the signature does not match"},
      {KM_RSA_ERR_OUTPUT_TOO_LARGE, "RSA output too large for its buffer"},
  };
  // The first matching entry wins. -49 gives its name followed by "(-49)", and a code not in the
  // table falls through to the bare number.
  for (const auto &n : names)
    if (n.code == code)
      return std::string(n.name) + " (" + std::to_string(code) + ")";
  return "keymaster error " + std::to_string(code);
}

} // namespace teesim
