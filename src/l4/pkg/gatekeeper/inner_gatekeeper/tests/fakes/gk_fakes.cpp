// Test fakes of the gatekeeper core's platform (see gk_fakes.h).
#include "gk_fakes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "crypto_primitives/ps_platform.h"
#include "gatekeeper/failure_record.h"
#include "gatekeeper/gk_bytes.h"
#include "gatekeeper/gk_platform.h"

namespace gkfake {

// Settings and counters shared by the fakes of this file. The member defaults describe a platform
// where every call works, so assigning a fresh value undoes whatever an earlier test had set.
struct fake_state {
  std::string dir = "/tmp";
  bool open_fail = false;
  int write_limit = -1;
  std::vector<uint8_t> huk = std::vector<uint8_t>(32, 0x5a);
  bool huk_fail = false;
  uint64_t clock_ms = 1000000;
  bool clock_fail = false;
  std::vector<uint8_t> password_key = std::vector<uint8_t>(32, 0x31);
  std::vector<uint8_t> token_key = std::vector<uint8_t>(32, 0x30);
  bool km_down = false;
  int32_t km_result = 0;
  int km_calls = 0;
  uint32_t last_flag = 0;
};
fake_state g;

// Writes 32 bytes to out, so the caller must point it at a field at least that wide.
void hmac(const std::vector<uint8_t> &key, const uint8_t *data, size_t n, uint8_t *out) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, out, &len);
}

// Replaces the whole state first and sets the directory after, since the assignment puts dir back
// to its default. The core is told to forget its record key as well, so that a key held from
// before cannot hide a changed or failing HUK.
void reset(const std::string &dir) {
  g = fake_state{};
  g.dir = dir;
  gatekeeper::gk_record_forget_key();
}
const std::string &dir() { return g.dir; }
std::string file_path(const std::string &name) { return g.dir + "/" + name; }
void set_open_fail(bool fail) { g.open_fail = fail; }
void set_write_limit(int n) { g.write_limit = n; }
const std::vector<uint8_t> &huk() { return g.huk; }
void set_huk_fail(bool fail) { g.huk_fail = fail; }
void set_clock_ms(uint64_t ms) { g.clock_ms = ms; }
void advance_clock_ms(uint64_t ms) { g.clock_ms += ms; }
void set_clock_fail(bool fail) { g.clock_fail = fail; }
const std::vector<uint8_t> &password_key() { return g.password_key; }
const std::vector<uint8_t> &token_key() { return g.token_key; }
void set_keymaster_down(bool down) { g.km_down = down; }
void set_keymaster_result(int32_t result) { g.km_result = result; }
int keymaster_calls() { return g.km_calls; }
uint32_t last_sign_flag() { return g.last_flag; }

}  // namespace gkfake

using gkfake::g;

extern "C" int fc_open(const char *name, int flags) {
  // Fails before the host file is touched, so a refused open can neither create nor truncate it.
  if (g.open_fail) return -1;
  // The flags go to the host unchanged, so the core must pass host values. The mode counts only
  // when the open creates the file.
  return ::open(gkfake::file_path(name).c_str(), flags, 0660);
}
extern "C" int fc_read(int fd, void *buffer, uint32_t length) { return static_cast<int>(::read(fd, buffer, length)); }
extern "C" int fc_write(int fd, const void *buffer, uint32_t length) {
  // The limit is a budget over successive calls. With 100 left, a write of 532 bytes stores 100
  // and returns 100, and the next one returns 0. A negative limit turns this off.
  if (g.write_limit >= 0 && length > static_cast<uint32_t>(g.write_limit)) length = static_cast<uint32_t>(g.write_limit);
  if (length == 0) return 0;
  int n = static_cast<int>(::write(fd, buffer, length));
  if (n > 0 && g.write_limit >= 0) g.write_limit -= n;
  return n;
}
extern "C" int fc_close(int fd) { return ::close(fd); }
extern "C" int fc_exist(const char *name) { return ::access(gkfake::file_path(name).c_str(), F_OK) == 0 ? 1 : 0; }

extern "C" int Sst_Open(const char *, uint32_t *device, int32_t *handle) {
  *device = 7;
  *handle = 3;
  return 0;
}
extern "C" int Sst_Close(uint32_t, int32_t) { return 0; }
extern "C" int sst_get_huk(int32_t, unsigned char *buffer, uint32_t length) {
  // The copy below has a fixed size, so a buffer of another length is refused.
  if (g.huk_fail || length != 32) return -1;
  memcpy(buffer, g.huk.data(), 32);
  return 0;
}

extern "C" int gk_secure_clock_ms(uint64_t *ms) {
  if (g.clock_fail) return -1;
  *ms = g.clock_ms;
  return 0;
}

int32_t psGetEntropy(unsigned char *buf, uint32_t len, void *) {
  // RAND_bytes returns 1 on success, which is turned into the byte count here.
  return RAND_bytes(buf, static_cast<int>(len)) == 1 ? static_cast<int32_t>(len) : -1;
}

// The keymaster's side of commands 31 and 30, with the keys above.
extern "C" int gk_keymaster_transport(uint8_t *message, uint32_t length) {
  using gatekeeper::get_u32le;
  // Counted before the failure checks, so a call that finds the keymaster down is counted too.
  ++g.km_calls;
  if (g.km_down) return -1;
  if (length < 104) return -1;
  uint32_t command = get_u32le(message);
  // The transport succeeds here and the failure travels in the word at +4, unlike the down case,
  // where the call itself fails.
  if (g.km_result != 0) {
    gatekeeper::put_u32le(message + 4, static_cast<uint32_t>(g.km_result));
    return 0;
  }
  if (command == 31) {
    g.last_flag = get_u32le(message + 8);
    uint32_t p = get_u32le(message + 41);
    if (104u + p > length) return -1;
    // Signs the 25 bytes at 16 to 40 followed by the password at 104. The 32-byte result goes to
    // 65.
    std::vector<uint8_t> signed_bytes(message + 16, message + 41);
    signed_bytes.insert(signed_bytes.end(), message + 104, message + 104 + p);
    gkfake::hmac(g.password_key, signed_bytes.data(), signed_bytes.size(), message + 65);
    return 0;
  }
  if (command == 30) {
    // The 37 token bytes start at 16, so the MAC at 53 follows them directly and both together
    // make the 69-byte token.
    gkfake::hmac(g.token_key, message + 16, 37, message + 53);
    return 0;
  }
  gatekeeper::put_u32le(message + 4, static_cast<uint32_t>(-1));
  return 0;
}
