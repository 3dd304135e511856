/*
 * Plays the device side for the client tests, backed by a simulated normal world over a host
 * directory. Admin grants one session at a time and hands out a gate to Session, which unpacks
 * each message and either passes out the shared buffer or calls execute. There the opcode is
 * translated, the arguments and data are placed in the simulated memory region, the file service
 * runs on it, and data and result travel back. Message counts and read lengths are collected under
 * _mu, because the tests read them from other threads.
 */
#include "vfs_test_server.h"

#include <cerrno>
#include <cstring>

#include "nw/abi.h"
#include "vmbridge/dataspace.h"
#include "zqcommon/server_pipe.h"

namespace vfstest {

namespace {

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The normal world's opcode for each TZ_vfs opcode (0: none).
uint32_t nw_opcode(uint8_t op) {
  // An opcode not listed, such as 26, gives 0, and execute answers it with -ENOSYS.
  switch (op) {
  case 17: return nwsim::kNwOpen;
  case 18: return nwsim::kNwRead;
  case 19: return nwsim::kNwWrite;
  case 20: return nwsim::kNwIoctl;
  case 21: return nwsim::kNwClose;
  case 22: return nwsim::kNwFtruncate;
  case 23: return nwsim::kNwUnlink;
  case 24: return nwsim::kNwLseek;
  case 25: return nwsim::kNwRename;
  case 27: return nwsim::kNwMkdir;
  case 28: return nwsim::kNwRmdir;
  default: return 0;
  }
}

} // namespace

// Handles the messages of the open session. A message is two header bytes, the second being the
// payload length, then the opcode and its arguments. Replies carry five payload bytes: the opcode
// again and a 32-bit result.
class Vfs_test_server::Session : public L4::Server_object {
public:
  explicit Session(Vfs_test_server &s) : _s(s) {}
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint8_t in[L4_UTCB_MSG_BYTES] = {};
    const unsigned got = ios.received_bytes();
    ios.get_bytes(in, got < sizeof in ? got : sizeof in);
    const unsigned len = in[1];
    // The announced payload must have arrived in full: an open with two arguments has len 9 and
    // needs 11 bytes.
    if (len < 1 || len + 2 > got)
      return -L4_EINVAL;
    const uint8_t op = in[2];
    uint8_t reply[5] = {op, 0, 0, 0, 0};
    // The map request is answered here and does not reach execute. Its result stays 0, and the
    // reply's first byte is 1 because one capability follows.
    if (op == 7) {
      if (!map_buffer())
        return -L4_ENOMEM;
      {
        std::lock_guard hold(_s._mu);
        ++_s._counts[op];
      }
      ios << static_cast<uint8_t>(1) << static_cast<uint8_t>(5);
      ios.put_bytes(reply, 5);
      ios << L4::Ipc::Snd_fpage::obj(_ds_cap, L4_CAP_FPAGE_RWS);
      return 0;
    }
    // Requests such as close come without a map request before them, and execute still needs a
    // valid buffer.
    if (!map_buffer())
      return -L4_ENOMEM;
    const int32_t result = _s.execute(&in[2], len, _ds, Vfs_test_server::kBufferSize);
    put_le32(&reply[1], static_cast<uint32_t>(result));
    ios << static_cast<uint8_t>(0) << static_cast<uint8_t>(5);
    ios.put_bytes(reply, 5);
    return 0;
  }

private:
  // Creates the buffer once and keeps it for later sessions, since the Session object lives as
  // long as the server.
  bool map_buffer() {
    if (_ds != nullptr)
      return true;
    uint32_t cap = 0, addr = 0, size = Vfs_test_server::kBufferSize;
    if (tvm_create_ds(&cap, L4_BASE_TASK_CAP, &addr, &size, TVM_DS_NEW) != 0)
      return false;
    _ds_cap = cap;
    _ds = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
    return true;
  }
  Vfs_test_server &_s;
  uint8_t *_ds = nullptr;
  uint32_t _ds_cap = L4_INVALID_CAP;
};

// Handles opening and closing of the device; _open is what limits it to one session.
class Vfs_test_server::Admin : public L4::Server_object {
public:
  explicit Admin(Vfs_test_server &s) : _s(s) {}
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint32_t op = 0xFFFFFFFFu;
    ios >> op;
    if (op == 0) {
      // Counts every attempt, including the refused ones that are counted again in _refused.
      ++_s._opens;
      if (_open) {
        ++_s._refused;
        ios << static_cast<uint32_t>(-1);
        return 0;
      }
      hhcp_pipe pipe{};
      VESK_server_create_pipe(0, _s._session.get(), pipe);
      // Without a gate the open is refused and _open stays false, so a later attempt can still
      // succeed.
      if (l4_is_invalid_cap(pipe.gate)) {
        ios << static_cast<uint32_t>(-1);
        return 0;
      }
      _open = true;
      ios << static_cast<uint32_t>(0);
      ios << L4::Ipc::Snd_fpage::obj(pipe.gate, L4_CAP_FPAGE_RWS);
      return 0;
    }
    if (op == 2) {
      // The pipe is deleted only if one was opened; closing an idle device still reports success.
      if (_open)
        VESK_server_delete_pipe(0);
      _open = false;
      ios << static_cast<uint32_t>(0);
      return 0;
    }
    ios << static_cast<uint32_t>(-1);
    return 0;
  }

private:
  Vfs_test_server &_s;
  bool _open = false;
};

// _files needs *_rpmb and _region needs _mem, so the class has to declare the members in that
// order: C++ initialises them as declared, not as listed here.
Vfs_test_server::Vfs_test_server(const std::filesystem::path &root)
    : _root(root), _fs(root / "fs"), _rpmb(std::make_unique<nwsim::RpmbDevice>(root / "rpmb.img")),
      _files(_fs, *_rpmb), _mem(0, nwsim::kVfsData + kBufferSize), _region(_mem, 0, nwsim::kVfsData + kBufferSize),
      _session(std::make_unique<Session>(*this)), _admin(std::make_unique<Admin>(*this)) {}

Vfs_test_server::~Vfs_test_server() = default;

L4::Server_object *Vfs_test_server::device() { return _admin.get(); }

void Vfs_test_server::set_ioctl_hook(Ioctl_hook hook) {
  std::lock_guard hold(_mu);
  _hook = std::move(hook);
}

// An opcode that has not arrived counts as 0, and asking for it adds no entry to the map.
unsigned Vfs_test_server::messages(uint8_t op) const {
  std::lock_guard hold(_mu);
  auto it = _counts.find(op);
  return it == _counts.end() ? 0 : it->second;
}

std::vector<int32_t> Vfs_test_server::read_lengths() const {
  std::lock_guard hold(_mu);
  return _read_lengths;
}

int32_t Vfs_test_server::execute(const uint8_t *req, unsigned len, uint8_t *shared, uint32_t shared_size) {
  const uint8_t op = req[0];
  const uint32_t nw = nw_opcode(op);
  {
    // Counted before the opcode is looked up, so unsupported requests show up in messages() too.
    std::lock_guard hold(_mu);
    ++_counts[op];
  }
  if (nw == 0)
    return -ENOSYS;
  // Arguments that were not sent stay 0. With len 9 the first two are read, needing 5 and 9 bytes,
  // and the third is skipped because it would need 13.
  uint32_t args[3] = {0, 0, 0};
  for (unsigned i = 0; i < 3 && 1 + 4 * (i + 1) <= len; ++i)
    args[i] = le32(&req[1 + 4 * i]);
  if (op == 18) {
    std::lock_guard hold(_mu);
    _read_lengths.push_back(static_cast<int32_t>(args[1]));
  }
  // Requests that carry data in the shared buffer bring it to the normal world.
  const bool data_in = op != 18 && op != 21 && op != 22 && op != 24;
  Ioctl_hook hook;
  // The hook is copied under the lock and called outside it, so it may use the server's locking
  // methods without a deadlock.
  if (op == 20) {
    std::lock_guard hold(_mu);
    hook = _hook;
  }
  if (hook) {
    int32_t unused = 0;
    hook(args[1], true, std::span<uint8_t>(shared, shared_size), unused);
  }
  if (data_in) {
    // A write brings only its own bytes, capped at the buffer size; as the count is unsigned, a
    // negative one is capped as well. The other requests bring the whole buffer.
    const uint32_t n = op == 19 ? (args[1] < shared_size ? args[1] : shared_size) : shared_size;
    _region.write(nwsim::kVfsData, std::span<const uint8_t>(shared, n));
  }
  uint32_t a0 = args[0], a1 = args[1], a2 = args[2];
  // Lets a test force a short write: with a limit of 10, a request for 100 is passed on as 10.
  // Zero turns this off.
  if (op == 19 && write_limit > 0 && static_cast<int32_t>(a1) > write_limit)
    a1 = static_cast<uint32_t>(write_limit.load());
  _region.store32(nwsim::kVfsOpcode, nw);
  _region.store32(nwsim::kVfsArg0, a0);
  _region.store32(nwsim::kVfsArg1, a1);
  _region.store32(nwsim::kVfsArg2, a2);
  // The total length as the gate announces it.
  _region.store32(nwsim::kVfsTotalLength, nwsim::vfs_total_length(_region, nw, a1).value_or(0));
  int32_t result = _files.serve(_region);
  if (op == 18 && result > 0) {
    _region.read(nwsim::kVfsData, std::span<uint8_t>(shared, static_cast<size_t>(result)));
    // Added after the copy, so only the reported count is false and the buffer holds just the
    // bytes really read.
    result += read_overclaim.load();
  }
  // The whole buffer goes back because the reply's length is not known here. The hook's second
  // call comes after that, so it can still change both data and result.
  if (op == 20) {
    _region.read(nwsim::kVfsData, std::span<uint8_t>(shared, shared_size));
    if (hook)
      hook(args[1], false, std::span<uint8_t>(shared, shared_size), result);
  }
  return result;
}

} // namespace vfstest
