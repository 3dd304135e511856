// A secure-world test client of the gate's services:
//   gate_probe time            one TZ_reetime request; prints "time S US"
//   gate_probe log N           N numbered TZ_log lines of 150 characters,
//                              in bursts of 100 lines 10 ms apart
//   gate_probe msg TYPE VALUE  one TZ_msg message; prints its answer
//   gate_probe key ID          one TZ_key request for key ID; prints its answer
//   gate_probe memory FILE     maps the region named in FILE ("phys size")
//                              twice and releases it; prints each status
//   gate_probe vfs-hold FILE   opens a TZ_vfs session ("vfs open R"), keeps
//                              it until FILE exists, closes it ("vfs closed")
//   gate_probe vfs-open        one TZ_vfs open ("vfs open R"), closed again
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <l4host/l4.h>

#include "vmbridge/dataspace.h"
#include "vmbridge/device.h"
#include "zqcommon/log.h"

namespace {

// One TZ_memory request {op, phys, size, flag}; the i32 status, or -1000
// when the exchange failed; the dataspace capability when one came.
int memory_op(uint32_t session, uint8_t op, uint32_t phys, uint32_t size, uint32_t *cap) {
  _ds_msg caps{};
  caps.cap_count = op == 0 ? 1 : 0;
  _user_msg user{};
  user.len = 10;
  user.user_msg[0] = op;
  std::memcpy(user.user_msg + 1, &phys, 4);
  std::memcpy(user.user_msg + 5, &size, 4);
  d_msg m{};
  if (assemble_dev_msg(caps, user, &m) != 0 || tvm_op_dev(session, &m, 1) < 0 ||
      disassemble_dev_msg(&caps, &user, m) != 0 || user.len < 5)
    return -1000;
  int32_t status;
  std::memcpy(&status, user.user_msg + 1, 4);
  if (cap && caps.cap_count >= 1)
    *cap = caps.caps[0];
  return status;
}

} // namespace

int main(int argc, char **argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  l4_utcb_t *u = l4_utcb();
  if (what == "time") {
    const l4_cap_idx_t c = l4re_env_get_cap("TZ_reetime");
    const l4_msgtag_t t = l4_ipc_call(c, u, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
    if (l4_ipc_error(t, u) != 0 || l4_msgtag_words(t) < 2) {
      std::printf("time failed\n");
      return 1;
    }
    std::printf("time %u %u\n", l4_utcb_mr_u(u)->mr[0], l4_utcb_mr_u(u)->mr[1]);
  } else if (what == "log" && argc > 2) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      // The normal world reads the ring every 20 ms and the ring keeps no
      // read position: a writer that fills it faster overwrites lines not
      // yet read. Bursts of 100 lines (16 KiB) 10 ms apart stay far below.
      if (i != 0 && i % 100 == 0)
        usleep(10000);
      std::string body(140, static_cast<char>('a' + i % 26));
      log_info("line %05d %s end\n", i, body.c_str());
    }
    std::printf("log done %d\n", n);
  } else if (what == "msg" && argc > 3) {
    const l4_cap_idx_t c = l4re_env_get_cap("TZ_msg");
    l4_utcb_mr_u(u)->mr[0] = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    l4_utcb_mr_u(u)->mr[1] = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const l4_msgtag_t t = l4_ipc_call(c, u, l4_msgtag(4, 2, 0, 0), L4_IPC_NEVER);
    std::printf("msg label %ld words %u word0 %d\n", static_cast<long>(l4_msgtag_label(t)), l4_msgtag_words(t),
                l4_msgtag_words(t) ? static_cast<int>(l4_utcb_mr_u(u)->mr[0]) : 0);
  } else if (what == "key" && argc > 2) {
    const l4_cap_idx_t c = l4re_env_get_cap("TZ_key");
    l4_utcb_mr_u(u)->mr[0] = 49;
    l4_utcb_mr_u(u)->mr[1] = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const l4_msgtag_t t = l4_ipc_call(c, u, l4_msgtag(0, 2, 0, 0), L4_IPC_NEVER);
    std::printf("key label %ld words %u word0 %d\n", static_cast<long>(l4_msgtag_label(t)), l4_msgtag_words(t),
                l4_msgtag_words(t) ? static_cast<int>(l4_utcb_mr_u(u)->mr[0]) : 0);
  } else if (what == "memory" && argc > 2) {
    unsigned long phys = 0, size = 0;
    FILE *f = std::fopen(argv[2], "r");
    if (f == nullptr || std::fscanf(f, "%lx %lx", &phys, &size) != 2)
      return 2;
    std::fclose(f);
    uint32_t session = 0, cap = 0;
    if (tvm_open_dev(l4re_env_get_cap("TZ_memory"), &session) != 0) {
      std::printf("memory open failed\n");
      return 1;
    }
    const int first = memory_op(session, 0, uint32_t(phys), uint32_t(size), &cap);
    const int second = memory_op(session, 0, uint32_t(phys), uint32_t(size), nullptr);
    const int released = memory_op(session, 3, uint32_t(phys), uint32_t(size), nullptr);
    std::printf("memory %d %d %d\n", first, second, released);
  } else if ((what == "vfs-hold" && argc > 2) || what == "vfs-open") {
    const uint32_t dev = l4re_env_get_cap("TZ_vfs");
    uint32_t session = 0;
    const int r = tvm_open_dev(dev, &session, 0);
    std::printf("vfs open %d\n", r);
    std::fflush(stdout);
    if (r == 0) {
      while (what == "vfs-hold" && ::access(argv[2], F_OK) != 0)
        l4_usleep(10000);
      tvm_close_dev(dev, session, 0);
      std::printf("vfs closed\n");
    }
  } else {
    std::fprintf(stderr, "usage: gate_probe time | log N | msg TYPE VALUE | key ID | memory FILE | vfs-hold FILE | vfs-open\n");
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
