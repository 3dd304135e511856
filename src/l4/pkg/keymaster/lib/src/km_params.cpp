// Parameter sets and their wire form.
#include "kmcore/km_params.h"

#include <cstdlib>
#include <cstring>

#include "kmcore/km_bytes.h"
#include "kmcore/km_message.h"

namespace {

// Converts parameter sets between heap arrays and wire entries, each an 8-byte head of tag and
// value length followed by the value. The type derived from the tag decides how a value is held:
// fixed values sit in the entry, byte strings in a buffer of their own that the set owns. Reading,
// appending and copying allocate those buffers and keymaster_free_param_set releases them, so a
// plain struct assignment does not make an independent set. Lookups return pointers into the
// array, which stay valid only until the set grows or is freed.
constexpr uint32_t kEntryHeader = 8;

// Covers exactly the 4-byte types (1 to 4 and 7) and the 8-byte types (5, 6 and 10) tested below.
// A type added to either of those has to be added here for reading to store its value.
bool is_fixed_type(uint32_t type) {
  return (type >= 1 && type <= 7) || type == 10;
}
bool is_bytes_type(uint32_t type) { return type == 8 || type == 9; }
bool is_u32_type(uint32_t type) { return (type >= 1 && type <= 4) || type == 7; }
bool is_u64_type(uint32_t type) { return type == 5 || type == 6 || type == 10; }

// A 4-byte value takes 8 + 4 = 12 bytes, an 8-byte value 16 and a 5-byte string 13.
// keymaster_param_set_write advances by this figure, so the two must agree on the layout.
uint32_t entry_wire_size(const keymaster_key_param_t &p) {
  uint32_t type = keymaster_tag_get_type(p.tag);
  if (is_u32_type(type)) return kEntryHeader + 4;
  if (is_u64_type(type)) return kEntryHeader + 8;
  if (is_bytes_type(type)) return kEntryHeader + p.blob.data_length;
  return 4;
}

// The tag tells whether the blob pointer is meaningful, so it must still be intact when the entry
// is freed.
void free_entry(keymaster_key_param_t &p) {
  if (is_bytes_type(keymaster_tag_get_type(p.tag))) {
    free(p.blob.data);
    p.blob.data = nullptr;
    p.blob.data_length = 0;
  }
}

int copy_entry(const keymaster_key_param_t &from, keymaster_key_param_t &to) {
  // This also copies the source's blob pointer, which is replaced below so that the two entries do
  // not end up freeing the same buffer.
  to = from;
  if (!is_bytes_type(keymaster_tag_get_type(from.tag))) return 0;
  uint32_t n = from.blob.data_length;
  to.blob.data = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (to.blob.data == nullptr) {
    to.blob.data_length = 0;
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  if (n) memcpy(to.blob.data, from.blob.data, n);
  return 0;
}

}  // namespace

extern "C" int keymaster_param_set_read(const uint8_t *wire, uint32_t avail, uint32_t count,
                                        keymaster_key_param_set_t *out, uint32_t *consumed) {
  if (out == nullptr) return KM_ERROR_INVALID_ARGUMENT;
  out->params = nullptr;
  out->length = 0;
  if (consumed) *consumed = 0;
  if (count == 0) return 0;
  // Every entry takes at least its 8-byte head, so a count the bytes cannot
  // hold is refused before anything is allocated.
  if (wire == nullptr || count > avail / kEntryHeader) return KM_ERROR_INVALID_ARGUMENT;

  auto *params = static_cast<keymaster_key_param_t *>(calloc(count, sizeof(keymaster_key_param_t)));
  if (params == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  // The length starts at 0 and grows only after an entry is complete, so on an error the free call
  // releases exactly the finished entries.
  keymaster_key_param_set_t set{params, 0};

  uint32_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // pos does not pass avail, so the remainder is compared instead of pos + len, which could
    // overflow for a large len from the wire.
    if (avail - pos < kEntryHeader) {
      keymaster_free_param_set(&set);
      return KM_ERROR_INVALID_ARGUMENT;
    }
    uint32_t tag = km_get_u32le(wire + pos);
    uint32_t len = km_get_u32le(wire + pos + 4);
    pos += kEntryHeader;
    if (len > avail - pos) {
      keymaster_free_param_set(&set);
      return KM_ERROR_INVALID_ARGUMENT;
    }
    keymaster_key_param_t &p = params[i];
    p.tag = tag;
    uint32_t type = keymaster_tag_get_type(tag);
    if (is_fixed_type(type)) {
      if (len > sizeof(p.raw)) {
        keymaster_free_param_set(&set);
        return KM_ERROR_INVALID_ARGUMENT;
      }
      // A value shorter than the field leaves the rest at the zero from calloc: a single byte 01
      // reads back as integer 1 on a little-endian machine.
      memcpy(p.raw, wire + pos, len);
    } else if (is_bytes_type(type)) {
      p.blob.data = static_cast<uint8_t *>(malloc(len ? len : 1));
      if (p.blob.data == nullptr) {
        p.tag = 0;
        keymaster_free_param_set(&set);
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
      }
      if (len) memcpy(p.blob.data, wire + pos, len);
      p.blob.data_length = len;
    }
    // An entry whose type is neither fixed nor bytes keeps its tag and counts towards the length,
    // while its value is skipped.
    pos += len;
    set.length = i + 1;
  }
  *out = set;
  if (consumed) *consumed = pos;
  return 0;
}

extern "C" int keymaster_param_set_read_request(const void *message, uint32_t count, uint32_t length,
                                                keymaster_key_param_set_t *out, uint32_t *input_at) {
  const uint8_t *base = static_cast<const uint8_t *>(message);
  uint32_t consumed = 0;
  const int rc = keymaster_param_set_read(base + KM_TCI_HEADER_SIZE, KM_TCI_BUFFER_SIZE - KM_TCI_HEADER_SIZE, count,
                                          out, &consumed);
  if (rc != 0) return rc;
  const uint32_t at = KM_TCI_HEADER_SIZE + consumed;
  // The input must fit between the end of the list and the end of the buffer. On this failure *out
  // already holds the parsed entries, and the caller still has to free them.
  if (!km_msg_range_ok(at, length)) return KM_ERROR_INVALID_INPUT_LENGTH;
  if (input_at) *input_at = at;
  return 0;
}

extern "C" uint32_t keymaster_param_set_wire_size(const keymaster_key_param_set_t *set) {
  if (set == nullptr || set->params == nullptr) return 0;
  // Summed in 64 bits and capped, so an oversized set reports UINT32_MAX instead of a small
  // wrapped size that would seem to fit.
  uint64_t total = 0;
  for (uint32_t i = 0; i < set->length; ++i) total += entry_wire_size(set->params[i]);
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

extern "C" int keymaster_param_set_write(const keymaster_key_param_set_t *set, uint8_t *out, uint32_t capacity,
                                         uint32_t *written) {
  if (written) *written = 0;
  // An empty set succeeds with 0 bytes written, even when out is null.
  if (set == nullptr || set->length == 0 || set->params == nullptr) return 0;
  if (out == nullptr) return KM_ERROR_INVALID_INPUT_LENGTH;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < set->length; ++i) {
    const keymaster_key_param_t &p = set->params[i];
    uint32_t need = entry_wire_size(p);
    // Checked before each entry is written, which keeps pos within capacity and the subtraction
    // from wrapping. On failure the earlier entries are already in out, but *written stays 0.
    if (need > capacity - pos) return KM_ERROR_INVALID_INPUT_LENGTH;
    uint32_t type = keymaster_tag_get_type(p.tag);
    km_put_u32le(out + pos, p.tag);
    if (is_u32_type(type)) {
      km_put_u32le(out + pos + 4, 4);
      km_put_u32le(out + pos + 8, p.integer);
    } else if (is_u64_type(type)) {
      km_put_u32le(out + pos + 4, 8);
      km_put_u64le(out + pos + 8, p.long_integer);
    } else if (is_bytes_type(type)) {
      km_put_u32le(out + pos + 4, p.blob.data_length);
      if (p.blob.data_length) memcpy(out + pos + 8, p.blob.data, p.blob.data_length);
    }
    pos += need;
  }
  if (written) *written = pos;
  return 0;
}

extern "C" void keymaster_free_param_set(keymaster_key_param_set_t *set) {
  if (set == nullptr) return;
  if (set->params != nullptr) {
    for (uint32_t i = 0; i < set->length; ++i) free_entry(set->params[i]);
    free(set->params);
  }
  // Clearing both fields makes a second call harmless and lets the set be filled again. The set
  // structure itself belongs to the caller.
  set->params = nullptr;
  set->length = 0;
}

extern "C" int keymaster_param_set_copy(const keymaster_key_param_set_t *from, keymaster_key_param_set_t *to) {
  if (to == nullptr) return KM_ERROR_INVALID_ARGUMENT;
  // Earlier contents of the target are dropped without being freed, so it must not own entries
  // when this is called.
  to->params = nullptr;
  to->length = 0;
  if (from == nullptr || from->length == 0) return 0;
  for (uint32_t i = 0; i < from->length; ++i) {
    int rc = keymaster_param_set_append(to, &from->params[i]);
    if (rc != 0) {
      // No partial copy is left behind: the target is empty again after a failure.
      keymaster_free_param_set(to);
      return rc;
    }
  }
  return 0;
}

extern "C" int keymaster_param_set_append(keymaster_key_param_set_t *set, const keymaster_key_param_t *param) {
  if (set == nullptr || param == nullptr) return KM_ERROR_INVALID_ARGUMENT;
  // If realloc fails, the old array still belongs to the set and stays valid. When it succeeds the
  // array may have moved, so param must not point into this same set.
  auto *grown = static_cast<keymaster_key_param_t *>(
      realloc(set->params, (static_cast<size_t>(set->length) + 1) * sizeof(keymaster_key_param_t)));
  if (grown == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  set->params = grown;
  // Copied into the slot just past the counted entries; the length grows only on success, so a
  // failed copy is not seen by later calls.
  int rc = copy_entry(*param, set->params[set->length]);
  if (rc != 0) return rc;
  set->length += 1;
  return 0;
}

extern "C" const keymaster_key_param_t *keymaster_param_find_last(const keymaster_key_param_set_t *set,
                                                                  uint32_t tag) {
  if (set == nullptr || set->params == nullptr) return nullptr;
  const keymaster_key_param_t *found = nullptr;
  // Runs to the end so that the last duplicate wins: for one tag with values 1 and then 2 this
  // finds 2, while keymaster_param_find_first finds 1.
  for (uint32_t i = 0; i < set->length; ++i)
    if (set->params[i].tag == tag) found = &set->params[i];
  return found;
}

extern "C" const keymaster_key_param_t *keymaster_param_find_first(const keymaster_key_param_set_t *set,
                                                                   uint32_t tag) {
  if (set == nullptr || set->params == nullptr) return nullptr;
  for (uint32_t i = 0; i < set->length; ++i)
    if (set->params[i].tag == tag) return &set->params[i];
  return nullptr;
}

extern "C" uint32_t keymaster_param_count(const keymaster_key_param_set_t *set, uint32_t tag) {
  if (set == nullptr || set->params == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < set->length; ++i)
    if (set->params[i].tag == tag) ++n;
  return n;
}

// Prints nothing and hands the same pointer back, null included.
extern "C" keymaster_key_param_set_t *print_tag(keymaster_key_param_set_t *set) { return set; }
