// The gatekeeper service frame: the administration object that opens and
// closes the one connection (pipe gate 0 and the 512 KiB shared dataspace)
// and the gatekeeper object that hands out the dataspace and runs commands.
#pragma once

#include <cstdint>

#include <l4host/l4.h>

namespace gksvc {

constexpr uint32_t GK_SHARED_DS_SIZE = 0x80000;
constexpr uint8_t GK_OP_GET_DS = 1;
constexpr uint8_t GK_SUBCODE_DS = 199;
constexpr int GK_LABEL_NO_DS = 12;
constexpr int GK_LABEL_REFUSED = -38;

enum admin_op : uint32_t { ADMIN_OPEN = 0, ADMIN_CLOSE = 2 };

class gatekeeper_server : public L4::Server_object {
 public:
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
};

class admin_server : public L4::Server_object {
 public:
  explicit admin_server(gatekeeper_server *server) : _server(server) {}
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

 private:
  int open(L4::Ipc::Iostream &ios);
  int close(L4::Ipc::Iostream &ios);
  gatekeeper_server *_server;
};

// The program's connection state (one connection at a time).
struct frame_state {
  l4_cap_idx_t ds_cap = L4_INVALID_CAP;
  void *ds_addr = nullptr;
  uint32_t connected = 0;
};
frame_state &state();

}  // namespace gksvc
