// admin_server::dispatch: opens and closes the one connection of a space,
// and the start-up binding of the space capabilities.
#include <cstring>

#include "rpmb_transfer.h"
#include "sst_log.h"
#include "sst_server.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "zqcommon/env_cap.h"
#include "zqcommon/server_pipe.h"
#include "zqmsg/agent_msg.h"

namespace {

// Serves open and close requests for storage spaces, each of which has at most one connection.
// Opening creates a pipe to the space's server object and replies with its gate; level-1 spaces
// also get RPMB set up and a shared buffer. Closing takes these down again, using the id that the
// open left in the record's state. Before any of this, sst_service_init has to bind every space's
// capability to its admin object.
enum : uint32_t { kOpen = 0, kClose = 2 };

int failure_reply(L4::Ipc::Iostream &ios) {
  ios << static_cast<uint8_t>(0xFF);
  return SST_ERR_NO_REPLY;
}

// The 0x9000-byte buffer of a level-1 space; the open goes on without it.
void create_dataspace(sst_cap_space &rec, int id) {
  uint32_t task = L4_INVALID_CAP;
  tvm_get(&task, "Current_PD", 0);
  uint32_t cap = L4_INVALID_CAP, addr = 0, size = SST_SHARED_BUFFER_SIZE;
  const int r = tvm_create_ds(&cap, task, &addr, &size, TVM_DS_NEW);
  if (r != 0 || addr == 0) {
    SSTS_LOGE("[%s:%d/%s]<!ERROR!> mem_alloc->alloc() failed.\n");
    return;
  }
  // The buffer is cleared before the capability and address are recorded, so nothing can reach it
  // through the record with old contents.
  std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), 0, SST_SHARED_BUFFER_SIZE);
  sst_space_ds[id] = cap;
  rec.shared_buffer = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
}

void destroy_dataspace(sst_cap_space &rec, int id) {
  // The buffer is null when its allocation failed during the open, and then there is nothing to
  // detach. A failed detach is only logged; both entries are reset either way.
  if (rec.shared_buffer != nullptr &&
      tvm_ds_ctrl(sst_space_ds[id], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rec.shared_buffer)), 1) != 0)
    SSTS_LOGE("[%s:%d/%s]detach is error \n");
  sst_space_ds[id] = L4_INVALID_CAP;
  rec.shared_buffer = nullptr;
}

} // namespace

int admin_server::dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) {
  uint32_t word = 0; // a message too short to hold the word counts as 0
  if (ios.received_bytes() >= 4)
    ios >> word;
  // A message under four bytes leaves word at 0 and is therefore handled as an open.
  if (word == kOpen) {
    sst_cap_space *rec = sst_space_by_admin(label, false);
    if (rec == nullptr) {
      SSTS_LOGE("[%s:%d/%s]Open device could not find sst obj!!!\n");
      return failure_reply(ios);
    }
    const int id = sst_space_id(*rec);
    hhcp_pipe pipe{};
    VESK_server_create_pipe(static_cast<uint32_t>(id), &g_sst_servers[id], pipe);
    if (l4_is_invalid_cap(pipe.gate)) {
      SSTS_LOGE("[%s:%d/%s] Create pipe fail = %d \n", id);
      return failure_reply(ios);
    }
    // While the space is open, state holds its id. The close path reads it back to find the
    // dataspace and the pipe.
    rec->state = static_cast<uint32_t>(id);
    rec->bound = &g_sst_servers[id];
    if (id >= SST_FIRST_LEVEL1_ID) {
      if (rpmb_setup() != 0) {
        // Give the space back: a client that was refused never closes it,
        // and a space left open could never be opened again.
        VESK_server_delete_pipe(static_cast<uint32_t>(id));
        rec->state = SST_STATE_CLOSED;
        rec->bound = nullptr;
        return -1;
      }
      create_dataspace(*rec, id);
    }
    ios << static_cast<uint32_t>(0);
    ios << L4::Ipc::Snd_fpage::obj(pipe.gate, L4_CAP_FPAGE_RWS);
    return 0;
  }
  if (word == kClose) {
    sst_cap_space *rec = sst_space_by_admin(label, true);
    if (rec == nullptr) {
      SSTS_LOGE("[%s:%d/%s]Close device could not find sst obj!!!\n");
      return failure_reply(ios);
    }
    const int id = static_cast<int>(rec->state);
    if (id >= SST_FIRST_LEVEL1_ID)
      destroy_dataspace(*rec, id);
    // Success is 1 here, not 0 as in the neighbouring calls. On failure the record keeps its
    // state, so the space still counts as open.
    if (VESK_server_delete_pipe(rec->state) != 1) {
      SSTS_LOGE("[%s:%d/%s] delete pipe fail = %d \n", id);
      return failure_reply(ios);
    }
    rec->state = SST_STATE_CLOSED;
    rec->bound = nullptr;
    ios << static_cast<uint32_t>(0);
    return 0;
  }
  SSTS_LOGE("[%s:%d/%s] sst default operate !\n");
  return SST_ERR_NO_REPLY;
}

// The array reference fixes the number of admin objects at compile time. Their addresses are
// handed on for binding and to the space records, so the array must outlive the service. The first
// space that fails ends start-up with -2.
int sst_service_init(admin_server (&admins)[SST_SPACE_COUNT]) {
  for (unsigned i = 0; i < SST_SPACE_COUNT; ++i) {
    const sst_space_row &row = sst_space_table[i];
    uint32_t cap = L4_INVALID_CAP;
    if (zq_env_find_cap(row.name, &cap) != 0 || l4_is_invalid_cap(cap)) {
      SSTS_LOGE_FN("main", "[%s:%d/%s]could not find the capability of space %d!\n", static_cast<int>(i));
      return -2;
    }
    if (!bind_gate(&admins[i], L4::Cap<L4::Ipc_gate>(cap)).is_valid()) {
      SSTS_LOGE_FN("main", "[%s:%d/%s]could not bind the capability of space %d!\n", static_cast<int>(i));
      return -2;
    }
    sst_space_add(row, &admins[i]);
  }
  // Sent only after every space is bound and added; a nonzero result is passed on as the start-up
  // failure.
  const int r = send_msg_2_reeagent(1, nullptr);
  if (r != 0) {
    SSTS_LOGE_FN("main", "[%s:%d/%s]SST server send message to reeagent fail!!!!\n");
    return r;
  }
  return 0;
}
