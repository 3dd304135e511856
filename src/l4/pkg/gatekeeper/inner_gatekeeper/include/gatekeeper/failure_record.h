// The failure-record file "gk_failure_record": a 532-byte image of 20 uid
// slots and their failure entries, guarded by a keyed digest, and the
// operations the gatekeeper's throttling runs on it.
#pragma once

#include <cstdint>

namespace gatekeeper {

// One slot's entry in memory (the file holds it as 20 little-endian bytes).
struct failure_entry {
  uint64_t secure_user_id;
  uint64_t last_checked_timestamp;  // ms on the secure clock
  uint32_t failure_counter;
};

constexpr const char *GK_FAILURE_RECORD_FILE = "gk_failure_record";
constexpr uint32_t GK_RECORD_IMAGE_SIZE = 532;
constexpr uint32_t GK_RECORD_DIGEST_SIZE = 32;
constexpr uint32_t GK_RECORD_SLOT_COUNT = 20;
constexpr uint32_t GK_RECORD_SLOT_SIZE = 5;
constexpr uint32_t GK_RECORD_SLOTS_OFFSET = 32;
constexpr uint32_t GK_RECORD_ENTRY_SIZE = 20;
constexpr uint32_t GK_RECORD_ENTRIES_OFFSET = 132;
constexpr uint8_t GK_RECORD_SLOT_USED = 0x43;  // 'C'
// A free slot of a record rebuilt after damage: its next user starts at the
// throttle threshold.
constexpr uint8_t GK_RECORD_SLOT_REBUILT = 0x52;  // 'R'
// The entry of every user of a rebuilt record: five failures (the throttle
// threshold) and a time ahead of any clock, so the next attempt waits once.
constexpr uint32_t GK_RECORD_THRESHOLD_FAILURES = 5;
constexpr failure_entry GK_RECORD_THRESHOLD_ENTRY{0, UINT64_MAX, GK_RECORD_THRESHOLD_FAILURES};
constexpr int GK_OPEN_CREATE = 6;              // open type: read-write, create when missing

// Open-type table of the trusted file system's callers: the POSIX flags.
int gk_sec_file_open_flags(int type);
int gk_sec_file_open(const char *name, int type);

int ReadMessageFromData(uint8_t *image);
int WriteMessageToData(uint8_t *image, uint32_t length);
int DoHash(uint8_t *image);
int CheckHash(const uint8_t *image);
int SearchUid(uint32_t uid, uint8_t *image, uint32_t *slot);
int FailureRecordRead(uint32_t uid, failure_entry *entry);
int FailureRecordWrite(uint32_t uid, const failure_entry *entry);
int DeleteUser(uint32_t uid);

// The 32-byte key of the record digest, derived from the hardware unique
// key for this purpose only: 0, or -1 when the key cannot be had.
int gk_record_digest_key(uint8_t key[32]);
// Forgets the cached key (tests that change the hardware unique key).
void gk_record_forget_key();

}  // namespace gatekeeper
