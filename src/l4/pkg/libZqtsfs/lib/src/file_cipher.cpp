// The file cipher: one AES-256 counter-mode context keyed with the space
// key, and the enciphered names and contents built on it.
#include "zqtsfs/file_cipher.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "matrix_s/block_modes.h"
#include "tsfs_log.h"
#include "zqtsfs/tsfs.h"

// Keys one shared counter-mode context from the storage service and puts it between callers and
// the plain file calls. Names are enciphered from position 0 and stored as hex, contents for the
// file position they occupy. Every use first calls set_position, which replaces the counter in the
// context, so that call and the encryption after it must not be interleaved with another use.
// file_cipher_init has to succeed before any of this works.
psAesCtr g_cipherContext;

namespace {

// Set once file_cipher_init has succeeded; the calls that need the key stream test it before
// touching the context.
bool g_keyed = false;
constexpr uint32_t kChunk = FC_WRITE_CHUNK;

// Counter block of file position p: 12 zero bytes, then p div 16 big-endian.
void set_position(int32_t p) {
  unsigned char counter[16] = {};
  // Position 70005 is block 4375 (0x1117), so counter[14] is 0x11 and counter[15] is 0x17; the
  // remaining 5 is the offset inside that block.
  const uint32_t block = static_cast<uint32_t>(p) / 16u;
  counter[12] = static_cast<unsigned char>(block >> 24);
  counter[13] = static_cast<unsigned char>(block >> 16);
  counter[14] = static_cast<unsigned char>(block >> 8);
  counter[15] = static_cast<unsigned char>(block);
  psAesSetParamsCTR(&g_cipherContext, static_cast<uint32_t>(p) % 16u, counter);
}

int cipher_init(const unsigned char *key) {
  const unsigned char zero[16] = {};
  // The initial counter does not matter, because set_position replaces it before each encryption.
  const int r = psAesInitCTR(&g_cipherContext, key, TSFS_HUK_LEN, zero);
  if (r != 0)
    TSFS_LOGE("[%s:%d/%s]call psAesInitCTR failed! error=%d\n", r);
  return r;
}

// D followed by the hex of the enciphered N; false when it does not fit.
bool change_path_to_cipher_path(const char *path, char (&out)[TSFS_PATH_MAX + 1]) {
  const size_t len = std::strlen(path);
  const char *slash = std::strrchr(path, '/');
  // Only the last component is enciphered, so directories made with f_mkdir are still found. For
  // "d1/secret.bin" dir_len is 3 and name_len 10, which gives 3 + 20 = 23 characters.
  const size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  const size_t name_len = len - dir_len;
  // Each name byte becomes two hex digits. The check also keeps name_len at 128 or less, well
  // within enc. The root path is added later, so f_open can still refuse a result that passes
  // here.
  if (len > TSFS_PATH_MAX + 1 || dir_len + 2 * name_len > TSFS_PATH_MAX) {
    TSFS_LOGE("[%s:%d/%s]the length of buff is very small.\n");
    return false;
  }
  std::memcpy(out, path, dir_len);
  // An empty path or one ending in a slash has no name to encipher and is copied unchanged.
  if (name_len == 0) {
    out[dir_len] = '\0';
    return true;
  }
  unsigned char enc[TSFS_PATH_MAX];
  // Starting at 0 for every name makes the result repeatable; otherwise a stored file could not be
  // found again by its name.
  set_position(0);
  psAesEncryptCTR(&g_cipherContext, reinterpret_cast<const unsigned char *>(path + dir_len), enc,
                  static_cast<uint32_t>(name_len));
  static const char kHex[] = "0123456789abcdef";
  char *o = out + dir_len;
  for (size_t i = 0; i < name_len; ++i) {
    *o++ = kHex[enc[i] >> 4];
    *o++ = kHex[enc[i] & 0xF];
  }
  *o = '\0';
  return true;
}

// Serves both directions, since counter mode XORs the data with the key stream and a second pass
// restores it. The stream starts at position 0 on each call.
int transform(const unsigned char *in, unsigned char *out, int len) {
  if (len < 1) {
    TSFS_LOGE("[%s:%d/%s]the length of len %d is very small.\n", len);
    return -1;
  }
  if (in == nullptr || out == nullptr) {
    TSFS_LOGE("[%s:%d/%s]the data (%s) and cipher_data (%s) are error.\n", in == nullptr ? "missing" : "given",
              out == nullptr ? "missing" : "given");
    return -1;
  }
  if (!g_keyed)
    return -1;
  // Clearing out first means the two buffers must not overlap, or the input would be lost.
  std::memset(out, 0, static_cast<size_t>(len));
  set_position(0);
  return psAesEncryptCTR(&g_cipherContext, in, out, static_cast<uint32_t>(len)) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int file_cipher_init(const char *name) {
  unsigned char key[TSFS_HUK_LEN];
  int r = l2_get_huk_by_name(name, key, sizeof key);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Get HUK-Key as encrypt/decrypt's key failed! error=%d\n", r);
  } else {
    r = cipher_init(key);
  }
  std::memset(key, 0, sizeof key);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Initialize cipher failed. error=%d\n", -1);
    return -1;
  }
  g_keyed = true;
  return 0;
}

int fc_open(const char *path, int flags) {
  char stored[TSFS_PATH_MAX + 1];
  if (!g_keyed || path == nullptr || !change_path_to_cipher_path(path, stored))
    return -1;
  // The handle is an ordinary f_open handle, which is why the position and size calls below can
  // forward it unchanged.
  return f_open(stored, flags);
}

int fc_rename(const char *old_path, const char *new_path) {
  char from[TSFS_PATH_MAX + 1], to[TSFS_PATH_MAX + 1];
  if (!g_keyed)
    return -1;
  // Null paths cannot be enciphered; f_rename gets them as they are, to log the error and set
  // fd_errno.
  if (old_path == nullptr || new_path == nullptr)
    return f_rename(old_path, new_path);
  if (!change_path_to_cipher_path(old_path, from) || !change_path_to_cipher_path(new_path, to))
    return -1;
  return f_rename(from, to);
}

int fc_unlink(const char *path) {
  char stored[TSFS_PATH_MAX + 1];
  if (!g_keyed)
    return -1;
  // Left to f_unlink for the same reason: it rejects both cases with EINVAL.
  if (path == nullptr || path[0] == '\0')
    return f_unlink(path);
  if (!change_path_to_cipher_path(path, stored))
    return -1;
  return f_unlink(stored);
}

int fc_exist(const char *path) {
  char stored[TSFS_PATH_MAX + 1];
  // The answer is yes or no, so a missing key or a name that does not fit counts as absent.
  if (!g_keyed || path == nullptr || !change_path_to_cipher_path(path, stored))
    return 0;
  return f_exist(stored);
}

int fc_read(int handle, void *buffer, uint32_t length) {
  // The length and the result travel as int, so larger requests are refused.
  if (!g_keyed || length > INT_MAX)
    return -1;
  // Without the position the key stream is unknown: fail before reading.
  const int p = f_tell(handle);
  if (p < 0)
    return -1;
  const int got = f_read(handle, buffer, static_cast<int>(length));
  if (got < 1)
    return got;
  auto *b = static_cast<unsigned char *>(buffer);
  // p was taken before the read moved the position. Reading 16 bytes at position 20 starts in
  // block 1 at offset 4, and only the bytes actually read are deciphered.
  set_position(p);
  psAesEncryptCTR(&g_cipherContext, b, b, static_cast<uint32_t>(got));
  return got;
}

int fc_write(int handle, const void *buffer, uint32_t length) {
  if (!g_keyed)
    return -1;
  // Enciphering goes into a scratch buffer because the caller's data is const and must stay
  // intact.
  auto *scratch = static_cast<unsigned char *>(std::malloc(FC_WRITE_CHUNK));
  if (scratch == nullptr)
    return -1;
  // Appended data lands at the end of the file wherever the position stands, so the key stream has
  // to start at the size.
  const int start = f_is_append(handle) ? f_size(handle) : f_tell(handle);
  int ret = 0;
  // Comparing with INT_MAX - start avoids the overflow that start + length could cause. A zero
  // length passes, skips the loop and returns 0.
  if (start < 0 || length > static_cast<uint32_t>(INT_MAX - start) || (length > 0 && buffer == nullptr)) {
    ret = -1; // no position, or one the file positions cannot reach
  } else {
    const auto *in = static_cast<const unsigned char *>(buffer);
    int32_t p = start;
    uint32_t done = 0;
    while (done < length) {
      // 70000 bytes go out as 32768, 32768 and 4464.
      const uint32_t chunk = length - done < kChunk ? length - done : kChunk;
      set_position(p);
      psAesEncryptCTR(&g_cipherContext, in + done, scratch, chunk);
      const int w = f_write(handle, scratch, static_cast<int>(chunk));
      // An error gives -1 even when earlier chunks have already reached the file.
      if (w < 0) {
        TSFS_LOGE("[%s:%d/%s]write data to file failed, error=%d\n", f_error());
        ret = -1;
        break;
      }
      done += static_cast<uint32_t>(w);
      p += w;
      ret = static_cast<int>(done);
      // A short write leaves the file behind the chunk: enciphering the next
      // chunk for the position after the whole chunk would corrupt it.
      if (static_cast<uint32_t>(w) < chunk)
        break;
    }
  }
  std::memset(scratch, 0, FC_WRITE_CHUNK);
  std::free(scratch);
  return ret;
}

// These need no cipher: enciphered contents are as long as the plain ones, so sizes and positions
// agree, and cutting the end leaves the rest readable.
int fc_close(int handle) { return f_close(handle); }
int fc_size(int handle) { return f_size(handle); }
int fc_tell(int handle) { return f_tell(handle); }
int fc_lseek(int handle, int offset, int whence) { return f_lseek(handle, offset, whence); }
int fc_move(int handle, int offset) { return f_move(handle, offset); }
int fc_eof(int handle) { return f_eof(handle); }
int fc_cut(int handle) { return f_cut(handle); }
int fc_truncate(int handle, int length) { return f_truncate(handle, length); }
int fc_error(void) { return f_error(); }

int in_sst_cipher_data(const unsigned char *data, unsigned char *cipher_data, int len) {
  return transform(data, cipher_data, len);
}

int in_sst_decipher_data(const unsigned char *cipher_data, unsigned char *data, int len) {
  return transform(cipher_data, data, len);
}

} // extern "C"
