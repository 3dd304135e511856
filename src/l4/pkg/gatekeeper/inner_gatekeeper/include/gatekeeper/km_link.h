// The gatekeeper's link to the keymaster: command 31 signs a password
// handle, command 30 MACs an auth token, both in one tciMessage_t.
#pragma once

#include <cstdint>

namespace gatekeeper {

enum km_link_purpose : uint32_t {
  KM_LINK_SIGN_PASSWORD = 16,
  KM_LINK_AUTH_TOKEN = 32,
};

constexpr uint32_t KM_COMMAND_AUTH_TOKEN = 30;
constexpr uint32_t KM_COMMAND_SIGN_PASSWORD = 31;
constexpr uint32_t KM_TCI_HEADER = 104;
constexpr uint32_t KM_MSG_RESULT_OFFSET = 4;
constexpr uint32_t KM_MSG_FLAG_OFFSET = 8;
constexpr uint32_t KM_MSG_BLOCK_OFFSET = 16;

// The 81-byte block of command 31: the 25 handle header bytes, the u32
// password length, 20 unused bytes, the 32-byte signature.
constexpr uint32_t KM_SIGN_BLOCK_SIZE = 81;
constexpr uint32_t KM_SIGN_LENGTH_OFFSET = 25;
constexpr uint32_t KM_SIGN_SIGNATURE_OFFSET = 49;
// Command 30 carries the 69-byte token; its MAC starts at 37.
constexpr uint32_t KM_TOKEN_BLOCK_SIZE = 69;
constexpr uint32_t KM_TOKEN_MAC_OFFSET = 37;

// The longest password the gatekeeper accepts (bytes).
constexpr uint32_t GK_MAX_PASSWORD_LENGTH = 1024;

struct km_link_request {
  uint32_t purpose;
  uint8_t block[KM_SIGN_BLOCK_SIZE];
  const uint8_t *password;  // purpose 16 only
  uint32_t password_length;
};

// Marks the next signature request as made for an enrolment (word +8).
void gk_link_set_enrolling(bool enrolling);

// 0 with the block updated from the keymaster's answer, or -1.
int vesk_gatekeeper_communicate_with_keymaster(km_link_request *request);

}  // namespace gatekeeper
