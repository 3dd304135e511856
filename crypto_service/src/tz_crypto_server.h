/* The "TZ_crypto" server: opens and closes channels, each with its own
 * Crypto_server object, IPC gate and 12 KiB shared buffer. */
#ifndef CRYPTO_SERVICE_TZ_CRYPTO_SERVER_H
#define CRYPTO_SERVICE_TZ_CRYPTO_SERVER_H

#include <stdint.h>

#include <l4host/l4.h>

#include "crypto_platform.h"

/* Requests on "TZ_crypto" (word 0). */
enum {
  TZ_CRYPTO_OPEN = 0,
  TZ_CRYPTO_CLOSE = 2,
  TZ_CRYPTO_DS_CONTROL = 0xE8,
  TZ_CRYPTO_GATE_CONTROL = 8,
  TZ_CRYPTO_DS_RIGHTS = 0xF,   /* 0x3F with the object type */
  TZ_CRYPTO_GATE_RIGHTS = 0x7, /* 0x37 with the object type */
  TZ_CRYPTO_ERR_REFUSED = -38,
  TZ_CRYPTO_ERR_RELEASE = -12
};

class Crypto_server;

/* One channel record, in the server's doubly linked list. */
struct crypto_channel {
  crypto_channel *next;
  crypto_channel *prev;
  uint32_t channel_id;
  uint32_t handle;
  L4::Cap<L4::Ipc_gate> gate;
  l4_addr_t buffer;
  l4_cap_idx_t dataspace;
  Crypto_server *server;
};

/* A channel's operations; served only for the handle of its own channel. */
class Crypto_server : public L4::Server_object {
public:
  Crypto_server(const crypto_driver_ops *ops, crypto_channel *channel) : _ops(ops), _channel(channel) {}
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

private:
  const crypto_driver_ops *_ops;
  crypto_channel *_channel;
};

class TZ_crypto_server : public L4::Server_object {
public:
  explicit TZ_crypto_server(const crypto_driver_ops *ops = nullptr) : _ops(ops) {}
  ~TZ_crypto_server() override;
  TZ_crypto_server(const TZ_crypto_server &) = delete;
  TZ_crypto_server &operator=(const TZ_crypto_server &) = delete;

  void set_ops(const crypto_driver_ops *ops) { _ops = ops; }
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

  /* The open and close steps; also used by tests in one task. */
  int open_channel(uint32_t channel_id, crypto_channel **out);
  int close_channel(uint32_t handle);
  crypto_channel *find_handle(uint32_t handle) const;
  unsigned channel_count() const;

private:
  uint32_t new_handle();
  void unlink(crypto_channel *c);

  const crypto_driver_ops *_ops;
  crypto_channel *_head = nullptr;
  uint32_t _last_handle = 0;
};

#endif
