// The keymaster's layer over the enciphered files of the trusted file system.
#include <cstdlib>
#include <cstring>

#include "crypto_primitives/ps_digest.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_secfile.h"

namespace {

// Wraps the fc_ file calls with bounded names, integer open types and plain return codes, and adds
// an MD5 helper. Opening goes through take_name and open_flags; the descriptor that comes back is
// passed to the read, write and close wrappers, and its caller must close it. The size call opens
// and closes its own descriptor.
constexpr uint32_t kNameMax = 256;

int open_flags(int type) {
  switch (type) {
    case 2: return 3;
    case 5: return 130;
    case 6: return 66;
    case 7: return 514;
    default: return 2;
  }
}

// The name, or its first `name_length` characters when that is shorter.
bool take_name(const char *name, int name_length, char (&out)[kNameMax + 1]) {
  if (name == nullptr) return false;
  // The bound is one past the limit, so a result of 257 marks a name that is too long. The full
  // name is measured before name_length applies: a 300-character name fails even with name_length
  // 10.
  size_t len = strnlen(name, kNameMax + 1);
  if (len > kNameMax) return false;
  // Zero or a negative name_length takes the whole name.
  if (name_length > 0 && static_cast<size_t>(name_length) < len) len = static_cast<size_t>(name_length);
  memcpy(out, name, len);
  out[len] = '\0';
  return true;
}

}  // namespace

extern "C" int keymaster_sec_file_open(const char *name, int name_length, int type) {
  char path[kNameMax + 1];
  if (!take_name(name, name_length, path)) return -1;
  return fc_open(path, open_flags(type));
}

extern "C" int keymaster_sec_file_read(int fd, void *buffer, int *length) {
  if (buffer == nullptr || length == nullptr || *length < 0) return -1;
  int n = fc_read(fd, buffer, static_cast<uint32_t>(*length));
  *length = n;
  return n;
}

extern "C" int keymaster_sec_file_write(int fd, const void *data, uint32_t length) { return fc_write(fd, data, length); }
extern "C" int keymaster_sec_file_close(int fd) { return fc_close(fd); }

extern "C" int keymaster_sec_file_getsize(const char *name) {
  // A failed open or close gives 0, the same answer as an empty file.
  int fd = fc_open(name, 0);
  if (fd < 0) {
    KM_LOG("ERROR: can not open file:'%s' 'r'\n", name ? name : "");
    return 0;
  }
  int size = fc_size(fd);
  if (fc_close(fd) != 0) {
    KM_LOG("Failed to close. %d\n", fc_error());
    return 0;
  }
  return size;
}

// The sense is inverted: 0 means the file exists, -2 that fc_exist answered anything but 1.
extern "C" int keymaster_sec_file_exsist(const char *name) { return fc_exist(name) == 1 ? 0 : -2; }
extern "C" int keymaster_sec_file_del(const char *name) { return fc_unlink(name); }

extern "C" int keymaster_sec_file_hash(const unsigned char *data, uint32_t length, unsigned char *output,
                                       uint32_t *output_length) {
  if ((data == nullptr && length != 0) || output == nullptr || output_length == nullptr) return -1;
  psMd5_t ctx;
  psMd5Init(&ctx);
  psMd5Update(&ctx, data, length);
  int n = psMd5Final(&ctx, output);
  // The length is set only for a full 16-byte digest; otherwise the caller's value stays.
  if (n == 16) *output_length = 16;
  return n;
}

extern "C" int keymaster_sec_write_hash(const char *name, int name_length, const void *data, uint32_t length) {
  int fd = keymaster_sec_file_open(name, name_length, 6);
  if (fd < 0) {
    KM_LOG("CMD_TEST_CLOSE_FILE: keymaster_sec_file_open error:%d\n", fd);
    return -1;
  }
  int n = keymaster_sec_file_write(fd, data, length);
  keymaster_sec_file_close(fd);
  // A write that returns 0 counts as a failure.
  if (n > 0) return 0;
  KM_LOG("keymaster write hash to tee06 failed\n");
  return -1;
}
