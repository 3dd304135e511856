// The gatekeeper's command entry: one enrol, verify or delete-user command
// laid out in the shared buffer (zq_gk_struct), answered in place.
#pragma once

#include <cstdint>

namespace gksvc {

// What the gate exchanges with the service: the first 4 KiB of the shared
// buffer. Every length in a request is checked against it.
constexpr uint32_t GK_CMD_BUFFER_LIMIT = 0x1000;
constexpr uint32_t GK_REQUEST_WORDS = 6;
constexpr uint32_t GK_REQUEST_HEADER = 24;

enum gk_command : uint8_t { GK_CMD_ENROLL = 1, GK_CMD_VERIFY = 2, GK_CMD_DELETE_USER = 3 };

constexpr int GK_EINVAL = -22;
constexpr int GK_EFAULT = -14;

// The command window of the shared buffer, read and written byte by byte.
struct zq_gk_struct {
  uint8_t bytes[GK_CMD_BUFFER_LIMIT];
};

// The six request words, copied out before the reply overwrites them.
struct zq_gk_request {
  uint32_t words[GK_REQUEST_WORDS];
};

int vesk_gatekeeper_invokeCommand(zq_gk_struct *buffer);
int vesk_gatekeeper_enroll(const zq_gk_request *copy, zq_gk_struct *buffer);
int vesk_gatekeeper_verify(const zq_gk_request *copy, zq_gk_struct *buffer);

}  // namespace gksvc
