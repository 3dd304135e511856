/* RPMB block client (lib_l1): 256-byte blocks of the RPMB space behind
 * "sst_l1_client", over the secure-storage client. */
#ifndef KM_RPMB_CLIENT_H
#define KM_RPMB_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callers open the connection, read or write by block number, then close it; the high calls use
   the same space, shifted up by L1_HIGH_AREA_START. */
#define L1_BLOCK_SIZE 256u
#define L1_HIGH_AREA_START 64u

int rpmb_open(void);
int rpmb_close(void);
int rpmb_get_block_space_limit(void);
int rpmb_get_block_count(void);
int rpmb_high_get_block_count(void);
int rpmb_read_block(uint32_t block, unsigned char *buffer);
/* Length counts bytes, not blocks, and need not be a multiple of 256; zero succeeds without a
   transfer. */
int rpmb_read_blocks(uint32_t block, unsigned char *buffer, uint32_t length);
int rpmb_high_read_blocks(uint32_t block, unsigned char *buffer, uint32_t length);
int rpmb_write_block(uint32_t block, const unsigned char *buffer);
int rpmb_write_blocks(uint32_t block, const unsigned char *buffer, uint32_t length);
int rpmb_high_write_blocks(uint32_t block, const unsigned char *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
