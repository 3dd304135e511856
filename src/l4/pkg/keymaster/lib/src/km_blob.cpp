// Key blobs: writers, readers, the structure check, and sealing.
#include "kmcore/km_blob.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "kmcore/km_bytes.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_message.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"
#include "kmcore/km_secfile.h"
#include "matrix_s/ae_context.h"

namespace {

// Serialises RSA, EC, AES and HMAC keys with their parameter lists into one flat buffer, reads
// them back, and wraps that buffer with AES-GCM under a key derived from the device. The writers
// funnel into write_blob; the readers first go through blob_layout, which accepts a buffer only
// when the sizes in its header add up to its length. Sealing is a separate call after writing.
// keymaster_blob_open joins the steps of the way back: unseal, check the structure, then ask
// whether the key's RPMB index is still held. That index map is the lasting state the blobs depend
// on, so an index taken while writing has to be given back on failure or deletion.
struct part {
  const uint8_t *data;
  uint32_t length;
};

// Accepts value types 1 to 10 only. An entry that fails here must be missing from both the byte
// size and the count of its list, because list_fits later checks one against the other.
bool valid_type(uint32_t tag) {
  uint32_t t = keymaster_tag_get_type(tag);
  return t >= 1 && t <= 10;
}

// A list as stored in a blob. Entries of the invalid types carry no value and
// would not read back as one entry, so they are left out.
bool append_list(std::vector<uint8_t> &out, const keymaster_key_param_set_t *set, uint32_t *bytes, uint32_t *count) {
  *bytes = 0;
  *count = 0;
  // A missing list is stored as an empty one: zero bytes, zero entries, and success.
  if (set == nullptr || set->params == nullptr) return true;
  for (uint32_t i = 0; i < set->length; ++i) {
    const keymaster_key_param_t &p = set->params[i];
    if (!valid_type(p.tag)) continue;
    // Wrapping the entry as a set of one lets the set functions size and write it. The set type
    // wants a non-const pointer, hence the cast.
    keymaster_key_param_set_t one{const_cast<keymaster_key_param_t *>(&p), 1};
    uint32_t need = keymaster_param_set_wire_size(&one);
    size_t at = out.size();
    // Growing the vector may move its storage, so pointers into it taken earlier are dead after
    // this call; write_blob goes through blob.data() again for that reason.
    out.resize(at + need);
    uint32_t written = 0;
    if (keymaster_param_set_write(&one, out.data() + at, need, &written) != 0) return false;
    *bytes += written;
    *count += 1;
  }
  return true;
}

// On entry *length is the capacity of `out`, on success the size of the blob. The blob is built in
// a local vector and copied out only after both size checks, so a failure leaves `out` and *length
// as they were.
int write_blob(uint8_t *out, uint32_t *length, uint32_t algorithm, uint32_t location, const part (&parts)[3],
               uint32_t key_length_word, uint32_t curve_word, const keymaster_key_param_set_t *request,
               const keymaster_key_param_set_t *enforced, const keymaster_key_param_set_t *dates, uint32_t limit) {
  if (out == nullptr || length == nullptr) return -1;
  // Signed and wider than an index, so that -1 can mean "none taken" while every 32-bit index, 0
  // included, stays usable.
  int64_t taken_index = -1;
  // An index taken for a blob that is then not written goes back to the map.
  auto fail = [&] {
    if (taken_index >= 0) keymaster_rpmb_delete_index(static_cast<uint32_t>(taken_index));
    return -1;
  };
  // The header starts as zeros, so a field that is not set below, such as the part lengths of an
  // AES key, reads back as 0.
  std::vector<uint8_t> blob(KM_BLOB_HEADER_SIZE, 0);
  // Good only until the first insert below, which may move the vector's storage.
  uint8_t *h = blob.data();
  km_put_u32le(h + KM_BLOB_OFF_ALGORITHM, algorithm);
  km_put_u32le(h + KM_BLOB_OFF_LOCATION, location);
  km_put_u32le(h + KM_BLOB_OFF_KEY_LENGTH, key_length_word);
  km_put_u32le(h + KM_BLOB_OFF_CURVE, curve_word);

  if (location == KM_BLOB_LOCATION_FILE) {
    // Eight random bytes give 16 hex digits, the length of name that blob_layout demands before it
    // accepts a file location.
    unsigned char name_bytes[8];
    if (keymaster_generate_random(name_bytes, sizeof(name_bytes)) != 0) {
      KM_LOG("keymaster generate key file name failed\n");
      return -1;
    }
    char name[KM_BLOB_NAME_SIZE];
    keymaster_hex2string(name_bytes, sizeof(name_bytes), name, sizeof(name));
    memcpy(h + KM_BLOB_OFF_NAME, name, sizeof(name));
  } else if (location == KM_BLOB_LOCATION_RPMB && algorithm == KM_ALGORITHM_RSA) {
    // Only an RSA key can be tied to an RPMB index. Another algorithm with that location ends in
    // the error branch below.
    uint32_t index = 0;
    const int got = keymaster_rpmb_get_index(&index);
    if (got == 0) {
      km_put_u32le(h + KM_BLOB_OFF_INDEX, index);
      taken_index = static_cast<int64_t>(index);
    } else {
      // The key is still made, without an index (the marks below): say why.
      KM_LOG("rpmb is bad or full, can not store hash for rsa key (%s)\n",
             got == KM_RPMB_INDEX_FULL ? "every rpmb index is taken" : "the rpmb device failed");
      // The RSA writer passes 0 for both words, so they are free to carry the marks. The index
      // field stays 0 here, and without the marks it would be read as a real index 0 and could be
      // freed on behalf of another key.
      km_put_u32le(h + KM_BLOB_OFF_KEY_LENGTH, KM_BLOB_NO_INDEX_MARK1);
      km_put_u32le(h + KM_BLOB_OFF_CURVE, KM_BLOB_NO_INDEX_MARK2);
    }
  } else {
    KM_LOG("keymaster key should have a hash location\n");
    return -1;
  }

  static const uint32_t part_offsets[3] = {KM_BLOB_OFF_PART1, KM_BLOB_OFF_PART2, KM_BLOB_OFF_PART3};
  // For these two the material length sits in the key length word and the part lengths stay 0.
  // blob_layout makes the same choice when it reads, so the two tests must agree.
  const bool single_part = algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC;
  // The parts are packed without padding or prefixes. An RSA key with parts of 256, 256 and 4
  // bytes takes 516 bytes after the header, and its third part is found at 256 + 256 = 512 from
  // there.
  for (int i = 0; i < 3; ++i) {
    if (parts[i].length == 0) continue;
    // An empty part may have a null pointer, a part with a length may not. An index may be held by
    // now, so errors from here on leave through fail().
    if (parts[i].data == nullptr) return fail();
    blob.insert(blob.end(), parts[i].data, parts[i].data + parts[i].length);
    if (!single_part) km_put_u32le(blob.data() + part_offsets[i], parts[i].length);
  }

  uint32_t b = 0, c = 0;
  // The order in the blob is enforced, dates, request, which differs from the parameter order.
  // blob_layout and read_lists work out their offsets from it, so a change here has to be made in
  // all three places.
  if (!append_list(blob, enforced, &b, &c)) return fail();
  km_put_u32le(blob.data() + KM_BLOB_OFF_ENF_BYTES, b);
  km_put_u32le(blob.data() + KM_BLOB_OFF_ENF_COUNT, c);
  if (!append_list(blob, dates, &b, &c)) return fail();
  km_put_u32le(blob.data() + KM_BLOB_OFF_DATE_BYTES, b);
  km_put_u32le(blob.data() + KM_BLOB_OFF_DATE_COUNT, c);
  if (!append_list(blob, request, &b, &c)) return fail();
  km_put_u32le(blob.data() + KM_BLOB_OFF_REQ_BYTES, b);
  km_put_u32le(blob.data() + KM_BLOB_OFF_REQ_COUNT, c);

  // The limit depends on the writer: KM_BLOB_RSA_MAX for RSA keys, KM_BLOB_MAX for the others. The
  // vector holds the key in clear and its destructor does not wipe memory, hence the cleanse
  // before leaving.
  if (blob.size() > limit) {
    KM_LOG("keymaster file is too long, rpmb can max store 2048 bytes for one key\n");
    OPENSSL_cleanse(blob.data(), blob.size());
    return fail();
  }
  // A short output buffer is an error and nothing is truncated. The size needed appears only in
  // the log.
  if (blob.size() > *length) {
    KM_LOG("keymaster blob of %u bytes does not fit %u\n", static_cast<uint32_t>(blob.size()), *length);
    OPENSSL_cleanse(blob.data(), blob.size());
    return fail();
  }
  // Set last, since the size is final only once all three lists are in. blob_layout compares this
  // word with the length it is given.
  km_put_u32le(blob.data() + KM_BLOB_OFF_TOTAL, static_cast<uint32_t>(blob.size()));
  memcpy(out, blob.data(), blob.size());
  *length = static_cast<uint32_t>(blob.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  return 0;
}

// Walks `count` wire entries over exactly `bytes` bytes.
bool list_fits(const uint8_t *p, uint32_t bytes, uint32_t count) {
  uint32_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // `pos` never passes `bytes`, so the subtraction cannot wrap, and comparing with what is left
    // keeps a huge length from overflowing a sum. With 20 bytes and one entry of length 12, the
    // 8-byte entry header leaves exactly 12 and `pos` ends at 20.
    if (bytes - pos < 8) return false;
    uint32_t len = km_get_u32le(p + pos + 4);
    pos += 8;
    if (len > bytes - pos) return false;
    pos += len;
  }
  // Left-over bytes are refused as well, so a count of 0 passes only with 0 bytes.
  return pos == bytes;
}

// Lower-case digits are refused, which leaves each file name a single accepted spelling.
bool is_upper_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// What blob_layout learned about a blob it accepted. `parts` stays zero for AES and HMAC,
// `material` is the size of all key bytes together, and `lists_at` is the offset of the first list
// from the start of the blob.
struct layout {
  uint32_t algorithm;
  uint32_t parts[3];
  uint32_t material;
  uint32_t lists_at;
};

// The structure check proper; fills `out` when the blob is consistent.
bool blob_layout(const uint8_t *blob, uint32_t length, layout *out) {
  // Has to come first: every header field read below relies on the buffer being at least one
  // header long.
  if (blob == nullptr || length < KM_BLOB_HEADER_SIZE) return false;
  if (km_get_u32le(blob + KM_BLOB_OFF_TOTAL) != length) return false;
  uint32_t algorithm = km_get_u32le(blob + KM_BLOB_OFF_ALGORITHM);
  if (algorithm != KM_ALGORITHM_RSA && algorithm != KM_ALGORITHM_EC && algorithm != KM_ALGORITHM_AES &&
      algorithm != KM_ALGORITHM_HMAC)
    return false;
  uint32_t location = km_get_u32le(blob + KM_BLOB_OFF_LOCATION);
  if (location != KM_BLOB_LOCATION_FILE && location != KM_BLOB_LOCATION_RPMB) return false;
  if (location == KM_BLOB_LOCATION_FILE) {
    // The file name is used as a path later: exactly 16 upper-case hex digits.
    for (uint32_t i = 0; i < 16; ++i)
      if (!is_upper_hex(blob[KM_BLOB_OFF_NAME + i])) return false;
    if (blob[KM_BLOB_OFF_NAME + 16] != 0) return false;
  }
  // Filled locally and copied to `out` at the very end, so a refused blob leaves the caller's
  // layout unchanged.
  layout l{};
  l.algorithm = algorithm;
  uint64_t material;
  if (algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC) {
    material = km_get_u32le(blob + KM_BLOB_OFF_KEY_LENGTH);
  } else {
    for (int i = 0; i < 3; ++i) l.parts[i] = km_get_u32le(blob + KM_BLOB_OFF_PART1 + 4u * i);
    // Summed in 64 bits so that large lengths cannot wrap into a small total: 0xFFFFFFFF + 1 gives
    // 0x100000000 here, where 32 bits would give 0.
    material = static_cast<uint64_t>(l.parts[0]) + l.parts[1] + l.parts[2];
  }
  uint32_t enf = km_get_u32le(blob + KM_BLOB_OFF_ENF_BYTES);
  uint32_t date = km_get_u32le(blob + KM_BLOB_OFF_DATE_BYTES);
  uint32_t req = km_get_u32le(blob + KM_BLOB_OFF_REQ_BYTES);
  // `material` makes this a 64-bit sum too. Once it equals `length`, the material and each list
  // are known to lie inside the buffer, which the narrowing cast and the list offsets below depend
  // on.
  uint64_t total = KM_BLOB_HEADER_SIZE + material + enf + date + req;
  if (total != length) return false;
  uint32_t at = KM_BLOB_HEADER_SIZE + static_cast<uint32_t>(material);
  if (!list_fits(blob + at, enf, km_get_u32le(blob + KM_BLOB_OFF_ENF_COUNT))) return false;
  if (!list_fits(blob + at + enf, date, km_get_u32le(blob + KM_BLOB_OFF_DATE_COUNT))) return false;
  if (!list_fits(blob + at + enf + date, req, km_get_u32le(blob + KM_BLOB_OFF_REQ_COUNT))) return false;
  l.material = static_cast<uint32_t>(material);
  l.lists_at = at;
  // keymaster_compare_hash passes null, as it wants the verdict alone.
  if (out) *out = l;
  return true;
}

void clear_sets(keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                keymaster_key_param_set_t *dates) {
  keymaster_free_param_set(request);
  keymaster_free_param_set(enforced);
  keymaster_free_param_set(dates);
}

// The blob must have passed blob_layout, with `l` taken from that call; the offsets are not
// checked again. Enforced and dates are read as a pair, so giving only one of them reads neither.
// Request is independent of both.
int read_lists(const uint8_t *blob, const layout &l, keymaster_key_param_set_t *request,
               keymaster_key_param_set_t *enforced, keymaster_key_param_set_t *dates) {
  uint32_t enf = km_get_u32le(blob + KM_BLOB_OFF_ENF_BYTES);
  uint32_t date = km_get_u32le(blob + KM_BLOB_OFF_DATE_BYTES);
  uint32_t req = km_get_u32le(blob + KM_BLOB_OFF_REQ_BYTES);
  const uint8_t *p = blob + l.lists_at;
  if (request) {
    request->params = nullptr;
    request->length = 0;
  }
  if (enforced && dates) {
    // Both sets are emptied before either is read, so that the cleanup after a failed first list
    // finds an empty `dates` and not whatever the caller had in it.
    enforced->params = nullptr;
    enforced->length = 0;
    dates->params = nullptr;
    dates->length = 0;
    if (keymaster_param_set_read(p, enf, km_get_u32le(blob + KM_BLOB_OFF_ENF_COUNT), enforced, nullptr) != 0 ||
        keymaster_param_set_read(p + enf, date, km_get_u32le(blob + KM_BLOB_OFF_DATE_COUNT), dates, nullptr) != 0) {
      clear_sets(nullptr, enforced, dates);
      return KM_ERROR_UNKNOWN_ERROR;
    }
  }
  if (request &&
      keymaster_param_set_read(p + enf + date, req, km_get_u32le(blob + KM_BLOB_OFF_REQ_COUNT), request, nullptr) != 0) {
    // The two lists already read are released, so that an error does not leave the caller owning
    // half of the result.
    if (enforced && dates) clear_sets(nullptr, enforced, dates);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  return 0;
}

// A zero length still allocates one byte, so a null result means that memory ran out and never
// that the part was empty. The caller owns the copy.
uint8_t *dup(const uint8_t *p, uint32_t n) {
  auto *out = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (out && n) memcpy(out, p, n);
  return out;
}

// Shared by AES and HMAC. The key is copied into the caller's buffer, and a null `key` reads the
// lists alone. The algorithm has to match even then, while the RSA and EC readers check it only
// when a key is asked for.
int read_single_key(const uint8_t *blob, uint32_t length, uint32_t algorithm, uint8_t *key, uint32_t *key_length,
                    keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                    keymaster_key_param_set_t *dates) {
  layout l{};
  if (!blob_layout(blob, length, &l) || l.algorithm != algorithm) return KM_ERROR_UNKNOWN_ERROR;
  if (key != nullptr) {
    // *key_length is the capacity going in and the real key length coming out.
    if (key_length == nullptr || *key_length < l.material) return KM_ERROR_UNKNOWN_ERROR;
    memcpy(key, blob + KM_BLOB_HEADER_SIZE, l.material);
    *key_length = l.material;
  }
  return read_lists(blob, l, request, enforced, dates);
}

// A key kept by RPMB index lives only while the index map holds its index:
// deletion frees the index, and the blob the caller still has is then dead.
// A map that cannot be read refuses the key too. Keys without an index (a
// secure-file location, or the marks of a key that got none) are not bound.
// 0 while the key's RPMB index is still held (or it has none);
// KM_ERROR_INVALID_KEY_BLOB once the index was freed, since the blob then
// belongs to a deleted key; KM_ERROR_UNKNOWN_ERROR when the map cannot be read.
int index_still_held(const uint8_t *blob) {
  if (km_get_u32le(blob + KM_BLOB_OFF_LOCATION) != KM_BLOB_LOCATION_RPMB) return 0;
  if (km_get_u32le(blob + KM_BLOB_OFF_KEY_LENGTH) == KM_BLOB_NO_INDEX_MARK1 &&
      km_get_u32le(blob + KM_BLOB_OFF_CURVE) == KM_BLOB_NO_INDEX_MARK2)
    return 0;
  const uint32_t index = km_get_u32le(blob + KM_BLOB_OFF_INDEX);
  // 1 means held and 0 means freed. Any other value is a failed read and gets its own error, so
  // that a caller can tell a deleted key from an unreadable map.
  const int used = keymaster_rpmb_index_in_use(index);
  if (used == 1) return 0;
  if (used == 0) {
    KM_LOG("keymaster key of rpmb index %u was deleted\n", index);
    return KM_ERROR_INVALID_KEY_BLOB;
  }
  KM_LOG("keymaster cannot read the rpmb index of the key, %d\n", used);
  return KM_ERROR_UNKNOWN_ERROR;
}

// The key is derived anew for each seal or unseal and not cached. After success the caller has to
// wipe the 32 bytes, as both callers do.
int seal_key(unsigned char key[32]) {
  if (kmstr_get_derived_key(KM_HUK_PURPOSE_BLOB_SEAL, key) != 0) {
    KM_LOG("keymaster aes set key failed %d\n", -1);
    return -1;
  }
  return 0;
}

}  // namespace

// The one writer whose caller chooses the location; the others always use a file name. The parts
// go in as modulus, private exponent, public exponent, and keymaster_read_rsakey takes them out in
// that order.
extern "C" int keymaster_write_rsakey(uint8_t *out, uint32_t *length, uint32_t location, const rsa_key *key,
                                      const keymaster_key_param_set_t *request,
                                      const keymaster_key_param_set_t *enforced,
                                      const keymaster_key_param_set_t *dates) {
  if (key == nullptr) return -1;
  part parts[3] = {{key->modulus, key->modulus_length},
                   {key->private_exponent, key->private_exponent_length},
                   {key->public_exponent, key->public_exponent_length}};
  return write_blob(out, length, KM_ALGORITHM_RSA, location, parts, 0, 0, request, enforced, dates, KM_BLOB_RSA_MAX);
}

// The curve travels in the header's curve word, while X, Y and K follow each other as the three
// parts.
extern "C" int keymaster_ecc_write_key_info(uint8_t *out, uint32_t *length, const keymaster_ecc_key *key,
                                            const keymaster_key_param_set_t *request,
                                            const keymaster_key_param_set_t *enforced,
                                            const keymaster_key_param_set_t *dates) {
  if (key == nullptr) return -1;
  part parts[3] = {{key->X.data, key->X.length}, {key->Y.data, key->Y.length}, {key->K.data, key->K.length}};
  return write_blob(out, length, KM_ALGORITHM_EC, KM_BLOB_LOCATION_FILE, parts, 0, key->curve, request, enforced,
                    dates, KM_BLOB_MAX);
}

// The key length is passed twice: as the size of the single part, and as the header word from
// which the reader learns it.
extern "C" int keymaster_aes_write_keyinfo(uint8_t *out, uint32_t *length, const uint8_t *key, uint32_t key_length,
                                           const keymaster_key_param_set_t *request,
                                           const keymaster_key_param_set_t *enforced,
                                           const keymaster_key_param_set_t *dates) {
  part parts[3] = {{key, key_length}, {nullptr, 0}, {nullptr, 0}};
  return write_blob(out, length, KM_ALGORITHM_AES, KM_BLOB_LOCATION_FILE, parts, key_length, 0, request, enforced,
                    dates, KM_BLOB_MAX);
}

// Differs from the AES writer only in the algorithm word. read_single_key compares that word, so a
// blob of one kind is refused by the reader of the other.
extern "C" int keymaster_hmac_write_keyinfo(uint8_t *out, uint32_t *length, const uint8_t *key, uint32_t key_length,
                                            const keymaster_key_param_set_t *request,
                                            const keymaster_key_param_set_t *enforced,
                                            const keymaster_key_param_set_t *dates) {
  part parts[3] = {{key, key_length}, {nullptr, 0}, {nullptr, 0}};
  return write_blob(out, length, KM_ALGORITHM_HMAC, KM_BLOB_LOCATION_FILE, parts, key_length, 0, request, enforced,
                    dates, KM_BLOB_MAX);
}

// With a null `key` only the lists are read and the algorithm is not checked. After success the
// caller owns three allocated parts, to be given back with keymaster_rsa_key_release.
extern "C" int keymaster_read_rsakey(const uint8_t *blob, uint32_t length, rsa_key *key,
                                     keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                                     keymaster_key_param_set_t *dates) {
  layout l{};
  // Cleared before any check, so that the early error returns leave null pointers and zero lengths
  // in the caller's struct.
  if (key) memset(key, 0, sizeof(*key));
  if (!blob_layout(blob, length, &l)) return KM_ERROR_UNKNOWN_ERROR;
  if (key != nullptr) {
    if (l.algorithm != KM_ALGORITHM_RSA) return KM_ERROR_UNKNOWN_ERROR;
    const uint8_t *m = blob + KM_BLOB_HEADER_SIZE;
    key->modulus = dup(m, l.parts[0]);
    key->private_exponent = dup(m + l.parts[0], l.parts[1]);
    key->public_exponent = dup(m + l.parts[0] + l.parts[1], l.parts[2]);
    // dup returns non-null even for an empty part, so a null here can only be a failed allocation.
    if (!key->modulus || !key->private_exponent || !key->public_exponent) {
      keymaster_rsa_key_release(key);
      return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    key->modulus_length = l.parts[0];
    key->private_exponent_length = l.parts[1];
    key->public_exponent_length = l.parts[2];
  }
  int rc = read_lists(blob, l, request, enforced, dates);
  // A failed list takes the key back with it: the caller gets both or neither.
  if (rc != 0 && key) keymaster_rsa_key_release(key);
  return rc;
}

// Works as keymaster_read_rsakey does, with the curve taken from the header as well. After success
// the caller owns the X, Y and K buffers and gives them back with keymaster_ecc_keyfree.
extern "C" int keymaster_ecc_get_keyinfo(const uint8_t *blob, uint32_t length, keymaster_ecc_key *key,
                                         keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                                         keymaster_key_param_set_t *dates) {
  layout l{};
  if (key) memset(key, 0, sizeof(*key));
  if (!blob_layout(blob, length, &l)) return KM_ERROR_UNKNOWN_ERROR;
  if (key != nullptr) {
    if (l.algorithm != KM_ALGORITHM_EC) return KM_ERROR_UNKNOWN_ERROR;
    const uint8_t *m = blob + KM_BLOB_HEADER_SIZE;
    key->curve = km_get_u32le(blob + KM_BLOB_OFF_CURVE);
    key->X.data = dup(m, l.parts[0]);
    key->Y.data = dup(m + l.parts[0], l.parts[1]);
    key->K.data = dup(m + l.parts[0] + l.parts[1], l.parts[2]);
    if (!key->X.data || !key->Y.data || !key->K.data) {
      keymaster_ecc_keyfree(key);
      return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    key->X.length = l.parts[0];
    key->Y.length = l.parts[1];
    key->K.length = l.parts[2];
  }
  int rc = read_lists(blob, l, request, enforced, dates);
  if (rc != 0 && key) keymaster_ecc_keyfree(key);
  return rc;
}

extern "C" int keymaster_aes_read_keyinfo(const uint8_t *blob, uint32_t length, uint8_t *key, uint32_t *key_length,
                                          keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                                          keymaster_key_param_set_t *dates) {
  return read_single_key(blob, length, KM_ALGORITHM_AES, key, key_length, request, enforced, dates);
}

extern "C" int keymaster_hmac_read_keyinfo(const uint8_t *blob, uint32_t length, uint8_t *key, uint32_t *key_length,
                                           keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                                           keymaster_key_param_set_t *dates) {
  return read_single_key(blob, length, KM_ALGORITHM_HMAC, key, key_length, request, enforced, dates);
}

// The sealed form is nonce, ciphertext, tag, in that order, and is KM_BLOB_SEAL_OVERHEAD bytes
// longer than the plain one. Nothing else, such as the algorithm, is bound in as additional data.
extern "C" int keymaster_sec_file_encrypt(const uint8_t *plain, uint32_t plain_length, uint8_t *sealed,
                                          uint32_t sealed_cap, uint32_t *sealed_length) {
  // The bound on plain_length is tested before the sum with the overhead, which keeps that sum
  // from wrapping.
  if (plain == nullptr || plain_length == 0 || sealed == nullptr || sealed_length == nullptr ||
      plain_length > KM_BLOB_RSA_MAX || sealed_cap < plain_length + KM_BLOB_SEAL_OVERHEAD) {
    KM_LOG("keymaster_sec_file_encrypt input error\n");
    return -1;
  }
  unsigned char key[32];
  if (seal_key(key) != 0) return -1;
  unsigned char nonce[KM_BLOB_NONCE_SIZE];
  // The sealing key is the same for every blob on the device, and GCM loses its protection when a
  // nonce repeats under one key, so each seal draws a new one.
  if (kmstr_generate_random(nonce, sizeof(nonce)) != 0) {
    OPENSSL_cleanse(key, sizeof(key));
    KM_LOG("keymaster aes cp start failed %d\n", -1);
    return -1;
  }
  auto *ctx = static_cast<matrixs_cp_context *>(calloc(1, sizeof(matrixs_cp_context)));
  int rc = -1;
  if (ctx != nullptr) {
    uint32_t out_len = plain_length;
    uint32_t tag_len = KM_BLOB_TAG_SIZE;
    uint8_t *body = sealed + KM_BLOB_NONCE_SIZE;
    // Key, start and finish must run in this order, and the chain stops at the first that fails.
    // The ciphertext goes directly behind the space for the nonce, and the tag directly behind the
    // ciphertext.
    if (matrixs_ae_setkey(ctx, MATRIXS_AE_AES_GCM, key, sizeof(key)) != 0) {
      KM_LOG("keymaster aes set key failed %d\n", -1);
    } else if (matrixs_ae_starts(ctx, nonce, sizeof(nonce), KM_BLOB_TAG_SIZE, 0, 0) != 0) {
      KM_LOG("keymaster aes cp start failed %d\n", -1);
    } else if (matrixs_ae_encrypt_finish(ctx, plain, plain_length, body, &out_len, body + plain_length, &tag_len) !=
                   0 ||
               out_len != plain_length || tag_len != KM_BLOB_TAG_SIZE) {
      KM_LOG("keymaster aes cp finish failed %d\n", -1);
    } else {
      // The nonce and the length are filled in only once encryption has succeeded.
      memcpy(sealed, nonce, sizeof(nonce));
      *sealed_length = plain_length + KM_BLOB_SEAL_OVERHEAD;
      rc = 0;
    }
    // The context was set up with the sealing key, so it is wiped before its memory is released.
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    free(ctx);
  }
  OPENSSL_cleanse(key, sizeof(key));
  return rc;
}

extern "C" int keymaster_sec_file_decrypt(const uint8_t *sealed, uint32_t sealed_length, uint8_t *plain,
                                          uint32_t plain_cap, uint32_t *plain_length) {
  // The lower bound refuses an empty body and also keeps the subtraction at the end of this
  // condition from wrapping.
  if (sealed == nullptr || plain == nullptr || plain_length == nullptr || sealed_length <= KM_BLOB_SEAL_OVERHEAD ||
      sealed_length > KM_BLOB_SEALED_MAX || plain_cap < sealed_length - KM_BLOB_SEAL_OVERHEAD)
    return -1;
  uint32_t body_len = sealed_length - KM_BLOB_SEAL_OVERHEAD;
  unsigned char key[32];
  if (seal_key(key) != 0) return -1;
  auto *ctx = static_cast<matrixs_cp_context *>(calloc(1, sizeof(matrixs_cp_context)));
  int rc = -1;
  if (ctx != nullptr) {
    const uint8_t *body = sealed + KM_BLOB_NONCE_SIZE;
    unsigned char tag[KM_BLOB_TAG_SIZE];
    uint32_t out_len = body_len;
    // The finish call returns the tag it computed, and comparing it with the stored one is left to
    // this code. The comparison takes the same time wherever the tags differ.
    if (matrixs_ae_setkey(ctx, MATRIXS_AE_AES_GCM, key, sizeof(key)) == 0 &&
        matrixs_ae_starts(ctx, sealed, KM_BLOB_NONCE_SIZE, KM_BLOB_TAG_SIZE, 0, 0) == 0 &&
        matrixs_ae_decrypt_finish(ctx, body, body_len, plain, &out_len, tag, sizeof(tag)) == 0 &&
        out_len == body_len && CRYPTO_memcmp(tag, body + body_len, KM_BLOB_TAG_SIZE) == 0) {
      *plain_length = body_len;
      rc = 0;
    } else {
      // The decrypted bytes may already be in `plain` when the tag turns out wrong, so they are
      // wiped before the failure is reported.
      OPENSSL_cleanse(plain, body_len);
    }
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    free(ctx);
  }
  OPENSSL_cleanse(key, sizeof(key));
  return rc;
}

// No hash is computed here: the verdict is blob_layout's structure check. A length of exactly
// KM_BLOB_NAME_ONLY stands for a bare name, which is judged by the client's world and not by its
// content.
extern "C" int keymaster_compare_hash(const uint8_t *blob, uint32_t length) {
  if (length == KM_BLOB_NAME_ONLY) return keymaster_get_client_world() == KM_CLIENT_SECURE_WORLD ? 0 : -1;
  return blob_layout(blob, length, nullptr) ? 0 : -1;
}

// On success the caller owns *plain, which holds the key in clear.
extern "C" int keymaster_blob_open(const uint8_t *sealed, uint32_t sealed_length, uint8_t **plain,
                                   uint32_t *plain_length) {
  if (plain) *plain = nullptr;
  if (plain_length) *plain_length = 0;
  if (sealed == nullptr || plain == nullptr || plain_length == nullptr) return KM_ERROR_UNKNOWN_ERROR;
  uint8_t *buf = nullptr;
  uint32_t n = 0;
  int ok = -1;
  if (sealed_length == KM_BLOB_NAME_ONLY) {
    // A named RPMB key travels as its bare name; only the secure world may use one.
    if (keymaster_compare_hash(sealed, sealed_length) == 0 && (buf = dup(sealed, sealed_length)) != nullptr) {
      n = sealed_length;
      ok = 0;
    }
  } else if (sealed_length > KM_BLOB_SEAL_OVERHEAD && sealed_length <= KM_BLOB_SEALED_MAX) {
    // Larger than the plain text needs, so that the wipe of sealed_length bytes on failure covers
    // the whole allocation.
    buf = static_cast<uint8_t *>(malloc(sealed_length));
    if (buf != nullptr && keymaster_sec_file_decrypt(sealed, sealed_length, buf, sealed_length, &n) == 0 &&
        keymaster_compare_hash(buf, n) == 0)
      ok = 0;
  }
  // Each failure so far ends in this one error, be it a wrong tag, a bad structure, a bad length
  // or a failed allocation.
  if (ok != 0) {
    if (buf) {
      OPENSSL_cleanse(buf, sealed_length);
      free(buf);
    }
    KM_LOG("keymaster fatal error, the key may be modify by hacker\n");
    return KM_ERROR_INVALID_KEY_BLOB;
  }
  // A bare name has no header to read a location from, so the index check is left out for it.
  if (n != KM_BLOB_NAME_ONLY) {
    const int held = index_still_held(buf);
    if (held != 0) {
      OPENSSL_cleanse(buf, n);
      free(buf);
      return held;
    }
  }
  *plain = buf;
  *plain_length = n;
  return 0;
}

// Checks only that a header is there and returns the word as stored, even when it names no known
// algorithm.
extern "C" int keymaster_read_algo(uint32_t *algorithm, const uint8_t *blob, uint32_t length) {
  if (algorithm == nullptr || blob == nullptr || length < KM_BLOB_HEADER_SIZE) return -1;
  *algorithm = km_get_u32le(blob + KM_BLOB_OFF_ALGORITHM);
  return 0;
}

// Returns 0 when there is nothing to free. While a freed index stays free, keymaster_blob_open
// refuses each remaining copy of the blob with KM_ERROR_INVALID_KEY_BLOB.
extern "C" int keymaster_blob_free_index(const uint8_t *blob, uint32_t length) {
  if (blob == nullptr || length < KM_BLOB_HEADER_SIZE) return 0;
  if (km_get_u32le(blob + KM_BLOB_OFF_LOCATION) != KM_BLOB_LOCATION_RPMB) return 0;
  // A key that got no index carries the two marks instead.
  if (km_get_u32le(blob + KM_BLOB_OFF_KEY_LENGTH) == KM_BLOB_NO_INDEX_MARK1 &&
      km_get_u32le(blob + KM_BLOB_OFF_CURVE) == KM_BLOB_NO_INDEX_MARK2)
    return 0;
  return keymaster_rpmb_delete_index(km_get_u32le(blob + KM_BLOB_OFF_INDEX));
}

extern "C" int keymaster_read_hash_location(void) { return 0; }
extern "C" int keymaster_read_hash(uint32_t /*index*/) { return 0; }
