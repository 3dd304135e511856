// A program that reports its start and then enters a critical section under
// the named semaphore "harware_crypto" five times.
#include <cstdio>

#include <l4host/l4.h>

#include "zqmsg/agent_msg.h"
#include "zqmsg/named_sem.h"

int main() {
  if (send_msg_2_reeagent(1, nullptr) != 0)
    return 10;
  unsigned long id = 0;
  if (zq_cre_sem(&id, 1, 1, "harware_crypto") != 0)
    return 11;
  for (int i = 0; i < 5; ++i) {
    if (zq_wai_sem(id, 1, ZQ_SEM_WAIT_FOREVER) != 0)
      return 12;
    l4_sleep(1000); // hold it a while, so the other program has to wait
    if (zq_sig_sem(id, 1) != 0)
      return 13;
  }
  std::printf("semuser done\n");
  return 0;
}
