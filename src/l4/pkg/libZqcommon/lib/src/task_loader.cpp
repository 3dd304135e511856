// Client of the platform loader: start a program image as a sub task.
#include "zqcommon/task_loader.h"

#include <cstdio>
#include <cstring>

#include "zqcommon/env_cap.h"
#include "zqcommon/simple_malloc.h"
#include "zqcommon/thread_server.h"

namespace {

// Sends one start request to the loader and waits for its answer. The two quota variants only
// choose which capabilities go out and which receive windows are opened, then share call_loader,
// which first makes sure that the loader capability is known. startTask brings an allocator of its
// own, served by a second thread, because the calling thread is blocked in the request and could
// not answer on that gate meanwhile.
constexpr unsigned kNameOffset = 8;

// Loader capability, looked up until it is once found valid.
unsigned char __init = 0;
l4_cap_idx_t server = L4_INVALID_CAP;

bool find_loader() {
  if (__init != 0)
    return true;
  uint32_t cap = L4_INVALID_CAP;
  if (zq_env_find_cap("zel_task_loader", &cap) != 0 || l4_is_invalid_cap(cap)) {
    std::printf("Could not get capability slot!\n");
    return false;
  }
  const long valid = l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, cap));
  std::printf("LoaderLib:  server.validate = %x\n", static_cast<unsigned>(valid));
  if (valid != 1) {
    std::printf("Could not get capability slot!\n");
    return false;
  }
  server = cap;
  __init = 1;
  return true;
}

// One start request: the name, the handed-over capabilities as map items,
// receive windows for the capabilities the loader hands back.
int call_loader(const char *name, const l4_cap_idx_t *give, unsigned ngive, const l4_cap_idx_t *take,
                unsigned ntake) {
  // Nothing is sent when the loader cannot be found, and the caller gets 1.
  if (!find_loader())
    return 1;
  l4_utcb_t *utcb = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
  const size_t n = name != nullptr ? std::strlen(name) : 0;
  mr->mr[0] = ZQ_LOADER_OP_START;
  mr->mr[1] = static_cast<uint32_t>(n);
  unsigned words = 2;
  // A name above the limit is left out, though word 1 still carries its full length. Otherwise it
  // takes whole words: 5 characters need (5 + 3) / 4 = 2, so words becomes 4 and the map items
  // start at mr[4].
  if (n <= ZQ_LOADER_NAME_MAX) {
    std::memcpy(&mr->bytes[kNameOffset], name, n);
    words += static_cast<unsigned>((n + 3) / 4);
  }
  for (unsigned i = 0; i < ngive; ++i) {
    mr->mr[words + 2 * i] = static_cast<uint32_t>(l4_map_obj_control(0, 0));
    mr->mr[words + 2 * i + 1] = l4_obj_fpage(give[i], 0, L4_CAP_FPAGE_RWSD).raw;
  }
  l4_buf_regs_t *br = l4_utcb_br_u(utcb);
  br->bdr = 0;
  for (unsigned i = 0; i < ntake; ++i)
    br->br[i] = (take[i] & L4_CAP_MASK) | L4_RCV_ITEM_SINGLE_CAP;
  // A zero entry ends the list of receive windows, at br[2] when two capabilities are taken.
  br->br[ntake] = 0;
  std::printf("[%s][%d] before call\n", __func__, __LINE__);
  const l4_msgtag_t tag = l4_ipc_call(server, utcb, l4_msgtag(0, words, ngive, 0), L4_IPC_NEVER);
  int result = 0;
  if (long err = l4_ipc_error(tag, utcb); err != 0) {
    // IPC errors are moved to -2000 and below, so error 2 is returned as -2002; a delivered
    // request returns the label of the loader's reply instead.
    result = -2000 - static_cast<int>(err);
  } else {
    std::printf("[%s][%d] after call\n", __func__, __LINE__);
    result = static_cast<int>(l4_msgtag_label(tag));
  }
  if (result != 0)
    std::printf("call loader fail code = %d ,%s\n", result, l4sys_errtostr(result));
  return result;
}

// The thread starts on the first call and then serves the allocator objects of later startTask
// calls too.
Thread_server &loader_thread_server() {
  static Thread_server ts;
  return ts;
}

} // namespace

int startTask_with_quota(const char *name, l4_cap_idx_t task, l4_cap_idx_t second, l4_cap_idx_t allocator) {
  const l4_cap_idx_t take[2] = {task, second};
  return call_loader(name, &allocator, 1, take, 2);
}

int pd_startTask_with_quota(const char *name, l4_cap_idx_t first, l4_cap_idx_t second_gate, l4_cap_idx_t task) {
  const l4_cap_idx_t give[2] = {first, second_gate};
  return call_loader(name, give, 2, &task, 1);
}

int startTask(const char *name, l4_cap_idx_t task, l4_cap_idx_t second) {
  Thread_server &ts = loader_thread_server();
  // Lives on the heap because the gate's label is its address, which the server thread still uses
  // after this function has returned.
  auto *malloc_obj = new Simple_malloc(SIMPLE_MALLOC_DEFAULT_QUOTA, L4Re::Env::env()->mem_alloc());
  const L4::Cap<void> gate = ts.bind_server_obj(malloc_obj);
  std::printf("loaderLib malloc ipc_gate = %x\n", gate.cap());
  const int r = startTask_with_quota(name, task, second, gate.cap());
  if (r != 0)
    std::printf("Create task failed!");
  return r;
}
