// Commands 25, 26 and 27: begin, update and finish, with the RSA begin check
// and the authorisations every algorithm shares.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "kmcore/km_authorize.h"
#include "kmcore/km_authtoken.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_handlers.h"
#include "kmcore/km_keyset.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rsa.h"
#include "kmcore/km_statement.h"

namespace {

// Serves begin, update and finish in place: each copies the header out of the message, parses the
// payload behind it and writes the reply over the same buffer. Begin opens the key blob, checks
// the begin list against the key's own lists and gets a handle from kmstr_begin, while the AES and
// HMAC adapters reply for themselves. Update and finish find the operation by that handle, pass
// the token gate, then dispatch on the algorithm and purpose stored in the record. The set-up
// hooks have to be registered before kmstr_begin runs, as it refuses an algorithm without one.
constexpr uint32_t kUpdateOut = 512;
// Room for a payment statement and its signature.
constexpr uint32_t kFinishOut = KM_PAY_STATEMENT_SIZE + KM_RSA_MAX_BYTES;
// Most bytes one update may bring to an RSA signature or verification without a digest: 512 pass,
// 513 are refused before the payload is parsed.
constexpr uint32_t kRsaCollect = 512;
// Marks a begin list that has no digest tag. It lies above KM_DIGEST_SHA_2_512, so the range test
// in keymaster_begin_tag_handle turns such a list away.
constexpr uint32_t kNoDigest = 0x7fff;

// Record flag kept in the spare word: the auth token has been checked.
constexpr uint32_t kTokenChecked = 1;

// Owns a parameter set for one scope, so early returns need no clean-up of their own. The set
// starts empty, and keymaster_free_param_set accepts an empty set, so a guard whose read failed or
// never ran can be destroyed too.
struct params_guard {
  keymaster_key_param_set_t set{};
  ~params_guard() { keymaster_free_param_set(&set); }
};

// With a repeated tag the last entry wins. The loop in kmstr_begin also lets later entries
// overwrite earlier ones, so the value checked here is the value the operation will use.
uint32_t last_value(const keymaster_key_param_set_t *set, uint32_t tag, uint32_t fallback) {
  const keymaster_key_param_t *p = keymaster_param_find_last(set, tag);
  return p ? p->integer : fallback;
}

// A key may carry the same tag several times with different values, so every entry is compared
// instead of just the last one. A null set lists nothing.
bool key_lists(const keymaster_key_param_set_t *k, uint32_t tag, uint32_t value) {
  for (uint32_t i = 0; k != nullptr && i < k->length; ++i)
    if (k->params[i].tag == tag && k->params[i].integer == value) return true;
  return false;
}

}  // namespace

// The RSA key's padding and digest authorisations against the begin list;
// purpose and dates are checked for every algorithm by the caller.
extern "C" int keymaster_begin_tag_handle(void * /*message*/, const keymaster_key_param_set_t *k,
                                          const keymaster_key_param_set_t *b, uint32_t p) {
  const uint32_t d = last_value(b, KM_TAG_DIGEST, kNoDigest);
  const uint32_t q = last_value(b, KM_TAG_PADDING, 0);
  const bool signing = p == KM_PURPOSE_SIGN || p == KM_PURPOSE_VERIFY;
  if (q != KM_PAD_NONE && q != KM_PAD_RSA_OAEP && q != KM_PAD_RSA_PSS && q != KM_PAD_RSA_PKCS1_1_5_ENCRYPT &&
      q != KM_PAD_RSA_PKCS1_1_5_SIGN) {
    KM_LOG("shoule have a padding in begin params, return\n");
    return KM_ERROR_UNSUPPORTED_PADDING_MODE;
  }
  // Narrows the known modes to those that fit the purpose. OAEP, for example, passes the test
  // above but is refused for signing, and PSS is refused for encryption; KM_PAD_NONE fits both.
  if (signing ? (q != KM_PAD_RSA_PKCS1_1_5_SIGN && q != KM_PAD_NONE && q != KM_PAD_RSA_PSS)
              : (q != KM_PAD_RSA_PKCS1_1_5_ENCRYPT && q != KM_PAD_NONE && q != KM_PAD_RSA_OAEP)) {
    KM_LOG("padding err, return\n");
    return KM_ERROR_UNSUPPORTED_PADDING_MODE;
  }
  // The begin list only selects among the modes the key itself was given; a valid mode the key
  // does not list ends here.
  if (!key_lists(k, KM_TAG_PADDING, q)) {
    KM_LOG("tag value not equal padding, return\n");
    return KM_ERROR_INCOMPATIBLE_PADDING_MODE;
  }
  // Encryption and decryption with PKCS#1 v1.5 or no padding skip this block, so their begin lists
  // may leave the digest out.
  if (signing || q == KM_PAD_RSA_OAEP) {
    if (d > KM_DIGEST_SHA_2_512) {
      KM_LOG("shoule have a digest in begin params, return\n");
      return KM_ERROR_UNSUPPORTED_DIGEST;
    }
    if (!key_lists(k, KM_TAG_DIGEST, d)) {
      KM_LOG("tag value not equal digest, return\n");
      return KM_ERROR_INCOMPATIBLE_DIGEST;
    }
    // PSS and OAEP need a real digest, and unpadded signing must name KM_DIGEST_NONE. PKCS#1 v1.5
    // signing is accepted with either.
    if ((q == KM_PAD_RSA_PSS && d == KM_DIGEST_NONE) || (q == KM_PAD_NONE && d != KM_DIGEST_NONE) ||
        (q == KM_PAD_RSA_OAEP && d == KM_DIGEST_NONE)) {
      KM_LOG("padding digest err, return\n");
      return KM_ERROR_INCOMPATIBLE_DIGEST;
    }
  }
  return 0;
}

namespace {

// Checks the auth token once per operation for keys that ask for one.
int token_gate(keymaster_handler *r, const keymaster_key_param_set_t *params) {
  // The flag sits in the operation's record, so one success covers the remaining updates and the
  // finish of that operation but no other.
  if (r->reserved & kTokenChecked) return 0;
  params_guard key_list;
  if (keymaster_read_key_lists(r->blob, r->blob_length, &key_list.set, nullptr, nullptr) != 0)
    return KM_ERROR_UNKNOWN_ERROR;
  if (r->blob_length != KM_BLOB_NAME_ONLY && keymaster_key_needs_token(&key_list.set)) {
    if (checkToken(params, &key_list.set, r->handle) != 0) {
      KM_LOG("Token Authentication error\n");
      return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
  }
  // Reached when the token was accepted and also when the key asks for none. A failure returns
  // before this point, so the next update or finish checks again.
  r->reserved |= kTokenChecked;
  return 0;
}

// RSA set-up of a new operation: the digest or the collect buffer.
int rsa_setup(keymaster_handler *r, const keymaster_key_param_set_t *, uint8_t *, uint32_t *) {
  // Other purposes need no preparation here. A nonzero result makes kmstr_begin release the
  // record, and no handle is given out.
  if (r->purpose == KM_PURPOSE_SIGN || r->purpose == KM_PURPOSE_VERIFY) return keymaster_rsa_begin(r);
  return 0;
}

// Copies the whole header back, so words a handler did not set return to the client as they
// arrived.
void write_header(void *message, uint8_t *header) { memcpy(message, header, KM_TCI_HEADER_SIZE); }

}  // namespace

extern "C" void keymaster_begin(void *message) {
  keymaster_engines_init();
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  uint8_t *base = static_cast<uint8_t *>(message);
  const uint32_t purpose = km_hdr_get_u32(header, KM_MSG_WORD(0));
  const uint32_t blob_length = km_hdr_get_u32(header, KM_MSG_WORD(1));
  const uint32_t count = km_hdr_get_u32(header, KM_MSG_WORD(2));
  km_hdr_put_u64(header, KM_MSG_WORD(4), 0);
  // The blob starts right behind the header. This check also keeps the offset of the parameter
  // list within the buffer, so the remaining size computed from it below cannot wrap.
  if (!km_msg_range_ok(KM_TCI_HEADER_SIZE, blob_length)) return keymaster_return_error(message, KM_ERROR_INVALID_INPUT_LENGTH);

  uint8_t *plain = nullptr;
  uint32_t plain_length = 0;
  const int opened = keymaster_blob_open(base + KM_TCI_HEADER_SIZE, blob_length, &plain, &plain_length);
  if (opened != 0) return keymaster_return_error(message, opened);
  params_guard begin;
  const uint32_t at = KM_TCI_HEADER_SIZE + blob_length;
  uint32_t consumed = 0;
  // From here on a failure is carried in rc instead of being returned, because the plain key blob
  // must be wiped and freed on every path. Each later step runs only while rc is 0.
  int rc = keymaster_param_set_read(base + at, KM_TCI_BUFFER_SIZE - at, count, &begin.set, &consumed);
  uint32_t algorithm = 0;
  if (rc == 0 && keymaster_blob_algorithm(plain, plain_length, &algorithm) != 0) rc = KM_ERROR_UNKNOWN_ERROR;

  params_guard key_list;
  if (rc == 0) {
    rc = keymaster_read_key_lists(plain, plain_length, &key_list.set, nullptr, nullptr);
    if (rc != 0) KM_LOG("keymaster get key info err from file system\n");
  }
  // Stands ahead of the algorithm branch so that keys handed to the AES and HMAC adapters go
  // through it as well.
  if (rc == 0) rc = keymaster_check_begin_auth(&key_list.set, &begin.set, purpose);

  if (rc == 0 && (algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC)) {
    // These adapters write the whole reply themselves.
    if (algorithm == KM_ALGORITHM_AES)
      keymaster_aes_operation_begin(purpose, message, plain, plain_length, &begin.set);
    else
      keymaster_hmac_operation_begin(purpose, message, plain, plain_length, &begin.set);
    // This path leaves before the shared clean-up below, so it wipes and frees the plain blob
    // itself.
    OPENSSL_cleanse(plain, plain_length);
    free(plain);
    return;
  }
  if (rc == 0 && algorithm == KM_ALGORITHM_EC) {
    rc = keymaster_ecc_begin_tag_handle(message, &key_list.set, &begin.set, purpose);
    if (rc != 0) {
      KM_LOG("purpose err1\n");
      KM_LOG("purpose err\n");
    }
  } else if (rc == 0 && algorithm == KM_ALGORITHM_RSA) {
    rc = keymaster_begin_tag_handle(message, &key_list.set, &begin.set, purpose);
  }
  uint64_t handle = 0;
  if (rc == 0) {
    keymaster_blob_t blob{plain, plain_length};
    // kmstr_begin puts its own copy of the blob into the record, which is why this one can be
    // wiped straight afterwards.
    rc = kmstr_begin(purpose, &blob, &begin.set, &handle, nullptr, nullptr);
  }
  OPENSSL_cleanse(plain, plain_length);
  free(plain);
  if (rc != 0) return keymaster_return_error(message, rc);
  km_hdr_put_u32(header, KM_MSG_RESULT, 0);
  km_hdr_put_u64(header, KM_MSG_WORD(4), handle);
  write_header(message, header);
}

extern "C" void keymaster_update(void *message) {
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  uint8_t *base = static_cast<uint8_t *>(message);
  const uint64_t handle = km_hdr_get_u64(header, KM_MSG_WORD(0));
  const uint32_t count = km_hdr_get_u32(header, KM_MSG_WORD(2));
  const uint32_t length = km_hdr_get_u32(header, KM_MSG_WORD(3));
  // Word 4 returns the request's input length on failures too; word 6 tells how many output bytes
  // follow the header.
  auto reply = [&](int result, uint32_t out_length) {
    km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(result));
    km_hdr_put_u32(header, KM_MSG_WORD(4), length);
    km_hdr_put_u32(header, KM_MSG_WORD(6), out_length);
    write_header(message, header);
  };
  // The lookup also moves the operation to the recently used end of the list, so operations in
  // active use are not the first to be ended when the slots run out.
  keymaster_handler *r = keymaster_handler_find(handle);
  if (r == nullptr) {
    KM_LOG("keymaster update can not found the handle\n");
    return reply(KM_ERROR_INVALID_OPERATION_HANDLE, 0);
  }
  if (r->algorithm == KM_ALGORITHM_RSA && r->digest == KM_DIGEST_NONE && length > kRsaCollect &&
      (r->purpose == KM_PURPOSE_SIGN || r->purpose == KM_PURPOSE_VERIFY)) {
    KM_LOG("keymaster update input src too long,srclen=%d\n", static_cast<int>(length));
    return reply(KM_ERROR_INVALID_INPUT_LENGTH, 0);
  }
  params_guard params;
  uint32_t input_at = 0;
  // The input begins where the parameter list ends, which only parsing reveals. Two entries with
  // 4-byte values take 2 * (8 + 4) = 24 bytes, so the input then starts 24 bytes past the header.
  int rc = keymaster_param_set_read_request(message, count, length, &params.set, &input_at);
  if (rc != 0) return reply(rc, 0);
  // Must come before any input reaches the algorithm, so an unauthenticated request leaves the
  // running computation untouched.
  rc = token_gate(r, &params.set);
  if (rc != 0) return reply(rc, 0);
  const uint8_t *input = base + input_at;

  // The adapter gets the raw message and writes the reply itself; nothing after this line runs for
  // AES.
  if (r->algorithm == KM_ALGORITHM_AES) return keymaster_aes_operation_update(message, handle, &params.set, input, length);

  // Output is gathered here because the input still lies in the payload area that the output will
  // overwrite.
  uint8_t out[kUpdateOut] = {};
  uint32_t out_length = 0;
  switch (r->algorithm) {
    // HMAC, like RSA signing and verifying, leaves out_length at 0, so its update reply carries no
    // data.
    case KM_ALGORITHM_HMAC:
      rc = keymaster_hmac_update(r, input, length);
      break;
    case KM_ALGORITHM_EC:
      out_length = sizeof(out);
      rc = keymaster_ecc_update(r, input, length, out, &out_length);
      break;
    default:
      if (r->purpose == KM_PURPOSE_SIGN || r->purpose == KM_PURPOSE_VERIFY) {
        rc = keymaster_rsa_update(r, input, length);
        if (rc != 0) KM_LOG("keymaster rsa update fail,%d\n", rc);
      } else {
        // kmstr_update copies the input before writing any output.
        out_length = sizeof(out);
        uint32_t used = 0;
        rc = kmstr_update(handle, &params.set, input, length, &used, out, &out_length);
      }
      break;
  }
  // out_length may still hold the capacity passed in. Without this reset, a failed EC update that
  // left it at 512 would report and copy 512 bytes that are no result.
  if (rc != 0) out_length = 0;
  reply(rc, out_length);
  if (out_length) memcpy(base + KM_TCI_HEADER_SIZE, out, out_length);
  OPENSSL_cleanse(out, sizeof(out));
}

extern "C" void keymaster_finish(void *message) {
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  uint8_t *base = static_cast<uint8_t *>(message);
  const uint64_t handle = km_hdr_get_u64(header, KM_MSG_WORD(0));
  const uint32_t count = km_hdr_get_u32(header, KM_MSG_WORD(2));
  const uint32_t length = km_hdr_get_u32(header, KM_MSG_WORD(3));
  auto reply = [&](int result, uint32_t out_length) {
    km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(result));
    km_hdr_put_u32(header, KM_MSG_WORD(5), out_length);
    write_header(message, header);
  };
  params_guard params;
  uint32_t input_at = 0;
  int rc = keymaster_param_set_read_request(message, count, length, &params.set, &input_at);
  keymaster_handler *r = keymaster_handler_find(handle);
  if (r == nullptr) {
    KM_LOG("keymaster update can not found the handle\n");
    return reply(KM_ERROR_INVALID_OPERATION_HANDLE, 0);
  }
  // The parse result is held back until the handle has been looked up, so an unknown handle is
  // reported as such even when the parameter list is malformed too.
  if (rc != 0) return reply(rc, 0);
  // The input region may overlap where the output goes: work on a copy.
  uint8_t *input = static_cast<uint8_t *>(malloc(length ? length : 1));
  if (input == nullptr) return reply(KM_ERROR_MEMORY_ALLOCATION_FAILED, 0);
  if (length) memcpy(input, base + input_at, length);
  // Wipes and frees the input copy on every return below. An empty input still has one allocated
  // byte, hence the same fallback to 1 as in the malloc.
  struct input_guard {
    uint8_t *p;
    uint32_t n;
    ~input_guard() {
      OPENSSL_cleanse(p, n ? n : 1);
      free(p);
    }
  } guard{input, length};

  rc = token_gate(r, &params.set);
  if (rc != 0) return reply(rc, 0);

  // As in update, the AES adapter produces the reply; it also receives the record, since the
  // lookup is already done.
  if (r->algorithm == KM_ALGORITHM_AES) return keymaster_aes_operation_finish(message, &params.set, input, length, r);

  uint8_t out[kFinishOut] = {};
  uint32_t out_length = sizeof(out);
  // Finish input of a signing operation is more data to sign; that of a
  // verification is the signature.
  if (r->purpose == KM_PURPOSE_SIGN && length != 0) {
    uint32_t ignored = 0;
    rc = r->algorithm == KM_ALGORITHM_HMAC ? keymaster_hmac_update(r, input, length)
         : r->algorithm == KM_ALGORITHM_EC ? keymaster_ecc_update(r, input, length, out, &ignored)
                                            : keymaster_rsa_update(r, input, length);
    if (rc != 0) {
      // A failure at this step ends the operation, and its handle answers
      // KM_ERROR_INVALID_OPERATION_HANDLE afterwards.
      kmstr_handle_pdelete(r);
      return reply(rc, 0);
    }
  }
  // RSA encryption and decryption take finish input like an update's.
  uint32_t head = 0;
  if (r->algorithm == KM_ALGORITHM_RSA && (r->purpose == KM_PURPOSE_ENCRYPT || r->purpose == KM_PURPOSE_DECRYPT) &&
      length != 0) {
    uint32_t used = 0;
    // head goes in as the room available and comes back as the number of bytes written.
    head = sizeof(out);
    rc = kmstr_update(handle, &params.set, input, length, &used, out, &head);
    if (rc != 0) {
      kmstr_handle_pdelete(r);
      return reply(rc, 0);
    }
    // What finish produces is placed behind the update's output. If the update wrote 256 bytes,
    // kmstr_finish starts at out + 256 with 256 bytes less room.
    out_length = sizeof(out) - head;
  }
  switch (r->algorithm) {
    case KM_ALGORITHM_HMAC:
      rc = keymaster_hmac_finish(r, input, length, out, &out_length);
      // Released whatever the result, so an HMAC or EC operation can be finished only once.
      kmstr_handle_pdelete(r);
      break;
    case KM_ALGORITHM_EC:
      rc = keymaster_ecc_finish(r, input, length, out, &out_length);
      kmstr_handle_pdelete(r);
      break;
    default: {
      if (r->purpose == KM_PURPOSE_VERIFY && length == 0) {
        KM_LOG("keymaster verify failed for empty message\n");
        KM_LOG("finish err\n");
        return reply(KM_ERROR_VERIFICATION_FAILED, 0);
      }
      // rc is still 0 from the steps above, so encryption and decryption go straight on to
      // kmstr_finish.
      if (r->purpose == KM_PURPOSE_SIGN || r->purpose == KM_PURPOSE_VERIFY) rc = keymaster_rsa_finish(r);
      uint32_t statement = 0;
      if (rc == 0) {
        rc = kmstr_finish(handle, &params.set, input, length, out + head, &out_length, &statement);
        // kmstr_finish counts only its own bytes, so the update's part is added for the total: 256
        // from the update and 0 from finish give 256.
        if (rc == 0) out_length += head;
      } else {
        kmstr_handle_pdelete(r);
      }
      if (rc < 0) KM_LOG("finish err\n");
      // The length in the reply includes the 4-byte prefix: 300 bytes of output are announced as
      // 304 and start 4 bytes past the header.
      if (rc == 0 && statement != 0) {
        // u32 statement length, then the statement and its signature.
        reply(0, out_length + 4);
        km_put_u32le(base + KM_TCI_HEADER_SIZE, statement);
        memcpy(base + KM_TCI_HEADER_SIZE + 4, out, out_length);
        OPENSSL_cleanse(out, sizeof(out));
        return;
      }
      break;
    }
  }
  // On failure out_length may still be the capacity given to the engine, so it is cleared before
  // it can drive the copy below.
  if (rc != 0) out_length = 0;
  reply(rc, out_length);
  if (out_length) memcpy(base + KM_TCI_HEADER_SIZE, out, out_length);
  OPENSSL_cleanse(out, sizeof(out));
}

// Fills the hook table that kmstr_begin consults. Each begin calls this, and the flag makes the
// repeats return at once. A new algorithm that goes through kmstr_begin needs its hook registered
// before its first begin.
extern "C" void keymaster_engines_init(void) {
  static bool done = false;
  if (done) return;
  done = true;
  keymaster_register_begin_setup(KM_ALGORITHM_RSA, rsa_setup);
  keymaster_aes_register_setup();
  keymaster_ecc_register_setup();
}
