// The list of open operations, begin's generic part, abort and release.
#include "kmcore/km_oplist.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_keyset.h"
#include "kmcore/km_platform.h"
#include "matrix_s/default_drbg.h"

// Keeps the open operations on a circular doubly linked list around a static head, ordered from
// least to most recently used. kmstr_begin builds a record off the list, fills it from the key
// blob and begin list, runs the algorithm's registered set-up and links it only once all of that
// has succeeded. A lookup by handle moves the record to the tail, so creation can end the one at
// the front when the slots are taken. kmstr_handle_pdelete unlinks a record, then wipes and frees
// it with its buffers.
keymaster_handler keymaster_handler_head;
uint32_t keymaster_handler_list_init_flag = 0;

namespace {

constexpr uint32_t kMaxAlgorithm = 128;
// Indexed directly by algorithm number, 0 to 128, hence the extra element. Registering a larger
// number has no effect.
keymaster_begin_setup_fn g_setup[kMaxAlgorithm + 1];

// Left in the links of a removed record, so that a stale use stands out instead of quietly walking
// the list.
constexpr uintptr_t kUnlinkedNext = 0xFADEBABE;
constexpr uintptr_t kUnlinkedPrev = 0xDEADBEEF;

// Takes a record that is not on the list, complete or half built: calloc left unset pointers null,
// and those are skipped. Contents are wiped before free because freed memory can be handed out
// again, and the record goes last since it holds the pointers.
void release_record(keymaster_handler *record) {
  if (record->data) {
    OPENSSL_cleanse(record->data, record->data_length);
    free(record->data);
  }
  if (record->blob) {
    OPENSSL_cleanse(record->blob, record->blob_length);
    free(record->blob);
  }
  if (record->cipher) {
    OPENSSL_cleanse(record->cipher, sizeof(*record->cipher));
    free(record->cipher);
  }
  if (record->mac) {
    OPENSSL_cleanse(record->mac, sizeof(*record->mac));
    free(record->mac);
  }
  OPENSSL_cleanse(record, sizeof(*record));
  free(record);
}

}  // namespace

extern "C" void keymaster_handler_list_init(void) {
  // Running the set-up again would reset the head and lose every linked record.
  if (keymaster_handler_list_init_flag != 0) return;
  keymaster_handler_list_init_flag = 1;
  keymaster_handler_head.next = &keymaster_handler_head;
  keymaster_handler_head.prev = &keymaster_handler_head;
}

extern "C" void keymaster_handler_list_add(keymaster_handler *record) {
  keymaster_handler_list_init();
  // On an empty list the tail is the head itself, so the same four assignments serve both cases.
  keymaster_handler *tail = keymaster_handler_head.prev;
  record->next = &keymaster_handler_head;
  record->prev = tail;
  tail->next = record;
  keymaster_handler_head.prev = record;
}

extern "C" void keymaster_handler_list_remove(keymaster_handler *record) {
  // The record must be linked: after a first removal its links no longer point at records, and a
  // second removal would write through them.
  record->prev->next = record->next;
  record->next->prev = record->prev;
  record->next = reinterpret_cast<keymaster_handler *>(kUnlinkedNext);
  record->prev = reinterpret_cast<keymaster_handler *>(kUnlinkedPrev);
}

extern "C" keymaster_handler *keymaster_handler_find(uint64_t handle) {
  keymaster_handler_list_init();
  for (keymaster_handler *r = keymaster_handler_head.next; r != &keymaster_handler_head; r = r->next)
    if (r->handle == handle) {
      // The list runs from the least to the most recently used operation.
      keymaster_handler_list_remove(r);
      keymaster_handler_list_add(r);
      return r;
    }
  return nullptr;
}

extern "C" uint32_t keymaster_handler_count(void) {
  keymaster_handler_list_init();
  uint32_t n = 0;
  for (keymaster_handler *r = keymaster_handler_head.next; r != &keymaster_handler_head; r = r->next) ++n;
  return n;
}

extern "C" int keymaster_handler_create(keymaster_handler **record) {
  if (record == nullptr) return KM_ERROR_INVALID_ARGUMENT;
  *record = nullptr;
  keymaster_handler_list_init();
  // A client that began an operation and went away must not hold its slot
  // for good: with every slot taken the least recently used operation goes,
  // and its handle answers KM_ERROR_INVALID_OPERATION_HANDLE from then on.
  while (keymaster_handler_count() >= KM_MAX_OPERATIONS) {
    // The front record is the one unused for longest. Each pass removes one, so the loop ends. A
    // record pointer the caller kept from before this call may no longer be valid.
    keymaster_handler *oldest = keymaster_handler_head.next;
    KM_LOG("keymaster %u operations open, the least recently used one is ended\n", KM_MAX_OPERATIONS);
    kmstr_handle_pdelete(oldest);
  }
  // Zeroed memory matters: release_record relies on null pointers, and the token flag must start
  // clear.
  auto *r = static_cast<keymaster_handler *>(calloc(1, sizeof(keymaster_handler)));
  if (r == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  // Handle 0 means "no operation" to abort, and a handle must name one
  // operation only: draw again in either case.
  for (int attempt = 0;; ++attempt) {
    unsigned char raw[8];
    // Up to eight draws are tried. The record owns no buffers yet and is not linked, so a plain
    // free is enough.
    if (attempt == 8 || kmstr_generate_random(raw, sizeof(raw)) != 0) {
      free(r);
      KM_LOG("keymaster generate operation handle failed\n");
      return KM_ERROR_UNKNOWN_ERROR;
    }
    uint64_t h = 0;
    memcpy(&h, raw, sizeof(h));
    if (h != 0 && keymaster_handler_find(h) == nullptr) {
      r->handle = h;
      break;
    }
  }
  *record = r;
  return 0;
}

extern "C" void keymaster_register_begin_setup(uint32_t algorithm, keymaster_begin_setup_fn fn) {
  if (algorithm <= kMaxAlgorithm) g_setup[algorithm] = fn;
}

extern "C" int kmstr_begin(uint32_t purpose, const keymaster_blob_t *blob, const keymaster_key_param_set_t *params,
                           uint64_t *handle, uint8_t *nonce, uint32_t *nonce_length) {
  if (blob == nullptr || blob->key_material == nullptr || handle == nullptr) return KM_ERROR_UNKNOWN_ERROR;
  keymaster_handler *r = nullptr;
  int rc = keymaster_handler_create(&r);
  if (rc != 0) return rc;
  if (params != nullptr) {
    for (uint32_t i = 0; i < params->length; ++i) {
      const keymaster_key_param_t &p = params->params[i];
      // A tag missing from the list leaves its field at 0.
      if (p.tag == KM_TAG_PADDING) r->padding = p.integer;
      if (p.tag == KM_TAG_DIGEST) r->digest = p.integer;
    }
  }
  r->purpose = purpose;
  r->direction = purpose;
  // The record keeps its own copy, so the caller may wipe its blob after the call. The size of at
  // least 1 avoids malloc(0), which may return null without being out of memory.
  r->blob = static_cast<uint8_t *>(malloc(blob->key_material_size ? blob->key_material_size : 1));
  if (r->blob == nullptr) {
    release_record(r);
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  memcpy(r->blob, blob->key_material, blob->key_material_size);
  r->blob_length = blob->key_material_size;
  // The key decides the algorithm, whatever the begin list names.
  if (keymaster_blob_algorithm(r->blob, r->blob_length, &r->algorithm) != 0) {
    release_record(r);
    return KM_ERROR_UNKNOWN_ERROR;
  }

  if (r->algorithm == KM_ALGORITHM_AES && purpose != KM_PURPOSE_ENCRYPT && purpose != KM_PURPOSE_DECRYPT) {
    KM_LOG("keymaster aes begin purpose err, %d\n", static_cast<int>(purpose));
    release_record(r);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  // The number comes from the key blob, so it is bounded before indexing; 129 gives no hook and is
  // answered as unsupported.
  keymaster_begin_setup_fn setup = r->algorithm <= kMaxAlgorithm ? g_setup[r->algorithm] : nullptr;
  if (setup == nullptr) {
    KM_LOG("keymaster begin: algorithm %u is not available\n", r->algorithm);
    release_record(r);
    return KM_ERROR_UNSUPPORTED_ALGORITHM;
  }
  // A failed set-up must not leave a half-made operation behind.
  rc = setup(r, params, nonce, nonce_length);
  if (rc != 0) {
    release_record(r);
    return rc;
  }
  *handle = r->handle;
  // Linked last, so a lookup can only find operations whose set-up succeeded.
  keymaster_handler_list_add(r);
  return 0;
}

extern "C" void kmstr_handle_pdelete(keymaster_handler *record) {
  if (record == nullptr) return;
  keymaster_handler_list_remove(record);
  release_record(record);
}

extern "C" int kmstr_abort(uint64_t handle) {
  // Handle 0 matches nothing, because keymaster_handler_create does not issue it.
  keymaster_handler *r = keymaster_handler_find(handle);
  if (r == nullptr) return KM_ERROR_INVALID_OPERATION_HANDLE;
  kmstr_handle_pdelete(r);
  return 0;
}

extern "C" uint64_t kmstr_get_timestamp(void) {
  km_system_time_t now{};
  if (GetSystemTime(&now) != 0) return 0;
  // Milliseconds, widened to 64 bits before multiplying: 12 s and 345 ms give 12345. A failed
  // clock read gives 0.
  return static_cast<uint64_t>(now.seconds) * 1000u + now.milliseconds;
}

extern "C" int keymaster_random(void * /*context*/, unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) return -1;
  return matrixCryptoGetPrngData(buffer, length, nullptr);
}
