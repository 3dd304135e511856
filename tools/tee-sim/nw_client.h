// The normal world's TEE clients as the phone's Android side sends them:
// gatekeeper requests (driver 120, a 4 KiB command buffer) and keymaster
// requests (driver 101) through the normal-world driver: the phone's in
// this process, or a running phone's through its socket (DriverPort).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nwsim {
class NormalWorld;
struct DriverReply;
}

namespace teesim {

class DriverPort;

inline constexpr uint32_t kDriverFingerprint = 100;
inline constexpr uint32_t kDriverKeymaster = 101;
inline constexpr uint32_t kDriverGatekeeper = 120;

inline constexpr size_t kPasswordHandleSize = 58;
inline constexpr size_t kAuthTokenSize = 69;

// Gatekeeper error words of a reply.
enum GkError : uint32_t { kGkOk = 0, kGkInvalid = 1, kGkRetry = 2, kGkUnknown = 3 };

// The gatekeeper's longest password, and its command buffer.
inline constexpr size_t kGkMaxPassword = 1024;
inline constexpr size_t kGkBufferBytes = 0x1000;

struct GkEnrollResult {
  bool delivered = false;   // the request reached the service and came back
  std::string refused;      // why the client did not send it (empty when it did)
  uint32_t error = kGkUnknown;
  uint32_t retry_timeout_ms = 0;
  std::vector<uint8_t> handle; // 58 bytes on success
};

struct GkVerifyResult {
  bool delivered = false;
  std::string refused;
  uint32_t error = kGkUnknown;
  uint32_t retry_timeout_ms = 0;
  bool request_reenroll = false;
  std::vector<uint8_t> token; // 69 bytes on success
};

struct KmResult {
  bool delivered = false;
  int32_t result = 0; // the message's result word
  std::vector<uint8_t> reply;
};

class NwClient {
public:
  explicit NwClient(nwsim::NormalWorld &nw);
  // `port` must outlive the client.
  explicit NwClient(DriverPort &port) : _port(&port) {}

  // A new enrolment (no current handle), or a change of password that
  // proves the current one.
  GkEnrollResult gk_enroll(uint32_t uid, const std::string &password,
                           const std::vector<uint8_t> &current_handle = {},
                           const std::string &current_password = {});
  GkVerifyResult gk_verify(uint32_t uid, uint64_t challenge, const std::vector<uint8_t> &handle,
                           const std::string &password);
  // True when the request was delivered (the service answers nothing else).
  bool gk_delete_user(uint32_t uid);

  // One keymaster message: command word, then `payload` from offset 8.
  KmResult km_request(uint32_t command, const std::vector<uint8_t> &payload = {});

  // Why the last request did not come back ("stopped: ..."), or empty.
  const std::string &last_failure() const { return _last_failure; }

private:
  void note_failure(const nwsim::DriverReply &r);
  std::string _last_failure;
  std::optional<std::vector<uint8_t>> gk_exchange(std::vector<uint8_t> request);
  std::shared_ptr<DriverPort> _own; // the port over a NormalWorld given directly
  DriverPort *_port;
};

} // namespace teesim
