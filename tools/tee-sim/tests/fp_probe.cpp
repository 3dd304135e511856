// A secure-world program that drives the fingerprint application client
// against the phone's fingerprint service, one line per check:
//   identify rc=R fid=F v=V n=N     the identify query (2, 150)
//   long rc=R                       a request of 0x7fff1 bytes
//   max rc=R len=L                  a request of exactly 0x7fff0 bytes
//   short rc=R len=L guard=G        the identify result into a 10-byte buffer
//   null rc=R len=L                 a request without a data pointer
// then "fp probe ok".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fp_client.h"

int main() {
  unsigned char record[134];
  std::memset(record, 0xCC, sizeof record);
  int rc = wechat_fp_get_identify_result(record);
  uint32_t fid = 0;
  std::memcpy(&fid, record, 4);
  record[68] = 0;
  record[133] = 0;
  std::printf("identify rc=%d fid=%08x v=%s n=%s\n", rc, fid, reinterpret_cast<char *>(record + 4),
              reinterpret_cast<char *>(record + 69));

  std::vector<uint8_t> big(FP_CMD_PAYLOAD_MAX + 1, 0x11);
  uint32_t len = FP_CMD_PAYLOAD_MAX + 1;
  rc = fp_ipc_InvokeCommand(1, 7, nullptr, big.data(), &len);
  std::printf("long rc=%d\n", rc);
  len = FP_CMD_PAYLOAD_MAX;
  rc = fp_ipc_InvokeCommand(1, 7, nullptr, big.data(), &len);
  std::printf("max rc=%d len=%u\n", rc, len);

  unsigned char small[16];
  std::memset(small, 0xEE, sizeof small);
  len = 10;
  rc = fp_ipc_InvokeCommand(2, 150, nullptr, small, &len);
  std::printf("short rc=%d len=%u guard=%02x%02x\n", rc, len, small[10], small[15]);

  len = 134;
  rc = fp_ipc_InvokeCommand(2, 150, nullptr, nullptr, &len);
  std::printf("null rc=%d len=%u\n", rc, len);
  std::printf("fp probe ok\n");
  std::fflush(stdout);
  return 0;
}
