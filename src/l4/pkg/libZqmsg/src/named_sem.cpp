// Client of the "TZ_sem" semaphore service: create, wait (polling), signal,
// delete.
#include "zqmsg/named_sem.h"

#include <cstdio>
#include <cstring>

#include <l4host/l4.h>

#include "zqcommon/env_cap.h"

namespace {

constexpr uint32_t kMissing = static_cast<uint32_t>(-2);

// The "TZ_sem" capability as last looked up (invalid before main).
uint32_t g_sem_cap = L4_INVALID_CAP;

bool lookup() {
  if (zq_env_find_cap("TZ_sem", &g_sem_cap) != 0) {
    g_sem_cap = kMissing;
    return false;
  }
  return l4_is_valid_cap(g_sem_cap);
}

// One call with `words` request words already in the registers; false on an
// IPC failure.
bool call(unsigned words, l4_msgtag_t *tag) {
  l4_utcb_t *utcb = l4_utcb();
  *tag = l4_ipc_call(g_sem_cap, utcb, l4_msgtag(0, words, 0, 0), L4_IPC_NEVER);
  return l4_ipc_error(*tag, utcb) == 0;
}

uint32_t reply_word(l4_msgtag_t tag, unsigned i, uint32_t fallback) {
  return l4_msgtag_words(tag) > i ? l4_utcb_mr()->mr[i] : fallback;
}

// Reply word 0 of a two- or three-word request (signal, wait, delete).
int simple_op(unsigned words, uint32_t fallback, int *result) {
  l4_msgtag_t tag;
  if (!call(words, &tag))
    return -2;
  *result = static_cast<int>(reply_word(tag, 0, fallback));
  return 0;
}

} // namespace

extern "C" {

int zq_cre_sem(unsigned long *id, int first_count, int second_count, const char *name) {
  if (id == nullptr || name == nullptr || !lookup())
    return -1;
  const size_t n = std::strlen(name);
  // A longer name does not fit the message registers; cutting it would make
  // two different names one semaphore.
  if (n > ZQ_SEM_NAME_MAX)
    return -1;
  l4_msg_regs_t *mr = l4_utcb_mr();
  mr->mr[0] = ZQ_SEM_OP_CREATE;
  mr->mr[1] = static_cast<uint32_t>(first_count);
  mr->mr[2] = static_cast<uint32_t>(second_count);
  mr->mr[3] = static_cast<uint32_t>(n);
  std::memcpy(&mr->bytes[16], name, n);
  const unsigned words = 4 + static_cast<unsigned>((n + 3) / 4);
  l4_msgtag_t tag;
  if (!call(words, &tag))
    return -2;
  if (l4_msgtag_words(tag) < 2)
    return -1;
  *id = l4_utcb_mr()->mr[0];
  return static_cast<int>(l4_utcb_mr()->mr[1]);
}

int zq_wai_sem(unsigned long id, int count, unsigned long timeout) {
  if (!lookup())
    return -1;
  unsigned long tries = timeout / ZQ_SEM_POLL_MS;
  for (;;) {
    l4_msg_regs_t *mr = l4_utcb_mr();
    mr->mr[0] = ZQ_SEM_OP_WAIT;
    mr->mr[1] = static_cast<uint32_t>(id);
    mr->mr[2] = static_cast<uint32_t>(count);
    int status = 0;
    // An empty reply is no grant: read it as "not available now".
    if (simple_op(3, 1, &status) != 0) {
      std::printf("zq_wai_sem ==> call ios.call failed!\n");
      return -2;
    }
    if (status == ZQ_SEM_STATUS_ACQUIRED || status == ZQ_SEM_STATUS_END)
      return status;
    if (timeout != ZQ_SEM_WAIT_FOREVER) {
      // A time-out below one poll period still gets its one request.
      if (tries <= 1)
        return status;
      --tries;
    }
    l4_sleep(ZQ_SEM_POLL_MS);
  }
}

int zq_sig_sem(unsigned long id, int count) {
  if (!lookup())
    return -1;
  l4_msg_regs_t *mr = l4_utcb_mr();
  mr->mr[0] = ZQ_SEM_OP_SIGNAL;
  mr->mr[1] = static_cast<uint32_t>(id);
  mr->mr[2] = static_cast<uint32_t>(count);
  int result = 0;
  if (simple_op(3, static_cast<uint32_t>(-1), &result) != 0)
    return -2;
  return result;
}

int zq_del_sem(unsigned long id) {
  if (!lookup())
    return -1;
  l4_msg_regs_t *mr = l4_utcb_mr();
  mr->mr[0] = ZQ_SEM_OP_DELETE;
  mr->mr[1] = static_cast<uint32_t>(id);
  int result = 0;
  if (simple_op(2, static_cast<uint32_t>(-1), &result) != 0)
    return -2;
  return result;
}

} // extern "C"
