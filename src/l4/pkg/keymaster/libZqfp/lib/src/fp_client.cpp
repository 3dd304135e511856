// The fingerprint application client: dataspace hand-out and one command.
#include "fp_client.h"

uint32_t fp_ds_addr = 0;
uint32_t fp_ds_size = 0;

extern "C" int FP_Common_Work(_ds_msg *, _user_msg *, d_msg *, uint32_t) { return -1; }
extern "C" int FP_Create_Dataspace(uint32_t, uint32_t *) { return -1; }
extern "C" int FP_Cmd_Invoke(uint32_t, void *, uint32_t *) { return -1; }
