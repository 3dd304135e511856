// The failure-record file: its 532-byte image, the keyed digest over it and
// the slot search, read, write and delete operations.
#include "gatekeeper/failure_record.h"

#include <cstring>

#include <openssl/crypto.h>

#include "crypto_primitives/ps_digest.h"
#include "gatekeeper/gk_bytes.h"
#include "gatekeeper/gk_platform.h"

namespace gatekeeper {

namespace {

constexpr uint32_t kDigestedSize = GK_RECORD_IMAGE_SIZE - GK_RECORD_DIGEST_SIZE;

uint8_t *slot_at(uint8_t *image, uint32_t i) { return image + GK_RECORD_SLOTS_OFFSET + GK_RECORD_SLOT_SIZE * i; }
uint8_t *entry_at(uint8_t *image, uint32_t i) {
  return image + GK_RECORD_ENTRIES_OFFSET + GK_RECORD_ENTRY_SIZE * i;
}

void put_entry(uint8_t *p, const failure_entry &e) {
  put_u64le(p, e.secure_user_id);
  put_u64le(p + 8, e.last_checked_timestamp);
  put_u32le(p + 16, e.failure_counter);
}

failure_entry get_entry(const uint8_t *p) { return {get_u64le(p), get_u64le(p + 8), get_u32le(p + 16)}; }

// The digest of bytes 32-531 under the record key: 0 or -1.
int compute_digest(const uint8_t *image, uint8_t out[GK_RECORD_DIGEST_SIZE]) {
  uint8_t key[32];
  if (gk_record_digest_key(key) != 0) return -1;
  int32_t n = psHmacSha2(key, sizeof(key), image + GK_RECORD_DIGEST_SIZE, kDigestedSize, out, GK_RECORD_DIGEST_SIZE);
  OPENSSL_cleanse(key, sizeof(key));
  return n == static_cast<int32_t>(GK_RECORD_DIGEST_SIZE) ? 0 : -1;
}

// Reads up to `length` bytes, however many calls the file layer needs: the
// count read (short at the file's end), or -1 when the file layer failed.
int64_t read_all(int fd, uint8_t *buffer, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    int n = fc_read(fd, buffer + done, length - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n) > length - done ? length - done : static_cast<uint32_t>(n);
  }
  return done;
}

// 0 when the digest matches, 1 when it does not, -1 when it cannot be made.
int digest_state(const uint8_t *image) {
  uint8_t digest[GK_RECORD_DIGEST_SIZE];
  if (compute_digest(image, digest) != 0) return -1;
  return CRYPTO_memcmp(digest, image, sizeof(digest)) == 0 ? 0 : 1;
}

// A damaged record (short, or its digest wrong) can neither be trusted nor
// thrown away: an empty one would reset every counter, a refused one would
// lock every user out. Rebuilt, every user starts at the throttle
// threshold with the wait still to run (a stored time ahead of the clock
// restarts it), and verifies normally after that one wait. The uids whose
// slots survive keep their slots; every other slot is marked so that a uid
// taking it starts at the threshold too.
int rebuild(uint8_t *image, uint32_t intact, const char *why) {
  uint8_t fresh[GK_RECORD_IMAGE_SIZE] = {};
  for (uint32_t i = 0; i < GK_RECORD_SLOT_COUNT; ++i) {
    uint8_t *from = slot_at(image, i), *to = slot_at(fresh, i);
    const bool whole = GK_RECORD_SLOTS_OFFSET + GK_RECORD_SLOT_SIZE * (i + 1) <= intact;
    bool keep = whole && from[0] == GK_RECORD_SLOT_USED;
    for (uint32_t j = 0; keep && j < i; ++j)
      keep = !(slot_at(fresh, j)[0] == GK_RECORD_SLOT_USED && get_u32le(slot_at(fresh, j) + 1) == get_u32le(from + 1));
    if (keep) {
      memcpy(to, from, GK_RECORD_SLOT_SIZE);
      put_entry(entry_at(fresh, i), GK_RECORD_THRESHOLD_ENTRY);
    } else {
      to[0] = GK_RECORD_SLOT_REBUILT;
    }
  }
  memcpy(image, fresh, sizeof(fresh));
  OPENSSL_cleanse(fresh, sizeof(fresh));
  GK_LOG("failure record damaged (%s): rebuilt, every user starts at the throttle threshold\n", why);
  if (WriteMessageToData(image, GK_RECORD_IMAGE_SIZE) != static_cast<int>(GK_RECORD_IMAGE_SIZE)) return -1;
  return static_cast<int>(GK_RECORD_IMAGE_SIZE);
}

uint32_t write_all(int fd, const uint8_t *data, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    int n = fc_write(fd, data + done, length - done);
    if (n <= 0) break;
    done += static_cast<uint32_t>(n) > length - done ? length - done : static_cast<uint32_t>(n);
  }
  return done;
}

}  // namespace

int gk_sec_file_open_flags(int type) {
  switch (type) {
    case 2: return 3;
    case 5: return 130;
    case 6: return 66;
    case 7: return 514;
    default: return 2;
  }
}

int gk_sec_file_open(const char *name, int type) { return fc_open(name, gk_sec_file_open_flags(type)); }

int DoHash(uint8_t *image) {
  if (image == nullptr) {
    GK_LOG("data is NULL\n");
    return -1;
  }
  return compute_digest(image, image);
}

int CheckHash(const uint8_t *image) {
  if (image == nullptr) {
    GK_LOG("data is NULL\n");
    return -1;
  }
  uint8_t digest[GK_RECORD_DIGEST_SIZE];
  if (compute_digest(image, digest) != 0 || CRYPTO_memcmp(digest, image, sizeof(digest)) != 0) {
    GK_LOG("hash not match, maybe failure_record file has been changed\n");
    return -1;
  }
  return 0;
}

int WriteMessageToData(uint8_t *image, uint32_t length) {
  if (DoHash(image) != 0) {
    GK_LOG("DoHash failed\n");
    return -1;
  }
  int fd = gk_sec_file_open(GK_FAILURE_RECORD_FILE, GK_OPEN_CREATE);
  if (fd < 0) {
    GK_LOG("gk_sec_file_open error:%d\n", fd);
    return -1;
  }
  // A partly written image would fail every later digest check, so only
  // the whole image counts as written.
  uint32_t written = write_all(fd, image, length);
  fc_close(fd);
  if (written != length) {
    GK_LOG("gk_sec_file_write failed\n");
    return -1;
  }
  return static_cast<int>(written);
}

int ReadMessageFromData(uint8_t *image) {
  if (image == nullptr) {
    GK_LOG("data is NULL\n");
    return -1;
  }
  if (fc_exist(GK_FAILURE_RECORD_FILE) != 1) {
    memset(image, 0, GK_RECORD_IMAGE_SIZE);
    if (WriteMessageToData(image, GK_RECORD_IMAGE_SIZE) != static_cast<int>(GK_RECORD_IMAGE_SIZE)) return -1;
    return static_cast<int>(GK_RECORD_IMAGE_SIZE);
  }
  int fd = gk_sec_file_open(GK_FAILURE_RECORD_FILE, GK_OPEN_CREATE);
  if (fd < 0) {
    GK_LOG("gk_sec_file_open error:%d\n", fd);
    return -1;
  }
  memset(image, 0, GK_RECORD_IMAGE_SIZE);
  const int64_t got = read_all(fd, image, GK_RECORD_IMAGE_SIZE);
  fc_close(fd);
  if (got < 0) {
    GK_LOG("gk_sec_file_read failed\n");
    return -1;  // storage out of reach: nothing is known, nothing is changed
  }
  if (got != GK_RECORD_IMAGE_SIZE) {
    GK_LOG("total_len is not correct, total_len = %lu, current_len = %lu\n",
           static_cast<unsigned long>(GK_RECORD_IMAGE_SIZE), static_cast<unsigned long>(got));
    return rebuild(image, static_cast<uint32_t>(got), "short");
  }
  const int state = digest_state(image);
  if (state < 0) {
    GK_LOG("CheckHash failed\n");
    return -1;  // no key: the record cannot be judged
  }
  if (state > 0) {
    GK_LOG("hash not match, maybe failure_record file has been changed\n");
    GK_LOG("CheckHash failed\n");
    return rebuild(image, GK_RECORD_IMAGE_SIZE, "digest");
  }
  return static_cast<int>(GK_RECORD_IMAGE_SIZE);
}

int SearchUid(uint32_t uid, uint8_t *image, uint32_t *slot) {
  if (slot == nullptr) {
    GK_LOG("Record_position_number is NULL\n");
    return 0;
  }
  bool have_free = false;
  uint32_t first_free = 0;
  for (uint32_t i = 0; i < GK_RECORD_SLOT_COUNT; ++i) {
    const uint8_t *s = slot_at(image, i);
    if (s[0] == GK_RECORD_SLOT_USED) {
      if (get_u32le(s + 1) == uid) {
        *slot = i;
        return 1;
      }
    } else if (!have_free) {
      have_free = true;
      first_free = i;
    }
  }
  if (!have_free) {
    GK_LOG("User number > %lu ??\n", static_cast<unsigned long>(GK_RECORD_SLOT_COUNT));
    return 0;
  }
  uint8_t *s = slot_at(image, first_free);
  // A slot's new user starts with no failures: the failures of a deleted
  // user do not pass to the next one. After a rebuild, though, a uid seen
  // first may have been one whose slot was lost: it starts at the threshold.
  const bool rebuilt = s[0] == GK_RECORD_SLOT_REBUILT;
  s[0] = GK_RECORD_SLOT_USED;
  put_u32le(s + 1, uid);
  put_entry(entry_at(image, first_free), rebuilt ? GK_RECORD_THRESHOLD_ENTRY : failure_entry{0, 0, 0});
  if (WriteMessageToData(image, GK_RECORD_IMAGE_SIZE) < 0) {
    GK_LOG("WriteMessageToData failed\n");
    return 0;
  }
  *slot = first_free;
  return 1;
}

namespace {

// The record lines of the entry operations, under the operation's name.
#define GK_LOG_AS(func, fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, func __VA_OPT__(, ) __VA_ARGS__)

// For the entry operations: the record image and uid's slot in it (a uid
// seen first takes a free one). False, logged under func, when there is no
// entry buffer or the image or slot cannot be had.
bool load_user_slot(uint32_t uid, const failure_entry *entry, uint8_t *image, uint32_t *slot, const char *func) {
  if (entry == nullptr) {
    GK_LOG_AS(func, "Record buff is NULL\n");
    return false;
  }
  if (ReadMessageFromData(image) < 0) {
    GK_LOG_AS(func, "ReadMessageFromData failed\n");
    return false;
  }
  if (SearchUid(uid, image, slot) != 1) {
    GK_LOG_AS(func, "SearchUid fail\n");
    return false;
  }
  return true;
}

}  // namespace

int FailureRecordRead(uint32_t uid, failure_entry *entry) {
  uint8_t image[GK_RECORD_IMAGE_SIZE];
  uint32_t slot = 0;
  if (!load_user_slot(uid, entry, image, &slot, __func__)) return 0;
  *entry = get_entry(entry_at(image, slot));
  return 1;
}

int FailureRecordWrite(uint32_t uid, const failure_entry *entry) {
  uint8_t image[GK_RECORD_IMAGE_SIZE];
  uint32_t slot = 0;
  if (!load_user_slot(uid, entry, image, &slot, __func__)) return 0;
  put_entry(entry_at(image, slot), *entry);
  if (WriteMessageToData(image, GK_RECORD_IMAGE_SIZE) < 0) {
    GK_LOG("WriteMessageToData failed\n");
    return 0;
  }
  return 1;
}

int DeleteUser(uint32_t uid) {
  uint8_t image[GK_RECORD_IMAGE_SIZE];
  if (ReadMessageFromData(image) < 0) {
    GK_LOG("ReadMessageFromData failed\n");
    return 0;
  }
  for (uint32_t i = 0; i < GK_RECORD_SLOT_COUNT; ++i) {
    uint8_t *s = slot_at(image, i);
    if (s[0] == GK_RECORD_SLOT_USED && get_u32le(s + 1) == uid) {
      s[0] = 0;
      if (WriteMessageToData(image, GK_RECORD_IMAGE_SIZE) < 0) {
        GK_LOG("WriteMessageToData failed\n");
        return 0;
      }
      return 1;
    }
  }
  GK_LOG("Cannot find uid %lu, so cannot delete it, perhaps this uid didn't enroll\n", static_cast<unsigned long>(uid));
  return 0;
}

}  // namespace gatekeeper
