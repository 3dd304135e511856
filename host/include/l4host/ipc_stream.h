// L4::Ipc::Iostream: typed reading and writing of the message registers,
// with send items (Snd_fpage) and receive buffers (Small_buf).
#ifndef L4HOST_IPC_STREAM_H
#define L4HOST_IPC_STREAM_H

#include <cstring>
#include <type_traits>

#include "cap.h"

namespace L4::Ipc {

// A capability or memory send item: {control, fpage}.
class Snd_fpage {
public:
  Snd_fpage() = default;
  explicit Snd_fpage(l4_fpage_t fp, l4_umword_t snd_base = 0, unsigned map_type = 0)
      : _ctrl((l4_uint32_t)l4_map_control(snd_base, 0, map_type)), _fp(fp.raw) {}
  template <typename T>
  Snd_fpage(Cap<T> const &c, unsigned rights = L4_CAP_FPAGE_RWSD)
      : _ctrl(L4_ITEM_MAP), _fp(l4_obj_fpage(c.cap(), 0, rights).raw) {}
  static Snd_fpage obj(l4_cap_idx_t c, unsigned rights = L4_CAP_FPAGE_RWSD) {
    return Snd_fpage(l4_obj_fpage(c, 0, rights));
  }
  static Snd_fpage mem(l4_addr_t addr, unsigned order, unsigned rights, l4_umword_t snd_base = 0) {
    return Snd_fpage(l4_fpage(addr, order, rights), snd_base);
  }
  static Snd_fpage from_raw(l4_uint32_t ctrl, l4_uint32_t fp) {
    Snd_fpage f;
    f._ctrl = ctrl;
    f._fp = fp;
    return f;
  }
  l4_uint32_t control() const { return _ctrl; }
  l4_uint32_t fpage_raw() const { return _fp; }
  l4_fpage_t fpage() const { return l4_fpage_t{_fp}; }
  // In a received item: whether a capability arrived.
  bool cap_received() const { return (_ctrl & L4_ITEM_CONT) != 0 && (_fp & L4_FPAGE_TYPE_MASK) == L4_FPAGE_OBJ; }
  bool is_valid() const { return _fp != 0; }
  l4_cap_idx_t cap() const { return _fp & L4_CAP_MASK; }

private:
  l4_uint32_t _ctrl = 0;
  l4_uint32_t _fp = 0;
};

// A one-word receive buffer for one capability.
class Small_buf {
public:
  explicit Small_buf(l4_cap_idx_t cap, unsigned long flags = 0) : _w(cap | L4_RCV_ITEM_SINGLE_CAP | (flags & 0x4)) {}
  template <typename T> explicit Small_buf(Cap<T> const &c, unsigned long flags = 0) : Small_buf(c.cap(), flags) {}
  l4_uint32_t raw() const { return _w; }

private:
  l4_uint32_t _w;
};

// Reads and writes naturally aligned values in the 252-byte register area.
// A read past the received bytes yields 0 and does not advance; writes past
// byte 252 are dropped. Items go after the words when the message is sent.
class Iostream {
public:
  explicit Iostream(l4_utcb_t *utcb = l4_utcb()) : _utcb(utcb) {}

  void reset() {
    _rpos = 0;
    _wpos = 0;
    _nsnd = 0;
    _nrcv_bufs = 0;
  }
  void reset_write() {
    _wpos = 0;
    _nsnd = 0;
  }

  // ---- reading the received message
  template <typename T> std::enable_if_t<std::is_arithmetic_v<T>, Iostream &> operator>>(T &v) {
    unsigned pos = align(_rpos, sizeof(T));
    if (pos + sizeof(T) > _rlimit) {
      v = T{};
      return *this;
    }
    std::memcpy(&v, _utcb->mr.bytes + pos, sizeof(T));
    _rpos = pos + sizeof(T);
    return *this;
  }
  // Copies n bytes from the current position; false (and nothing copied) when
  // fewer than n were received.
  bool get_bytes(void *dst, unsigned n) {
    if (_rpos + n > _rlimit)
      return false;
    std::memcpy(dst, _utcb->mr.bytes + _rpos, n);
    _rpos += n;
    return true;
  }
  // The next received item, after the untyped words (invalid when none).
  Iostream &operator>>(Snd_fpage &f) {
    if (_ritem >= l4_msgtag_items(_tag) || l4_msgtag_words(_tag) + 2 * _ritem + 1 >= L4_UTCB_GENERIC_DATA_SIZE) {
      f = Snd_fpage();
      return *this;
    }
    unsigned w = l4_msgtag_words(_tag) + 2 * _ritem++;
    f = received_item(_utcb->mr.mr[w], _utcb->mr.mr[w + 1]);
    return *this;
  }
  // Adds a receive buffer for the next IPC of this stream.
  Iostream &operator>>(Small_buf const &b) {
    if (_nrcv_bufs < L4_UTCB_GENERIC_BUFFERS_SIZE)
      _rcv_bufs[_nrcv_bufs++] = b.raw();
    return *this;
  }
  unsigned read_pos() const { return _rpos; }
  unsigned received_bytes() const { return _rlimit; }

  // ---- writing the message to send
  template <typename T> std::enable_if_t<std::is_arithmetic_v<T>, Iostream &> operator<<(T v) {
    unsigned pos = align(_wpos, sizeof(T));
    if (pos + sizeof(T) > L4_UTCB_MSG_BYTES)
      return *this;
    std::memcpy(_utcb->mr.bytes + pos, &v, sizeof(T));
    _wpos = pos + sizeof(T);
    return *this;
  }
  bool put_bytes(const void *src, unsigned n) {
    if (_wpos + n > L4_UTCB_MSG_BYTES)
      return false;
    std::memcpy(_utcb->mr.bytes + _wpos, src, n);
    _wpos += n;
    return true;
  }
  Iostream &operator<<(Snd_fpage const &f) {
    if (_nsnd < kMaxItems)
      _snd[_nsnd++] = f;
    return *this;
  }
  unsigned write_pos() const { return _wpos; }

  // ---- IPC through the stream
  l4_msgtag_t tag() const { return _tag; }
  l4_msgtag_t call(l4_cap_idx_t dest, long label = 0, l4_timeout_t to = L4_IPC_NEVER) {
    l4_msgtag_t t = prepare_send(label);
    prepare_receive();
    return received(l4_ipc_call(dest, _utcb, t, to));
  }
  l4_msgtag_t send(l4_cap_idx_t dest, long label = 0, l4_timeout_t to = L4_IPC_NEVER) {
    l4_msgtag_t t = prepare_send(label);
    l4_msgtag_t r = l4_ipc_send(dest, _utcb, t, to);
    reset_write();
    return r;
  }
  l4_msgtag_t wait(l4_umword_t *label, l4_timeout_t to = L4_IPC_NEVER) {
    prepare_receive();
    return received(l4_ipc_wait(_utcb, label, to));
  }
  l4_msgtag_t receive(l4_cap_idx_t src, l4_timeout_t to = L4_IPC_NEVER) {
    prepare_receive();
    return received(l4_ipc_receive(src, _utcb, to));
  }
  // Replies with label `result`, then waits for the next request.
  l4_msgtag_t reply_and_wait(l4_umword_t *src_label, long result, l4_timeout_t to = L4_IPC_SEND_TIMEOUT_0) {
    l4_msgtag_t t = prepare_send(result);
    prepare_receive();
    return received(l4_ipc_reply_and_wait(_utcb, t, src_label, to));
  }
  l4_msgtag_t reply(long result, l4_timeout_t to = L4_IPC_SEND_TIMEOUT_0) {
    l4_msgtag_t t = prepare_send(result);
    l4_msgtag_t r = l4_ipc_reply(_utcb, t, to);
    reset_write();
    return r;
  }

  // Composes the registers: untyped words, then the items; returns the tag.
  l4_msgtag_t prepare_send(long label) {
    unsigned words = (_wpos + 3) / 4;
    unsigned items = _nsnd;
    if (words + 2 * items > L4_UTCB_GENERIC_DATA_SIZE)
      items = (L4_UTCB_GENERIC_DATA_SIZE - words) / 2;
    for (unsigned i = 0; i < items; ++i) {
      _utcb->mr.mr[words + 2 * i] = _snd[i].control();
      _utcb->mr.mr[words + 2 * i + 1] = _snd[i].fpage_raw();
    }
    return l4_msgtag(label, words, items, 0);
  }
  void prepare_receive() {
    if (_nrcv_bufs == 0)
      return;
    _utcb->br.bdr = 0;
    for (unsigned i = 0; i < _nrcv_bufs; ++i)
      _utcb->br.br[i] = _rcv_bufs[i];
    if (_nrcv_bufs < L4_UTCB_GENERIC_BUFFERS_SIZE)
      _utcb->br.br[_nrcv_bufs] = 0;
  }
  // Takes a received tag as the stream's input.
  l4_msgtag_t received(l4_msgtag_t t) {
    _tag = t;
    _rpos = 0;
    _ritem = 0;
    _rlimit = l4_msgtag_has_error(t) ? 0 : 4 * l4_msgtag_words(t);
    reset_write();
    _nrcv_bufs = 0;
    return t;
  }

private:
  static constexpr unsigned kMaxItems = 31;
  static unsigned align(unsigned pos, unsigned size) { return (pos + size - 1) & ~(size - 1); }
  static Snd_fpage received_item(l4_uint32_t ctrl, l4_uint32_t fp) { return Snd_fpage::from_raw(ctrl, fp); }

  l4_utcb_t *_utcb;
  l4_msgtag_t _tag{0};
  unsigned _rpos = 0, _rlimit = 0, _ritem = 0;
  unsigned _wpos = 0, _nsnd = 0, _nrcv_bufs = 0;
  Snd_fpage _snd[kMaxItems];
  l4_uint32_t _rcv_bufs[L4_UTCB_GENERIC_BUFFERS_SIZE];
};

} // namespace L4::Ipc

#endif
