// Characteristics of new keys and the reply that returns a new blob.
#include "kmcore/km_keyset.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"
#include "kmcore/km_platform.h"

namespace {

// Sorts a new key's parameters into an enforced set and a date set, returns them with the sealed
// blob, and reads such lists back from existing blobs. Both public split functions go through
// split, which allocates the sets with fixed capacities; keymaster_key_sets_add can append
// afterwards, and keymaster_release_key_sets ends their life. Entries are appended through push,
// which refuses a full set instead of growing it, so callers must check its result unless they
// know there is room.
bool push(keymaster_key_param_set_t &set, uint32_t cap, const keymaster_key_param_t &p) {
  if (set.length >= cap) return false;
  set.params[set.length++] = p;
  return true;
}

// Picks the set a parameter goes to: these three tags go to the date set, anything else that is
// kept goes to the enforced set.
bool is_date(uint32_t tag) {
  return tag == KM_TAG_ACTIVE_DATETIME || tag == KM_TAG_ORIGINATION_EXPIRE_DATETIME ||
         tag == KM_TAG_USAGE_EXPIRE_DATETIME;
}

}  // namespace

namespace {

// Returns 0 with both sets filled, or an error with them released and zeroed. Earlier contents of
// *sets are overwritten without being freed, so it must come in empty or released.
int split(const keymaster_key_param_set_t *request, uint32_t origin, uint32_t enforced_cap, uint32_t dates_cap,
          bool keep_rollback, km_key_sets *sets) {
  *sets = {};
  sets->enforced.params = static_cast<keymaster_key_param_t *>(calloc(enforced_cap, sizeof(keymaster_key_param_t)));
  sets->dates.params = static_cast<keymaster_key_param_t *>(calloc(dates_cap, sizeof(keymaster_key_param_t)));
  sets->enforced_cap = enforced_cap;
  sets->dates_cap = dates_cap;
  if (sets->enforced.params == nullptr || sets->dates.params == nullptr) {
    keymaster_release_key_sets(sets);
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  // The origin entry always has room at the end of the enforced set; the
  // caller's own origin entry is not taken over.
  for (uint32_t i = 0; request != nullptr && i < request->length; ++i) {
    const keymaster_key_param_t &p = request->params[i];
    // The application id and data go into neither set, so they are not sent back with the
    // characteristics; later commands check them against the request list in the blob. A rollback
    // entry survives only if the caller of split asks for it.
    if (p.tag == KM_TAG_APPLICATION_ID || p.tag == KM_TAG_APPLICATION_DATA || p.tag == KM_TAG_ORIGIN ||
        (p.tag == KM_TAG_ROLLBACK_RESISTANT && !keep_rollback))
      continue;
    // Request entries may use all enforced slots but one: with a capacity of 8, seven fit and the
    // eighth is kept for the origin. That is why the last push below needs no check.
    bool ok = is_date(p.tag) ? push(sets->dates, dates_cap, p) : push(sets->enforced, enforced_cap - 1, p);
    if (!ok) {
      KM_LOG("keymaster too many key parameters\n");
      keymaster_release_key_sets(sets);
      return KM_ERROR_INVALID_ARGUMENT;
    }
  }
  keymaster_key_param_t o{};
  o.tag = KM_TAG_ORIGIN;
  o.integer = origin;
  push(sets->enforced, enforced_cap, o);
  return 0;
}

}  // namespace

extern "C" int keymaster_split_key_sets(const keymaster_key_param_set_t *request, uint32_t origin,
                                        km_key_sets *sets) {
  return split(request, origin, KM_ENFORCED_MAX, KM_DATES_MAX, false, sets);
}

// Unlike keymaster_split_key_sets, this keeps the request's rollback entry, gives both sets the
// same capacity and fixes the origin to imported.
extern "C" int keymaster_split_import_sets(const keymaster_key_param_set_t *request, km_key_sets *sets) {
  return split(request, KM_ORIGIN_IMPORTED, KM_IMPORT_SET_MAX, KM_IMPORT_SET_MAX, true, sets);
}

extern "C" int keymaster_key_sets_add(km_key_sets *sets, uint32_t tag, uint64_t value) {
  keymaster_key_param_t p{};
  p.tag = tag;
  const uint32_t type = tag & KM_TAG_TYPE_MASK;
  // The type bits in the tag choose the field that readers will look at: an RSA exponent goes into
  // the 64-bit one, while a key size such as 2048 goes into the 32-bit one.
  if (type == KM_ULONG || type == KM_DATE || type == KM_ULONG_REP)
    p.long_integer = value;
  else
    p.integer = static_cast<uint32_t>(value);
  return push(sets->enforced, sets->enforced_cap, p) ? 0 : KM_ERROR_INVALID_ARGUMENT;
}

// Also works on zeroed or already released sets, as free accepts null. Only the arrays are freed:
// entries were copied by plain assignment, so data they may point to still belongs to the request,
// which has to outlive the sets.
extern "C" void keymaster_release_key_sets(km_key_sets *sets) {
  free(sets->enforced.params);
  free(sets->dates.params);
  *sets = {};
}

extern "C" uint32_t keymaster_rsa_location(const keymaster_key_param_set_t *request) {
  // RPMB is chosen only for a single entry with the standalone value; a missing or repeated tag
  // means file. The count of one also guarantees that the search below finds an entry.
  if (keymaster_param_count(request, KM_TAG_BLOB_USAGE_REQUIREMENTS) != 1) return KM_BLOB_LOCATION_FILE;
  const keymaster_key_param_t *p = keymaster_param_find_first(request, KM_TAG_BLOB_USAGE_REQUIREMENTS);
  return p->integer == KM_BLOB_STANDALONE ? KM_BLOB_LOCATION_RPMB : KM_BLOB_LOCATION_FILE;
}

extern "C" int keymaster_write_set_at(void *message, uint32_t at, const keymaster_key_param_set_t *set,
                                      uint32_t *written) {
  uint32_t need = keymaster_param_set_wire_size(set);
  // If the list does not fit, nothing is written and *written keeps its old value.
  if (!km_msg_range_ok(at, need)) return KM_ERROR_INVALID_INPUT_LENGTH;
  return keymaster_param_set_write(set, static_cast<uint8_t *>(message) + at, need, written);
}

// The three offsets are arguments so that commands with different header layouts can share this
// reply; import passes words 3, 4 and 5.
extern "C" int keymaster_reply_key(void *message, uint8_t *header, const uint8_t *blob, uint32_t blob_length,
                                   const km_key_sets *sets, uint32_t blob_length_offset,
                                   uint32_t enforced_count_offset, uint32_t date_count_offset) {
  // Sealing makes the blob longer, so the buffer gets the overhead on top.
  std::vector<uint8_t> sealed(blob_length + KM_BLOB_SEAL_OVERHEAD);
  uint32_t sealed_length = 0;
  if (keymaster_sec_file_encrypt(blob, blob_length, sealed.data(), static_cast<uint32_t>(sealed.size()),
                                 &sealed_length) != 0) {
    KM_LOG("keymaster generate key failed %d\n", -1);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  const uint32_t enf = keymaster_param_set_wire_size(&sets->enforced);
  const uint32_t dates = keymaster_param_set_wire_size(&sets->dates);
  const uint64_t total = static_cast<uint64_t>(sealed_length) + enf + dates;
  // This is the last check before the message is touched, so on any error the caller can still
  // write its own reply. The sum is made in 64 bits and cannot wrap.
  if (total > KM_TCI_BUFFER_SIZE - KM_TCI_HEADER_SIZE) return KM_ERROR_INVALID_INPUT_LENGTH;
  km_hdr_put_u32(header, KM_MSG_RESULT, 0);
  km_hdr_put_u32(header, blob_length_offset, sealed_length);
  km_hdr_put_u32(header, enforced_count_offset, sets->enforced.length);
  km_hdr_put_u32(header, date_count_offset, sets->dates.length);
  uint8_t *base = static_cast<uint8_t *>(message);
  memcpy(base, header, KM_TCI_HEADER_SIZE);
  memcpy(base + KM_TCI_HEADER_SIZE, sealed.data(), sealed_length);
  // The parts follow each other without gaps: header, sealed blob, enforced set, date set. With a
  // 104-byte header and a 600-byte blob, the enforced set starts at 704.
  uint32_t at = KM_TCI_HEADER_SIZE + sealed_length, written = 0;
  keymaster_write_set_at(message, at, &sets->enforced, &written);
  at += written;
  keymaster_write_set_at(message, at, &sets->dates, &written);
  return 0;
}

#include "kmcore/km_keyrec.h"
#include "kmcore/km_rpmb_store.h"

extern "C" int keymaster_blob_algorithm(const uint8_t *blob, uint32_t length, uint32_t *algorithm) {
  if (blob == nullptr || algorithm == nullptr) return -1;
  // Such a blob is only a name, with no algorithm field to read; keys stored that way are RSA.
  if (length == KM_BLOB_NAME_ONLY) {
    *algorithm = KM_ALGORITHM_RSA;
    return 0;
  }
  return keymaster_read_algo(algorithm, blob, length);
}

// A list pointer may be null when the caller does not want that list, as in keymaster_export_key.
extern "C" int keymaster_read_key_lists(const uint8_t *blob, uint32_t length, keymaster_key_param_set_t *request,
                                        keymaster_key_param_set_t *enforced, keymaster_key_param_set_t *dates) {
  uint32_t algorithm = 0;
  if (keymaster_blob_algorithm(blob, length, &algorithm) != 0) return KM_ERROR_UNKNOWN_ERROR;
  int rc;
  if (length == KM_BLOB_NAME_ONLY) {
    rc = keymaster_read_rpmb_key_params(reinterpret_cast<const char *>(blob), nullptr, request, enforced, dates);
    return rc < 0 ? KM_ERROR_UNKNOWN_ERROR : 0;
  }
  // In each call the nulls before request stand in the place of the key material, so only the
  // lists are filled.
  switch (algorithm) {
    case KM_ALGORITHM_RSA: rc = keymaster_read_rsakey(blob, length, nullptr, request, enforced, dates); break;
    case KM_ALGORITHM_EC: rc = keymaster_ecc_get_keyinfo(blob, length, nullptr, request, enforced, dates); break;
    case KM_ALGORITHM_AES:
      rc = keymaster_aes_read_keyinfo(blob, length, nullptr, nullptr, request, enforced, dates);
      break;
    case KM_ALGORITHM_HMAC:
      rc = keymaster_hmac_read_keyinfo(blob, length, nullptr, nullptr, request, enforced, dates);
      break;
    default: rc = KM_ERROR_UNKNOWN_ERROR; break;
  }
  return rc;
}
