/* Channel bookkeeping of "TZ_crypto" and the per-channel dispatch. */
#include "tz_crypto_server.h"

#include <string.h>

#include <zqcommon/server_pipe.h>

#include "crypto_channel_ops.h"

int Crypto_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  uint8_t opcode = 0;
  uint32_t handle = 0;
  ios >> opcode >> handle;
  if (_channel == nullptr || handle != _channel->handle)
    return TZ_CRYPTO_ERR_REFUSED;
  int r = crypto_channel_run(_ops, reinterpret_cast<uint8_t *>(_channel->buffer), opcode);
  if (r != CRYPTO_CHANNEL_OK)
    return r;
  ios << (uint32_t)0;
  return 0;
}

TZ_crypto_server::~TZ_crypto_server() {
  /* close_channel unlinks first, so this ends even when a release fails. */
  while (_head != nullptr)
    close_channel(_head->handle);
}

int TZ_crypto_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  uint32_t op = 0, arg = 0;
  ios >> op >> arg;
  switch (op) {
  case TZ_CRYPTO_OPEN: {
    crypto_channel *c = nullptr;
    int r = open_channel(arg, &c);
    if (r != 0)
      return r;
    ios << c->handle;
    ios << L4::Ipc::Snd_fpage::from_raw(TZ_CRYPTO_DS_CONTROL, l4_obj_fpage(c->dataspace, 0, TZ_CRYPTO_DS_RIGHTS).raw);
    ios << L4::Ipc::Snd_fpage::from_raw(TZ_CRYPTO_GATE_CONTROL,
                                        l4_obj_fpage(c->gate.cap(), 0, TZ_CRYPTO_GATE_RIGHTS).raw);
    return 0;
  }
  case TZ_CRYPTO_CLOSE: {
    int r = close_channel(arg);
    if (r != 0)
      return r;
    ios << (uint32_t)0;
    return 0;
  }
  default:
    return TZ_CRYPTO_ERR_REFUSED;
  }
}

uint32_t TZ_crypto_server::new_handle() {
  /* Handles are opaque numbers, never object addresses, and are not reused
   * while a channel holds them. */
  do {
    ++_last_handle;
  } while (_last_handle == 0 || find_handle(_last_handle) != nullptr);
  return _last_handle;
}

crypto_channel *TZ_crypto_server::find_handle(uint32_t handle) const {
  for (crypto_channel *c = _head; c != nullptr; c = c->next)
    if (c->handle == handle)
      return c;
  return nullptr;
}

unsigned TZ_crypto_server::channel_count() const {
  unsigned n = 0;
  for (crypto_channel *c = _head; c != nullptr; c = c->next)
    ++n;
  return n;
}

void TZ_crypto_server::unlink(crypto_channel *c) {
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else
    _head = c->next;
  if (c->next != nullptr)
    c->next->prev = c->prev;
  c->next = c->prev = nullptr;
}

namespace {

/* Gives up what a failed open made so far. */
int discard_channel(crypto_channel *c, bool allocated) {
  if (allocated)
    l4re_ma_free(c->dataspace);
  if (l4_is_valid_cap(c->dataspace))
    l4re_util_cap_free_um(c->dataspace);
  destroy_ipc_gate(&c->gate);
  delete c->server;
  delete c;
  return TZ_CRYPTO_ERR_REFUSED;
}

} // namespace

int TZ_crypto_server::open_channel(uint32_t channel_id, crypto_channel **out) {
  /* Every open makes a channel of its own, whatever id it names: a channel's
   * buffer and gate belong to the task that opened it, so random bytes and
   * contexts are never visible to, or driven by, another task. */
  crypto_channel *c = new crypto_channel{};
  c->channel_id = channel_id;
  c->dataspace = L4_INVALID_CAP;
  c->server = new Crypto_server(_ops, c);
  create_ipc_gate(&c->gate);
  if (!bind_gate(c->server, c->gate).is_valid())
    return discard_channel(c, false);
  c->dataspace = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(c->dataspace) || l4re_ma_alloc(CRYPTO_CHANNEL_BUF_SIZE, c->dataspace, 0) < 0)
    return discard_channel(c, false);
  void *addr = nullptr;
  if (l4re_rm_attach(&addr, CRYPTO_CHANNEL_BUF_SIZE, L4RE_RM_SEARCH_ADDR, c->dataspace, 0, 12) < 0)
    return discard_channel(c, true);
  c->buffer = reinterpret_cast<l4_addr_t>(addr);
  memset(addr, 0, CRYPTO_CHANNEL_BUF_SIZE);
  c->handle = new_handle();
  c->next = _head;
  c->prev = nullptr;
  if (_head != nullptr)
    _head->prev = c;
  _head = c;
  *out = c;
  return 0;
}

int TZ_crypto_server::close_channel(uint32_t handle) {
  crypto_channel *c = find_handle(handle);
  if (c == nullptr)
    return TZ_CRYPTO_ERR_REFUSED;
  unlink(c);
  int r = l4re_rm_detach(reinterpret_cast<void *>(c->buffer));
  if (r < 0)
    return TZ_CRYPTO_ERR_RELEASE;
  if (l4re_ma_free(c->dataspace) < 0)
    return TZ_CRYPTO_ERR_RELEASE;
  l4re_util_cap_free_um(c->dataspace);
  destroy_ipc_gate(&c->gate);
  delete c->server;
  delete c;
  return 0;
}
