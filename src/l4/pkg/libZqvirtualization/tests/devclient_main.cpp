// The client program of the end-to-end test. Each step that fails ends the
// program with its own exit status; 0 means every step held.
#include <cstdio>
#include <cstring>
#include <string>

#include <l4host/hooks.h>

#include "test_device.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/device.h"
#include "zqcommon/log.h"

namespace {

using testdev::request;

// Runs the device API once from start to finish against a live service and turns the first broken
// expectation into the exit status. The macro returns from the enclosing function, so it ends the
// program only when used directly in main. The steps build on each other: the capability received
// in step 12 is called in step 13, and the last step expects the slot count back at its starting
// value. The two log calls are not checked here; device_e2e_test looks for their output at the log
// program.
#define STEP(code, cond)                                                                                           \
  do {                                                                                                             \
    if (!(cond)) {                                                                                                 \
      std::printf("devclient: step %d failed: %s\n", code, #cond);                                               \
      std::fflush(stdout);                                                                                         \
      return code;                                                                                                 \
    }                                                                                                              \
  } while (0)

} // namespace

int main() {
  uint32_t dev = 0, session = 0, second = 0;
  STEP(10, tvm_get(&dev, "test_dev") == 0);
  // Taken after tvm_get, so the slot of dev is part of the baseline and may stay in use at the
  // end.
  const unsigned base = l4h_cap_alloc_used();
  STEP(11, tvm_open_dev(dev, &session) == 0);

  d_msg caps = request(1, {testdev::kCaps, 1});
  STEP(12, tvm_op_dev(session, &caps, 1) == 0 && caps.data[0] == 0x11);
  const uint32_t ping = d_msg_get_cap(&caps, 0);
  d_msg p = request(0, {'P'});
  // A reply without capabilities has its length at index 1 and its payload from index 2.
  STEP(13, tvm_op_dev(ping, &p, 1) == 0 && p.data[1] == 4 && std::memcmp(&p.data[2], "pong", 4) == 0);

  d_msg big{};
  big.data[0] = 2;
  big.data[9] = 191; // 4*2 + 2 + 191 = 201
  STEP(14, tvm_op_dev(session, &big, 0) == -4);

  d_msg empty = request(0, {});
  STEP(15, tvm_op_dev(session, &empty, 0) == 0 && empty.data[0] == 0x10 && empty.data[1] == 0);

  const unsigned before_two = l4h_cap_alloc_used();
  d_msg two = request(2, {testdev::kCaps, 1, 0xAB});
  // Two capabilities are asked for and one arrives, so the length moves from index 9 to 5 and the
  // third payload byte to 8. The slot reserved for the missing one must be free again, hence plus
  // one and not plus two.
  STEP(16, tvm_op_dev(session, &two, 0) == 0 && two.data[0] == 0x11 && two.data[5] == 3 && two.data[8] == 0xAB &&
               l4h_cap_alloc_used() == before_two + 1);

  const unsigned before_refused = l4h_cap_alloc_used();
  STEP(17, tvm_open_dev(dev, &second) == -341 && l4h_cap_alloc_used() == before_refused);

  // Longer than one log line holds: the log program is expected to receive "[E]" and 196 of the
  // 300 characters.
  log_error("%s", std::string(300, 'x').c_str());
  unsigned char bytes[99];
  for (int i = 0; i < 99; ++i)
    bytes[i] = static_cast<unsigned char>(i);
  // Three bytes more than the dump shows; 96 appear in hex, followed by "...".
  log_print_buf(bytes, 99);

  d_msg silent = request(0, {testdev::kSilent});
  STEP(18, tvm_op_dev(session, &silent, 1) == -1);

  // Unmap both received capabilities before release_src frees their slots, otherwise a freed slot
  // could be handed out again while still holding a mapping.
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(ping, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(d_msg_get_cap(&two, 0), 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
  unsigned long received[2] = {ping, d_msg_get_cap(&two, 0)};
  release_src(2, received);
  STEP(19, tvm_close_dev(dev, session) == 0 && l4h_cap_alloc_used() == base);
  std::printf("devclient done\n");
  std::fflush(stdout);
  return 0;
}
