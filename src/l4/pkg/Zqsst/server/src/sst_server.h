// The storage service's server objects: one sst_server per space id (the
// request protocol) and one admin_server per space (open and close).
#pragma once

#include <l4host/l4.h>

#include "sst_spaces.h"

enum {
  SST_REQ_MAX = 252,
  SST_ERR_REFUSED = -2,
  SST_ERR_NO_SPACE = -6,
  SST_ERR_FLAGS = -13,
  SST_ERR_NO_REPLY = -38,
  SST_KEY_MAX = 128,
  SST_HWID_MAX = 8
};

class sst_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  ~sst_server() override = default;
};

class admin_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  ~admin_server() override = default;
};

extern sst_server g_sst_servers[SST_SPACE_COUNT];

// Start-up steps 2-4: binds the sixteen space capabilities to the admin
// objects and sends the start notice. 0, -2 for a missing or unbindable
// capability, or the notice's failure.
int sst_service_init(admin_server (&admins)[SST_SPACE_COUNT]);
