// The keymaster's records in its RPMB space, moved in 256-byte blocks.
#include "kmcore/km_rpmb_store.h"

#include <cstdlib>
#include <cstring>

#include "kmcore/km_bytes.h"
#include "kmcore/km_platform.h"

namespace {

// Keeps small records in fixed places of the RPMB space: a zero record, the key-info record with
// its counter and slot table, an index map, hash entries and named key slots. The block loops
// kmstr_read_data and kmstr_write_data need the space to be open already; their callers here open
// and close it. Changes smaller than a block are made by reading, editing and writing back. The
// slot table decides where a new named key goes, and the name handed out encodes the slot.
// g_named_key_reset makes the next named write start the table afresh.
bool g_named_key_reset = false;

// Opens the space, runs `body`, and closes it again whatever happened.
template <typename Body>
int with_space(const char *open_fail_line, Body body) {
  if (rpmb_open() != 0) {
    log_error(open_fail_line, __FILE_NAME__, __LINE__, __func__);
    return -1;
  }
  // A failed close turns any result of the body into -1, so a special code such as
  // KM_RPMB_INDEX_FULL gets through only when the close succeeds.
  int rc = body();
  if (rpmb_close() != 0) return -1;
  return rc;
}

// Matches the four bytes k, digit, e, y, with the digit one above the slot: k3ey is slot 2. No
// terminator is needed, but four bytes must be readable.
int named_slot(const char *name) {
  if (name == nullptr) return -1;
  for (int s = 0; s < static_cast<int>(KM_RPMB_NAMED_SLOTS); ++s) {
    char expect[4] = {'k', static_cast<char>('1' + s), 'e', 'y'};
    if (memcmp(name, expect, 4) == 0) return s;
  }
  return -1;
}

// Eight blocks of 256 bytes give each slot 2048 bytes; slot 3 starts 24 blocks after slot 0.
uint32_t named_block(int slot) { return KM_RPMB_BLOCK_NAMED + 8u * static_cast<uint32_t>(slot); }

// Index map read-modify-write inside one open.
template <typename Edit>
int edit_index_map(Edit edit) {
  auto *map = static_cast<uint8_t *>(malloc(KM_RPMB_INDEX_COUNT));
  if (map == nullptr) {
    KM_LOG("keymaster malloc failed\n");
    return -1;
  }
  int rc = with_space("[%s:%d/%s]keymaster read rpmb failed\n", [&] {
    int st = kmstr_read_data(KM_RPMB_BLOCK_INDEX_MAP, map, KM_RPMB_INDEX_COUNT);
    if (st != 0) {
      KM_LOG("keymaster read counter failed,%d\n", st);
      return -1;
    }
    st = edit(map);
    // An edit that returns non-zero stops here, before the write, and its code is passed on, so
    // the stored map stays as it was.
    if (st != 0) return st;
    st = kmstr_write_data(KM_RPMB_BLOCK_INDEX_MAP, map, KM_RPMB_INDEX_COUNT);
    if (st != 0) {
      KM_LOG("keymaster read counter failed,%d\n", st);
      return -1;
    }
    return 0;
  });
  free(map);
  return rc;
}

}  // namespace

// Puts the fields at fixed little-endian offsets: counter at 0, count at 8, slots at 12, spare at
// 20 and marker at 36, 40 bytes in all. Struct padding therefore never reaches the stored form.
// keymaster_key_info_unpack must use the same offsets.
extern "C" void keymaster_key_info_pack(const rpmb_key_info_t *info, uint8_t out[KM_KEY_INFO_SIZE]) {
  km_put_u64le(out, info->counter);
  km_put_u32le(out + 8, info->count);
  memcpy(out + 12, info->slots, 8);
  memcpy(out + 20, info->spare, 16);
  km_put_u32le(out + 36, info->marker);
}

// spare is carried along uninterpreted, so a read followed by a write keeps its bytes.
extern "C" void keymaster_key_info_unpack(const uint8_t in[KM_KEY_INFO_SIZE], rpmb_key_info_t *info) {
  info->counter = km_get_u64le(in);
  info->count = km_get_u32le(in + 8);
  memcpy(info->slots, in + 12, 8);
  memcpy(info->spare, in + 20, 16);
  info->marker = km_get_u32le(in + 36);
}

// Writes whole blocks, rounding the length up: 300 bytes take two blocks, the second holding 44
// bytes and 212 zeros. What the last block held beyond the data is lost, so partial changes go
// through keymaster_write_rpmb_offset. A failure midway leaves the earlier blocks written.
extern "C" int kmstr_write_data(uint32_t block, const void *data, uint32_t length) {
  if (length == 0) return 0;
  if (data == nullptr) return -1;
  const auto *src = static_cast<const uint8_t *>(data);
  uint32_t blocks = (length + KM_RPMB_BLOCK_SIZE - 1) / KM_RPMB_BLOCK_SIZE;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint8_t buf[KM_RPMB_BLOCK_SIZE] = {};
    uint32_t off = i * KM_RPMB_BLOCK_SIZE;
    uint32_t n = length - off < KM_RPMB_BLOCK_SIZE ? length - off : KM_RPMB_BLOCK_SIZE;
    memcpy(buf, src + off, n);
    if (rpmb_write_block(block + i, buf) != 0) {
      KM_LOG("KVB_LoopWrite >> failure invoke rpmb_write_block. offset block %d\n", static_cast<int>(block + i));
      return -1;
    }
  }
  return 0;
}

// Goes through a block buffer because the last block may reach past the caller's length, and
// nothing may be written beyond it. After a failure the blocks already read remain in data.
extern "C" int kmstr_read_data(uint32_t block, void *data, uint32_t length) {
  if (length == 0) return 0;
  if (data == nullptr) return -1;
  auto *dst = static_cast<uint8_t *>(data);
  uint32_t blocks = (length + KM_RPMB_BLOCK_SIZE - 1) / KM_RPMB_BLOCK_SIZE;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint8_t buf[KM_RPMB_BLOCK_SIZE] = {};
    if (rpmb_read_block(block + i, buf) != 0) {
      KM_LOG(">> failure invoke rpmb_read_block. offset block %d\n", static_cast<int>(block + i));
      return -1;
    }
    uint32_t off = i * KM_RPMB_BLOCK_SIZE;
    uint32_t n = length - off < KM_RPMB_BLOCK_SIZE ? length - off : KM_RPMB_BLOCK_SIZE;
    memcpy(dst + off, buf, n);
  }
  return 0;
}

// Returns 1 when the ready word is 1, 0 when it is not or when the read failed, and -1 for a null
// record or a failed open or close. A 0 therefore does not tell whether record holds the stored
// bytes.
extern "C" int kmstr_get_zero_data(ZeroKMSTR *record) {
  if (record == nullptr) return -1;
  if (rpmb_open() != 0) {
    KM_LOG(">> failure invoke rpmb_open.\n");
    return -1;
  }
  int result;
  if (kmstr_read_data(KM_RPMB_BLOCK_ZERO, record->bytes, KM_ZERO_SIZE) != 0) {
    KM_LOG(">> failure invoke kmstr_read_data.\n");
    result = 0;
  } else if (km_get_u32le(record->bytes + KM_ZERO_OFF_READY) == 1) {
    result = 1;
  } else {
    KM_LOG(">> key master is not ready !!!.\n");
    result = 0;
  }
  if (rpmb_close() != 0) {
    KM_LOG(">> failure invoke rpmb_close.\n");
    return -1;
  }
  return result;
}

// The close is tried after a failed write as well, so that the space is not left open. The ready
// word is stored as the caller set it.
extern "C" int kmstr_set_zero_data(const ZeroKMSTR *record) {
  if (record == nullptr) return -1;
  if (rpmb_open() != 0) {
    KM_LOG(">> failure invoke rpmb_open.\n");
    return -1;
  }
  int result = 0;
  int st = kmstr_write_data(KM_RPMB_BLOCK_ZERO, record->bytes, KM_ZERO_SIZE);
  if (st != 0) {
    KM_LOG(">> failure invoke kmstr_write_data.%d\n", st);
    result = -1;
  }
  if (rpmb_close() != 0) {
    KM_LOG(">> failure invoke rpmb_close.\n");
    return -1;
  }
  return result;
}

extern "C" int keymaster_read_rpmb_offset(uint32_t block, uint32_t offset, void *data, uint32_t length) {
  // Comparing length with the room left after offset avoids a sum that could wrap. At offset 250 a
  // length of 6 still fits and 7 is refused.
  if (data == nullptr || offset > KM_RPMB_BLOCK_SIZE || length > KM_RPMB_BLOCK_SIZE - offset) return -1;
  return with_space("[%s:%d/%s]keymaster read rpmb failed\n", [&] {
    uint8_t buf[KM_RPMB_BLOCK_SIZE];
    int st = kmstr_read_data(block, buf, KM_RPMB_BLOCK_SIZE);
    if (st != 0) {
      KM_LOG("keymaster read counter failed,%d\n", st);
      return -1;
    }
    memcpy(data, buf + offset, length);
    return 0;
  });
}

extern "C" int keymaster_write_rpmb_offset(uint32_t block, uint32_t offset, const void *data, uint32_t length) {
  if (data == nullptr || offset > KM_RPMB_BLOCK_SIZE || length > KM_RPMB_BLOCK_SIZE - offset) return -1;
  // Read, patch and write share one open. The read is what keeps the block's other bytes, since a
  // block is written whole.
  return with_space("[%s:%d/%s]keymaster read rpmb failed\n", [&] {
    uint8_t buf[KM_RPMB_BLOCK_SIZE];
    int st = kmstr_read_data(block, buf, KM_RPMB_BLOCK_SIZE);
    if (st != 0) {
      KM_LOG("keymaster read counter failed,%d\n", st);
      return -1;
    }
    memcpy(buf + offset, data, length);
    st = kmstr_write_data(block, buf, KM_RPMB_BLOCK_SIZE);
    if (st != 0) {
      KM_LOG("keymaster write counter failed,%d\n", st);
      return -1;
    }
    return 0;
  });
}

extern "C" int keymaster_read_rpmb_key_info(rpmb_key_info_t *record) {
  if (record == nullptr) return -1;
  uint8_t raw[KM_KEY_INFO_SIZE];
  int st = keymaster_read_rpmb_offset(KM_RPMB_BLOCK_KEY_INFO, 0, raw, sizeof(raw));
  if (st != 0) {
    KM_LOG("keymaster read rpmb key info failed, %d\n", st);
    return -1;
  }
  keymaster_key_info_unpack(raw, record);
  return 0;
}

extern "C" int keymaster_write_rpmb_key_info(const rpmb_key_info_t *record) {
  if (record == nullptr) return -1;
  uint8_t raw[KM_KEY_INFO_SIZE];
  keymaster_key_info_pack(record, raw);
  int st = keymaster_write_rpmb_offset(KM_RPMB_BLOCK_KEY_INFO, 0, raw, sizeof(raw));
  if (st != 0) {
    KM_LOG("keymaster write rpmb key info failed, %d\n", st);
    return -1;
  }
  return 0;
}

// Hands out the stored number and stores the next: with 5 on record the caller gets 5 and the
// record holds 6. The counter shares its record with the named-slot table, so both are rewritten
// together.
extern "C" int keymaster_get_rpmb_counter(uint64_t *value) {
  if (value == nullptr) return -1;
  rpmb_key_info_t info{};
  if (keymaster_read_rpmb_key_info(&info) != 0) return -1;
  uint64_t current = info.counter;
  info.counter = current + 1;
  if (keymaster_write_rpmb_key_info(&info) != 0) return -1;
  // Only a value whose successor is stored is handed out, so that no value
  // can be given twice.
  *value = current;
  return 0;
}

// Claims the lowest free index: a map starting 1, 1, 0 gives index 2. The mark is stored before
// *index is set, and a full map is told apart from other failures by KM_RPMB_INDEX_FULL.
extern "C" int keymaster_rpmb_get_index(uint32_t *index) {
  if (index == nullptr) return -1;
  uint32_t found = KM_RPMB_INDEX_COUNT;
  int rc = edit_index_map([&](uint8_t *map) {
    for (uint32_t i = 0; i < KM_RPMB_INDEX_COUNT; ++i) {
      if (map[i] == 0) {
        map[i] = 1;
        found = i;
        return 0;
      }
    }
    KM_LOG("rpmb is full\n");
    return KM_RPMB_INDEX_FULL;
  });
  if (rc != 0) return rc == KM_RPMB_INDEX_FULL ? KM_RPMB_INDEX_FULL : -1;
  *index = found;
  return 0;
}

// Freeing an index that is already free succeeds too. The index's hash entry is left as it is.
extern "C" int keymaster_rpmb_delete_index(uint32_t index) {
  if (index >= KM_RPMB_INDEX_COUNT) {
    KM_LOG("keymaster rpmb index %u is out of range\n", index);
    return -1;
  }
  return edit_index_map([&](uint8_t *map) {
    map[index] = 0;
    return 0;
  });
}

// Returns 1 or 0 for the state and -1 for a failure, so the result must not be used as a plain
// truth value.
extern "C" int keymaster_rpmb_index_in_use(uint32_t index) {
  if (index >= KM_RPMB_INDEX_COUNT) {
    KM_LOG("keymaster rpmb index %u is out of range\n", index);
    return -1;
  }
  // The index's byte lies in one block of the map.
  uint8_t used = 0;
  // Byte 300 of a map, for instance, is byte 44 of its second block.
  if (keymaster_read_rpmb_offset(KM_RPMB_BLOCK_INDEX_MAP + index / KM_RPMB_BLOCK_SIZE, index % KM_RPMB_BLOCK_SIZE,
                                 &used, 1) != 0)
    return -1;
  return used != 0 ? 1 : 0;
}

// The old map is not needed, so it is overwritten without a read. The hash entries stay in place;
// just the marks go.
extern "C" int keymaster_rpmb_clear_index(void) {
  if (rpmb_open() != 0) {
    KM_LOG("keymaster open rpmb failed\n");
    return -1;
  }
  uint8_t zeros[KM_RPMB_INDEX_COUNT] = {};
  int result = 0;
  int st = kmstr_write_data(KM_RPMB_BLOCK_INDEX_MAP, zeros, sizeof(zeros));
  if (st != 0) {
    KM_LOG("keymaster write data failed,%d\n", st);
    result = -1;
  }
  if (rpmb_close() != 0) return -1;
  return result;
}

// Sixteen entries share a block: index 20 is entry 4 of the second hash block. Whether the index
// is in use is not checked here.
extern "C" int keymaster_rpmb_get_hash(uint32_t index, uint8_t *entry) {
  if (index >= KM_RPMB_INDEX_COUNT || entry == nullptr) {
    KM_LOG("keymaster rpmb input params error\n");
    return -1;
  }
  return keymaster_read_rpmb_offset(KM_RPMB_BLOCK_HASH + index / 16, KM_RPMB_HASH_ENTRY_SIZE * (index % 16), entry,
                                    KM_RPMB_HASH_ENTRY_SIZE);
}

// Uses the partial-block write so that the other fifteen entries in the block survive.
extern "C" int keymaster_rpmb_put_hash(uint32_t index, const uint8_t *entry) {
  if (index >= KM_RPMB_INDEX_COUNT || entry == nullptr) {
    KM_LOG("keymaster rpmb input params error\n");
    return -1;
  }
  return keymaster_write_rpmb_offset(KM_RPMB_BLOCK_HASH + index / 16, KM_RPMB_HASH_ENTRY_SIZE * (index % 16), entry,
                                     KM_RPMB_HASH_ENTRY_SIZE);
}

// Empties the slot table and stamps the current marker, but writes the counter back as read, so
// that clearing the keys cannot make it repeat a value. The key blocks themselves are not written.
extern "C" int keymaster_delete_rpmb_all_key(void) {
  rpmb_key_info_t info{};
  int st = keymaster_read_rpmb_key_info(&info);
  if (st != 0) {
    KM_LOG("keymaster read key info failed, %d\n", st);
    return -1;
  }
  info.count = 0;
  memset(info.slots, 0, sizeof(info.slots));
  info.marker = KM_RPMB_NAMED_FORMAT_MARKER;
  st = keymaster_write_rpmb_key_info(&info);
  if (st != 0) {
    KM_LOG("keymaster write key info failed, %d\n", st);
    return -1;
  }
  return 0;
}

// Picks the slot itself and returns its name in name, four bytes without a terminator. The table
// is stored first and the data last; name is filled before that last write, so go by the return
// value and not by name.
extern "C" int keymaster_write_rpmb_key(const void *data, uint32_t length, char name[4]) {
  if (length > KM_RPMB_NAMED_SIZE) {
    KM_LOG("keymaster the max key file space is 2048 bytes\n");
    return -1;
  }
  if (data == nullptr || name == nullptr) return -1;
  rpmb_key_info_t info{};
  int st = keymaster_read_rpmb_key_info(&info);
  if (st != 0) {
    KM_LOG("keymaster read key info failed, %d\n", st);
    return -1;
  }
  if (info.marker != KM_RPMB_NAMED_FORMAT_MARKER) {
    KM_LOG("keymaster memset 0 to rpmb\n");
    // The record is read again because the clearing works on its own copy; going on with the old
    // info would write the stale slots back.
    if (keymaster_delete_rpmb_all_key() != 0 || keymaster_read_rpmb_key_info(&info) != 0) return -1;
  }
  int slot = -1;
  // The reset request is spent here, even if the clearing fails. This path takes slot 0; the other
  // one searches from slot 1.
  if (g_named_key_reset) {
    g_named_key_reset = false;
    if (keymaster_delete_rpmb_all_key() != 0 || keymaster_read_rpmb_key_info(&info) != 0) return -1;
    slot = 0;
  } else {
    // With slot 0 taken too, the count reaches 8 and stops here. Without it, seven keys fill slots
    // 1-7 at a count of 7, and the search below is what finds no room.
    if (info.count > 7) {
      KM_LOG("keymaster rpmb is full, key num=%d\n", static_cast<int>(info.count));
      return -1;
    }
    for (int s = 1; s < static_cast<int>(KM_RPMB_NAMED_SLOTS); ++s) {
      if (info.slots[s] == 0) {
        slot = s;
        break;
      }
    }
    // Slots 1-7 all marked though the count says otherwise: never write into
    // a slot the table does not record.
    if (slot < 0) {
      KM_LOG("keymaster rpmb is full, key num=%d\n", static_cast<int>(info.count));
      return -1;
    }
  }
  info.slots[slot] = 1;
  info.count += 1;
  st = keymaster_write_rpmb_key_info(&info);
  if (st != 0) {
    KM_LOG("keymaster write key info failed, %d\n", st);
    return -1;
  }
  name[0] = 'k';
  name[1] = static_cast<char>('1' + slot);
  name[2] = 'e';
  name[3] = 'y';
  return with_space("[%s:%d/%s]keymaster read rpmb failed\n", [&] {
    int w = kmstr_write_data(named_block(slot), data, length);
    if (w != 0) {
      KM_LOG("keymaster write key failed,%d\n", w);
      return -1;
    }
    return 0;
  });
}

// data must have room for KM_RPMB_NAMED_SIZE bytes: the whole slot is read, whatever length was
// written. The slot table is not consulted.
extern "C" int keymaster_read_rpmb_key(void *data, const char *name) {
  int slot = named_slot(name);
  if (slot < 0) {
    KM_LOG("keymaster read rpbm key failed,key name=%.4s\n", name ? name : "");
    return -1;
  }
  if (data == nullptr) return -1;
  return with_space("[%s:%d/%s]keymaster read rpmb failed\n", [&] {
    int st = kmstr_read_data(named_block(slot), data, KM_RPMB_NAMED_SIZE);
    if (st != 0) {
      KM_LOG("keymaster read counter failed,%d\n", st);
      return -1;
    }
    return 0;
  });
}

extern "C" int keymaster_delete_rpmb_key(const char *name) {
  rpmb_key_info_t info{};
  int st = keymaster_read_rpmb_key_info(&info);
  if (st != 0) {
    KM_LOG("keymaster read key info failed, %d\n", st);
    return -1;
  }
  int slot = named_slot(name);
  if (slot < 0) {
    KM_LOG("keymaster read rpbm key failed\n");
    return -1;
  }
  // The count goes down only for a marked slot, so deleting the same name twice does not lower it
  // twice.
  if (info.slots[slot] != 0 && info.count > 0) info.count -= 1;
  info.slots[slot] = 0;
  st = keymaster_write_rpmb_key_info(&info);
  if (st != 0) {
    KM_LOG("keymaster write key info failed, %d\n", st);
    return -1;
  }
  return 0;
}

extern "C" void keymaster_set_named_key_reset(void) { g_named_key_reset = true; }
extern "C" int keymaster_get_named_key_reset(void) { return g_named_key_reset ? 1 : 0; }

// Reverses in place from both ends. With 5 bytes it swaps 0 with 4 and 1 with 3 and leaves the
// middle; lengths 0 and 1 change nothing.
extern "C" void swap_bytes(uint8_t *data, uint32_t length) {
  if (data == nullptr) return;
  for (uint32_t i = 0, j = length; i + 1 < j; ++i, --j) {
    uint8_t t = data[i];
    data[i] = data[j - 1];
    data[j - 1] = t;
  }
}
