/*
 * Keeps the fixed table of the sixteen spaces and a linked list of run-time records built from its
 * rows. sst_space_add makes a closed record from a row and its admin object. The two lookups turn
 * a label back into an object pointer and walk the list for it, and sst_space_id finds the row a
 * record came from.
 */
#include "sst_spaces.h"

#include <cstring>

// Level-2 rows hold no blocks, so their sizes and offsets are zero. l1_tee_01 spans 128 * 256 =
// 0x8000 bytes from 0x20000 and ends where l1_tee_02 starts. The last column, 5, is
// SST_BLOCK_RW_READ | SST_BLOCK_RW_WRITE.
const sst_space_row sst_space_table[SST_SPACE_COUNT] = {
    {0, "system", SST_LEVEL_2, 0, 0, 0, 5},
    {1, "tee_00", SST_LEVEL_2, 0, 0, 0, 5},
    {2, "tee_01", SST_LEVEL_2, 0, 0, 0, 5},
    {3, "tee_02", SST_LEVEL_2, 0, 0, 0, 5},
    {4, "tee_03", SST_LEVEL_2, 0, 0, 0, 5},
    {5, "tee_04", SST_LEVEL_2, 0, 0, 0, 5},
    {6, "tee_05", SST_LEVEL_2, 0, 0, 0, 5},
    {7, "tee_06", SST_LEVEL_2, 0, 0, 0, 5},
    {8, "l1_system", SST_LEVEL_1, 256, 0x0, 2048, 5},
    {9, "l1_tee_01", SST_LEVEL_1, 256, 0x20000, 128, 5},
    {10, "l1_tee_02", SST_LEVEL_1, 256, 0x28000, 128, 5},
    {11, "l1_tee_03", SST_LEVEL_1, 256, 0x30000, 128, 5},
    {12, "l1_tee_04", SST_LEVEL_1, 256, 0x38000, 128, 5},
    {13, "l1_tee_05", SST_LEVEL_1, 256, 0x40000, 128, 5},
    {14, "l1_tee_km", SST_LEVEL_1, 256, 0x78000, 128, 5},
    {15, "l1_tee_fp", SST_LEVEL_1, 256, 0x80000, 3200, 5},
};

uint32_t sst_space_ds[SST_SPACE_COUNT] = {
    L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP,
    L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP,
    L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP};

namespace {
sst_cap_space *g_head = nullptr;

// The two low bits of a label are not part of the address: 0x1003 gives the object at 0x1000.
L4::Server_object *object_of(l4_umword_t label) {
  return reinterpret_cast<L4::Server_object *>(label & ~static_cast<l4_umword_t>(3));
}
} // namespace

sst_cap_space *sst_space_list() { return g_head; }

void sst_space_add(const sst_space_row &row, L4::Server_object *admin) {
  auto *rec = new sst_cap_space{};
  rec->name = row.name;
  rec->admin = admin;
  rec->state = SST_STATE_CLOSED;
  rec->level = row.level;
  rec->block_rw = row.block_rw;
  rec->rpmb_offset = row.rpmb_offset;
  rec->size = row.block_size * row.blocks;
  rec->block_count = row.blocks;
  rec->next = g_head;
  if (g_head != nullptr)
    g_head->prev = rec;
  g_head = rec;
}

// Any state other than SST_STATE_CLOSED counts as open; null if the object's record is in the
// other condition.
sst_cap_space *sst_space_by_admin(l4_umword_t label, bool open) {
  L4::Server_object *obj = object_of(label);
  for (sst_cap_space *r = g_head; r != nullptr; r = r->next)
    if (r->admin == obj && ((r->state != SST_STATE_CLOSED) == open))
      return r;
  return nullptr;
}

// Closed records are skipped, so a pointer left in bound cannot match.
sst_cap_space *sst_space_by_bound(l4_umword_t label) {
  L4::Server_object *obj = object_of(label);
  for (sst_cap_space *r = g_head; r != nullptr; r = r->next)
    if (r->state != SST_STATE_CLOSED && r->bound == obj)
      return r;
  return nullptr;
}

int sst_space_id(const sst_cap_space &rec) {
  for (const auto &row : sst_space_table)
    if (std::strcmp(row.name, rec.name) == 0)
      return static_cast<int>(row.id);
  return -1;
}

void sst_space_clear() {
  while (g_head != nullptr) {
    // next has to be read before the delete frees the record.
    sst_cap_space *n = g_head->next;
    delete g_head;
    g_head = n;
  }
}
