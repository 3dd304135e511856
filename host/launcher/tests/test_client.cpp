// A program for the launcher's tests: calls "peer" and reports on its console.
#include <l4host/l4.h>

#include <cstdio>

int main() {
  l4_cap_idx_t peer = l4re_env_get_cap("peer");
  for (int i = 0; i < 3; ++i) {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{1};
    l4_msgtag_t t = ios.call(peer);
    l4_uint32_t v = 0;
    ios >> v;
    std::printf("client got %u err %ld\n", v, l4_ipc_error(t, l4_utcb()));
  }
  std::fflush(stdout);
  return 0;
}
