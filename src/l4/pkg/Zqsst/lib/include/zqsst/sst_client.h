/* Secure-storage client: connections to the storage service's spaces, RPMB
 * blocks (level 1), the level-2 root path, the space keys and the hardware id. */
#ifndef ZQSST_SST_CLIENT_H
#define ZQSST_SST_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SST_PRIORITY_LEVEL_1 = 0x80, /* connection and block operations */
  SST_PRIORITY_LEVEL_2 = 0x40, /* root path and keys */
  SST_OP_SPACE_INFO = 1,
  SST_OP_OPEN_SPACE = 2,
  SST_OP_L1_WRITE = 6,
  SST_OP_L1_READ = 7,
  SST_OP_ROOT_PATH = 32,
  SST_OP_HUK = 33,
  SST_OP_HWID = 34,
  SST_OP_NUMBERED_KEY = 35,
  SST_CLIENT_SLOTS = 16,
  SST_NAME_SIZE = 32,
  SST_MAX_BLOCKS_PER_REQUEST = 16,
  SST_PAGE_UNIT = 512
};

/* Space information. Laid out in 32-bit words; the fourth word (block_count)
 * doubles as the "attach the dataspace" request of Sst_Open_Current_Cap_Space. */
typedef struct sst_space_info_t {
  uint8_t priority;
  uint32_t size;
  uint8_t access_flags;
  uint32_t block_count;
  uint32_t blocks_per_request;
} sst_space_info_t;

/* One open connection. */
typedef struct sst_client_slot {
  char name[SST_NAME_SIZE];
  uint8_t used;
  uint32_t device;
  uint32_t handle;
  uint32_t ds_cap;
  uint32_t ds_addr;
  uint32_t ds_size;
} sst_client_slot;

extern sst_client_slot rpmb_req[SST_CLIENT_SLOTS];
extern uint8_t server_cnt;
extern uint32_t RPMB_MAX_PAGE_SIZE;

int Sst_Open(const char *name, uint32_t *device, int32_t *handle);
int Sst_Close(uint32_t device, int32_t handle);
int Sst_Get_Current_Cap_Space_Info(int32_t handle, sst_space_info_t *info);
int Sst_Open_Current_Cap_Space(int32_t handle, sst_space_info_t *info);
int Sst_Close_Current_Cap_Space(int32_t handle, sst_space_info_t *info);
int Sst_Read_Current_Cap_Space(int32_t handle, sst_space_info_t *info);
int Sst_Write_Current_Cap_Space(int32_t handle, sst_space_info_t *info);

int sst_l1_write(int32_t handle, uint32_t block, const unsigned char *buffer, uint32_t length);
int sst_l1_read(int32_t handle, uint32_t block, unsigned char *buffer, uint32_t length);
int sst_l2_vfs_get_root_path(int32_t handle, char *buffer, uint32_t size);
int sst_get_huk(int32_t handle, unsigned char *buffer, uint32_t length);
int sst_get_hwid(int32_t handle, unsigned char *buffer, uint32_t length);
int sst_master_get_huk(int32_t handle, unsigned char *buffer, uint32_t number, uint32_t length);

/* The program's default connection. */
int sst_init(const char *name);
int sst_info(sst_space_info_t *info);
int sst_open(void);
int sst_close(void);
int sst_exit(void);
int sst_write(int32_t handle, const unsigned char *buffer, uint32_t length);
int sst_read(int32_t handle, unsigned char *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
