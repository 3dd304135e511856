// The keymaster command entry: dispatch, the error reply, commands 29 and 101.
#include <cstring>

#include "kmcore/km_authtoken.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_handlers.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"

namespace {

using handler_fn = void (*)(void *);

// Maps a command to the handler that writes its own reply. A null result is no error yet: the
// entry function serves some further commands itself.
handler_fn handler_for(uint32_t command) {
  switch (command) {
    case KM_CMD_GENERATE_KEY: return keymaster_generate_key;
    case KM_CMD_GET_SUPPORT_ALGO: return keymaster_get_support_algo;
    case KM_CMD_GET_SUPPORT_BLOCK_MODE: return keymaster_get_support_block_mode;
    case KM_CMD_GET_SUPPORT_PADDING: return keymaster_get_support_padding;
    case KM_CMD_GET_SUPPORT_DIGESTS: return keymaster_get_support_digests;
    case KM_CMD_GET_SUPPORT_IMPORT_FORMAT: return keymaster_get_support_import_format;
    case KM_CMD_GET_SUPPORT_EXPORT_FORMAT: return keymaster_get_support_export_format;
    case KM_CMD_GET_KEY_CHARACTERISTICS: return keymaster_get_key_characteristics;
    case KM_CMD_IMPORT_KEY: return keymaster_import_key;
    case KM_CMD_EXPORT_KEY: return keymaster_export_key;
    case KM_CMD_DELETE_KEY: return keymaster_delete_key;
    case KM_CMD_BEGIN: return keymaster_begin;
    case KM_CMD_UPDATE: return keymaster_update;
    case KM_CMD_FINISH: return keymaster_finish;
    default: return nullptr;
  }
}

// Commands that hand out or use the per-boot token key or the HUK, or wipe
// stored state, are for the secure world's own services only.
bool secure_world_only(uint32_t command) {
  return command == KM_CMD_GET_HMAC_KEY || command == KM_CMD_AUTHTOKEN_MAC || command == KM_CMD_PASSWORD_SIGN ||
         command == KM_CMD_FIRST_TIME_BOOT;
}

}  // namespace

// Replaces the whole header with zeros and sets the result word, so nothing of the request's
// header remains in the reply. The bytes after the header are untouched.
extern "C" void keymaster_return_error(void *message, int code) {
  uint8_t header[KM_TCI_HEADER_SIZE] = {};
  km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(code));
  memcpy(message, header, sizeof(header));
}

// Replies with the token key behind the header, its length in word 0 and the status in the result
// word.
extern "C" void keymaster_get_hmac_key(void *message) {
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  unsigned char key[256] = {};
  uint32_t length = 0;
  int status = kmstr_get_hmac_key(key, &length);
  km_hdr_put_u32(header, KM_MSG_WORD(0), length);
  km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(status));
  memcpy(message, header, sizeof(header));
  // The key bytes go out only on success and only if the reported length fits the local buffer;
  // otherwise the reply is just the header.
  if (status == 0 && length <= sizeof(key)) memcpy(static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE, key, length);
  memset(key, 0, sizeof(key));
}

// Clears the RPMB index and resets the named key. Any guard value other than the expected one
// makes the call do nothing, without an error.
extern "C" void keymaster_first_time_boot(uint32_t guard) {
  if (guard != KM_FIRST_BOOT_GUARD) return;
  keymaster_rpmb_clear_index();
  keymaster_set_named_key_reset();
}

// Runs one command and leaves the reply in message. The return value is no success flag: it is -1
// even for served commands, and only an abort returns its own result. Callers must read the result
// word.
extern "C" int vesk_keymaster_invokeCommand(tciMessage_t *message) {
  if (message == nullptr) return -1;
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message->header, sizeof(header));
  // Taken from the local copy, so the world check and the dispatch below act on the same value
  // even if the message changes meanwhile.
  uint32_t command = km_hdr_get_u32(header, KM_MSG_COMMAND);

  // Must stay ahead of every dispatch, or a restricted command would run before its caller's world
  // is known.
  if (secure_world_only(command) && keymaster_get_client_world() != KM_CLIENT_SECURE_WORLD) {
    KM_LOG("keymaster command %u is served to secure-world clients only\n", command);
    keymaster_return_error(message, KM_ERROR_UNIMPLEMENTED);
    return -1;
  }

  if (handler_fn fn = handler_for(command)) {
    fn(message);
    return -1;
  }
  switch (command) {
    case KM_CMD_NOP:
      return -1;
    case KM_CMD_ABORT: {
      // Handle 0 names no operation and gives -1 without calling kmstr_abort.
      uint64_t handle = km_hdr_get_u64(header, KM_MSG_WORD(0));
      int result = handle != 0 ? kmstr_abort(handle) : -1;
      km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(result));
      memcpy(message->header, header, sizeof(header));
      return result;
    }
    case KM_CMD_GET_HMAC_KEY:
      keymaster_get_hmac_key(message);
      return -1;
    case KM_CMD_AUTHTOKEN_MAC:
      // The token lies inside the header: work on the copy, then write it back.
      keymaster_gatekeeper_authtoken_encrypt(reinterpret_cast<tciMessage_t *>(header));
      memcpy(message->header, header, sizeof(header));
      return -1;
    case KM_CMD_PASSWORD_SIGN:
      keymaster_gatekeeper_password_encrypt(message);
      return -1;
    case KM_CMD_FIRST_TIME_BOOT:
      // The guard travels in the request's result word, which has no other use on the way in.
      keymaster_first_time_boot(km_hdr_get_u32(header, KM_MSG_RESULT));
      return -1;
    default:
      KM_LOG("keymaster cmd err command=%d\n", static_cast<int>(command));
      // An unknown command must not look like a success: only the result
      // word changes, the rest of the message stays as sent.
      km_hdr_put_u32(message->header, KM_MSG_RESULT, static_cast<uint32_t>(KM_ERROR_UNIMPLEMENTED));
      return -1;
  }
}
