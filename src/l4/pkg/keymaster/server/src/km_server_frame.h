// The keymaster service frame: the administration object that opens and
// closes the one connection (pipe gate and 512 KiB shared dataspace), the
// keymaster object that hands out the dataspace and runs commands, and the
// side-gate object.
#pragma once

#include <cstdint>

#include <l4host/l4.h>

#include "kmcore/km_message.h"

namespace kmsvc {

constexpr uint32_t KM_SHARED_DS_SIZE = 0x80000;
constexpr uint8_t KM_OP_GET_DS = 1;
constexpr uint8_t KM_SUBCODE_DS = 199;
constexpr int KM_LABEL_NO_DS = 12;
constexpr int KM_LABEL_REFUSED = -38;

enum admin_op : uint32_t { ADMIN_OPEN = 0, ADMIN_SIDE_GATE = 1, ADMIN_CLOSE = 2 };

class keymaster_server : public L4::Server_object {
 public:
  explicit keymaster_server(km_client_world_t world) : _world(world) {}
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  km_client_world_t world() const { return _world; }

 private:
  km_client_world_t _world;
};

class sent_cap_server : public L4::Server_object {
 public:
  explicit sent_cap_server(km_client_world_t world) : _world(world) {}
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

 private:
  km_client_world_t _world;
};

// One administration object per client world: the gate a client opened
// through decides whether its commands run as the secure world's.
class admin_server : public L4::Server_object {
 public:
  explicit admin_server(keymaster_server *server) : _server(server) {}
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

 private:
  int open(L4::Ipc::Iostream &ios);
  int side_gate(L4::Ipc::Iostream &ios);
  int close(L4::Ipc::Iostream &ios);
  keymaster_server *_server;
};

// The connection state of one client world's gate: one connection at a
// time on each gate, so a secure service is never refused while the normal
// world's session is open (and the other way round).
struct frame_state {
  l4_cap_idx_t ds_cap = L4_INVALID_CAP;
  void *ds_addr = nullptr;
  l4_cap_idx_t rcv_cap = L4_INVALID_CAP;
  l4_cap_idx_t held_cap = L4_INVALID_CAP;
  uint32_t ds_created = 0;
  l4_cap_idx_t side_thread = L4_INVALID_CAP;
};
frame_state &state(km_client_world_t world);

// The command entry the frame runs (the keymaster core's by default; tests
// may install another).
using invoke_fn = int (*)(tciMessage_t *);
void set_invoke(invoke_fn fn);

}  // namespace kmsvc
