/*
 * Two lookups over the interface numbers: a call id to its name for logs, and a key id to the
 * place and size of its key in the key page.
 */
#include "nw/abi.h"

namespace nwsim {

const char* smc_name(uint32_t id) {
  switch (id) {
    case T_SCHED_NT: return "T_SCHED_NT";
    case T_ACK_N_NQ: return "T_ACK_N_NQ";
    case T_ACK_N_INVOKE_DRV: return "T_ACK_N_INVOKE_DRV";
    case T_INVOKE_N_SERVICE: return "T_INVOKE_N_SERVICE";
    case T_ACK_N_BOOT_OK: return "T_ACK_N_BOOT_OK";
    case T_ACK_N_KERNEL_OK: return "T_ACK_N_KERNEL_OK";
    case T_NOTIFY_N_ERR: return "T_NOTIFY_N_ERR";
    case T_BOOT_NT_OS: return "T_BOOT_NT_OS";
    case T_ACK_T_OS_FOREGROUND: return "T_ACK_T_OS_FOREGROUND";
    case T_ACK_T_OS_BACKSTAGE: return "T_ACK_T_OS_BACKSTAGE";
    case T_ACK_N_FAST_CALL: return "T_ACK_N_FAST_CALL";
    case T_ACK_N_INIT_FC_BUF: return "T_ACK_N_INIT_FC_BUF";
    case T_GET_BOOT_PARAMS: return "T_GET_BOOT_PARAMS";
    default: return "unknown";
  }
}

// Ids 1 to 10 are packed 32-byte slots: id 10 starts at 0x208 + 32 * 9 = 0x328 and ends at 0x348,
// where id 11 begins. Size 0 marks an unknown id.
KeySlot key_slot(uint32_t id) {
  if (id >= 1 && id <= 10) return {0x208 + 32 * (id - 1), 32};
  switch (id) {
    case 11: return {0x348, 8};
    case 12: return {0x368, 256};
    case 13: return {0x468, 4};
    case 14: return {0x568, 32};
    default: return {0, 0};
  }
}

}  // namespace nwsim
