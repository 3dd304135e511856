// The named key record stored in an RPMB slot: the RSA blob layout, unsealed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "kmcore/km_blob.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"

namespace {

// Packs an RSA key and its three parameter lists into one flat record for a named RPMB slot, and
// unpacks it again. The record is a header of little-endian lengths, then modulus, private
// exponent and public exponent, then the enforced, date and request lists. Each list has its byte
// size and entry count side by side in the header. The writer builds the record in memory and
// leaves storing it to the caller, while the reader fetches the slot itself by name. Both sides
// must keep the same order, since nothing in the body marks where a part begins.
bool put_list(std::vector<uint8_t> &out, uint32_t header_at, const keymaster_key_param_set_t *set) {
  uint32_t need = keymaster_param_set_wire_size(set);
  size_t at = out.size();
  out.resize(at + need);
  uint32_t written = 0;
  if (keymaster_param_set_write(set, out.data() + at, need, &written) != 0) return false;
  out.resize(at + written);
  // The address is taken from out.data() again because the resizes may have moved the vector. The
  // size recorded is what was written, not the estimate.
  km_put_u32le(out.data() + header_at, written);
  km_put_u32le(out.data() + header_at + 4, set ? set->length : 0);
  return true;
}

// Heap copy owned by the caller. A zero length still allocates one byte, so a null result can only
// mean that malloc failed.
uint8_t *dup(const uint8_t *p, uint32_t n) {
  auto *out = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (out && n) memcpy(out, p, n);
  return out;
}

}  // namespace

// record must have room for KM_RPMB_NAMED_SIZE bytes. *length is set once the record is built,
// even when it turns out too long and -1 comes back, so check the return value before using it.
extern "C" int keymaster_write_rpmb_key_params(uint8_t *record, uint32_t *length, const rsa_key *key,
                                               const keymaster_key_param_set_t *request,
                                               const keymaster_key_param_set_t *enforced,
                                               const keymaster_key_param_set_t *dates) {
  if (record == nullptr || length == nullptr || key == nullptr) return -1;
  std::vector<uint8_t> r(KM_BLOB_HEADER_SIZE, 0);
  km_put_u32le(r.data() + KM_BLOB_OFF_PART1, key->modulus_length);
  km_put_u32le(r.data() + KM_BLOB_OFF_PART2, key->private_exponent_length);
  km_put_u32le(r.data() + KM_BLOB_OFF_PART3, key->public_exponent_length);
  km_put_u32le(r.data() + KM_BLOB_OFF_ALGORITHM, 1);
  const struct {
    const uint8_t *p;
    uint32_t n;
  } parts[] = {{key->modulus, key->modulus_length},
               {key->private_exponent, key->private_exponent_length},
               {key->public_exponent, key->public_exponent_length}};
  for (const auto &part : parts) {
    // An absent part takes no space and leaves its zero length in the header; a length without a
    // pointer is an error.
    if (part.n == 0) continue;
    if (part.p == nullptr) return -1;
    r.insert(r.end(), part.p, part.p + part.n);
  }
  if (!put_list(r, KM_BLOB_OFF_ENF_BYTES, enforced) || !put_list(r, KM_BLOB_OFF_DATE_BYTES, dates) ||
      !put_list(r, KM_BLOB_OFF_REQ_BYTES, request))
    return -1;
  *length = static_cast<uint32_t>(r.size());
  // The total goes in last, when the sizes of the lists are known; the reader compares it with its
  // own sum.
  km_put_u32le(r.data(), *length);
  int rc = 0;
  if (r.size() > KM_RPMB_NAMED_SIZE) {
    KM_LOG("keymaster file is too long, rpmb can max store 2048 bytes for one key\n");
    rc = -1;
  } else {
    memcpy(record, r.data(), r.size());
  }
  OPENSSL_cleanse(r.data(), r.size());
  return rc;
}

// A null output is skipped. The others are overwritten before anything is read, so they must not
// own memory on entry. On success the caller owns the key copies and the lists.
extern "C" int keymaster_read_rpmb_key_params(const char *name, rsa_key *key, keymaster_key_param_set_t *request,
                                              keymaster_key_param_set_t *enforced,
                                              keymaster_key_param_set_t *dates) {
  std::vector<uint8_t> r(KM_RPMB_NAMED_SIZE);
  if (key) memset(key, 0, sizeof(*key));
  for (keymaster_key_param_set_t *s : {request, enforced, dates})
    if (s) *s = keymaster_key_param_set_t{nullptr, 0};
  if (keymaster_read_rpmb_key(r.data(), name) != 0) {
    KM_LOG("keymaster read rpmb failed\n");
    return -1;
  }
  const uint8_t *h = r.data();
  // Kept in 64 bits so that the sum of six stored 32-bit lengths cannot wrap round and pass the
  // size check.
  uint64_t parts[3] = {km_get_u32le(h + 4), km_get_u32le(h + 8), km_get_u32le(h + 12)};
  uint64_t lists[3] = {km_get_u32le(h + 16), km_get_u32le(h + 24), km_get_u32le(h + 32)};
  uint64_t total = KM_BLOB_HEADER_SIZE + parts[0] + parts[1] + parts[2] + lists[0] + lists[1] + lists[2];
  // The slot is read whole; the record inside must fit it and add up.
  if (total > KM_RPMB_NAMED_SIZE || total != km_get_u32le(h)) {
    KM_LOG("keymaster named key record is damaged\n");
    OPENSSL_cleanse(r.data(), r.size());
    return -1;
  }
  uint32_t at = KM_BLOB_HEADER_SIZE;
  int rc = 0;
  if (key) {
    key->modulus = dup(h + at, static_cast<uint32_t>(parts[0]));
    key->private_exponent = dup(h + at + parts[0], static_cast<uint32_t>(parts[1]));
    key->public_exponent = dup(h + at + parts[0] + parts[1], static_cast<uint32_t>(parts[2]));
    key->modulus_length = static_cast<uint32_t>(parts[0]);
    key->private_exponent_length = static_cast<uint32_t>(parts[1]);
    key->public_exponent_length = static_cast<uint32_t>(parts[2]);
    if (!key->modulus || !key->private_exponent || !key->public_exponent) rc = -1;
  }
  at += static_cast<uint32_t>(parts[0] + parts[1] + parts[2]);
  keymaster_key_param_set_t *outs[3] = {enforced, dates, request};
  const uint32_t counts[3] = {km_get_u32le(h + 20), km_get_u32le(h + 28), km_get_u32le(h + 36)};
  // The position moves past a list even when its output is null, and a list that is read must use
  // up exactly the bytes the header gives it.
  for (int i = 0; i < 3 && rc == 0; ++i) {
    uint32_t used = 0;
    if (outs[i] && (keymaster_param_set_read(h + at, static_cast<uint32_t>(lists[i]), counts[i], outs[i], &used) != 0 ||
                    used != lists[i]))
      rc = -1;
    at += static_cast<uint32_t>(lists[i]);
  }
  if (rc != 0) {
    keymaster_rsa_key_release(key);
    keymaster_free_param_set(enforced);
    keymaster_free_param_set(dates);
    keymaster_free_param_set(request);
  }
  OPENSSL_cleanse(r.data(), r.size());
  return rc;
}
