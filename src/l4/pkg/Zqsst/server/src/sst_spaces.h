// The sixteen storage spaces: the fixed table and the per-space records.
#pragma once

#include <stdint.h>

#include <l4host/l4.h>

enum {
  SST_SPACE_COUNT = 16,
  SST_STATE_CLOSED = 0x55,
  SST_LEVEL_1 = 0x80, /* RPMB blocks */
  SST_LEVEL_2 = 0x40, /* a normal-world directory and a key */
  SST_BLOCK_RW_WRITE = 0x1,
  SST_BLOCK_RW_READ = 0x4,
  SST_SHARED_BUFFER_SIZE = 0x9000,
  SST_RPMB_BLOCK_SIZE = 256,
  SST_FIRST_LEVEL1_ID = 8
};

struct sst_space_row {
  uint32_t id;
  const char *name;
  uint8_t level;
  uint32_t block_size;
  uint64_t rpmb_offset;
  uint32_t blocks;
  uint8_t block_rw;
};

extern const sst_space_row sst_space_table[SST_SPACE_COUNT];

struct sst_cap_space {
  sst_cap_space *next;
  sst_cap_space *prev;
  const char *name;
  L4::Server_object *admin;
  uint32_t state;
  L4::Server_object *bound;
  uint8_t level;
  uint8_t block_rw;
  uint64_t rpmb_offset;
  uint32_t size;
  uint32_t block_count;
  uint8_t *shared_buffer;
};

// The list of records (new ones at the head) and lookups in it.
sst_cap_space *sst_space_list();
void sst_space_add(const sst_space_row &row, L4::Server_object *admin);
sst_cap_space *sst_space_by_admin(l4_umword_t label, bool open);
sst_cap_space *sst_space_by_bound(l4_umword_t label);
// Row id of a record's name, or -1.
int sst_space_id(const sst_cap_space &rec);
// Forgets every record (tests).
void sst_space_clear();

// The dataspace capability of each space id (invalid while none).
extern uint32_t sst_space_ds[SST_SPACE_COUNT];
