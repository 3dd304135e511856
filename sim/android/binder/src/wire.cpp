// Packing and reassembly of the binder stand-in's messages.
#include <binder_sim/wire.h>

#include <android_sim/data_dir.h>
#include <binder_sim/le.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace binder_sim {

std::string socketPath() { return std::string(android_sim_data_dir()) + "/binder/socket"; }
std::string permissionsPath() { return std::string(android_sim_data_dir()) + "/binder/permissions"; }

namespace {

// Each put grows the vector first and then writes at the old end, so fields land in call order
// with no padding between them.
struct Writer {
  std::vector<uint8_t> out;
  void u32(uint32_t v) {
    size_t at = out.size();
    out.resize(at + 4);
    putLe32(out.data() + at, v);
  }
  void u64(uint64_t v) {
    size_t at = out.size();
    out.resize(at + 8);
    putLe64(out.data() + at, v);
  }
  void bytes(const std::vector<uint8_t> &b) { out.insert(out.end(), b.begin(), b.end()); }
};

// Bounds-checked cursor over a message it does not own, so m must outlive it. A read that does not
// fit clears ok, returns 0 and leaves pos alone; pos therefore stays at or below m.size() and the
// subtractions cannot wrap. Nothing sets ok again, so a decoder can read a run of fields and check
// once at the end.
struct Reader {
  const std::vector<uint8_t> &m;
  size_t pos = 0;
  bool ok = true;
  uint32_t u32() {
    if (m.size() - pos < 4) return ok = false, 0;
    uint32_t v = getLe32(m.data() + pos);
    pos += 4;
    return v;
  }
  uint64_t u64() {
    if (m.size() - pos < 8) return ok = false, 0;
    uint64_t v = getLe64(m.data() + pos);
    pos += 8;
    return v;
  }
  // data_len, offsets_count, then both; the counts are checked against what
  // the message holds before anything is taken.
  void payload(std::vector<uint8_t> *data, std::vector<uint32_t> *objects) {
    uint32_t dlen = u32();
    uint32_t count = u32();
    if (!ok) return;
    size_t left = m.size() - pos;
    // Comparing by division avoids count * 4, which can wrap in 32 bits. The offsets must fill the
    // rest exactly: with 13 bytes left, dlen 5 and count 2 pass (8 / 4 = 2, remainder 0), while 14
    // left fails on the remainder of 1.
    if (dlen > left || count > (left - dlen) / 4 || (left - dlen) / 4 != count || (left - dlen) % 4) {
      ok = false;
      return;
    }
    data->assign(m.begin() + static_cast<std::ptrdiff_t>(pos), m.begin() + static_cast<std::ptrdiff_t>(pos + dlen));
    pos += dlen;
    objects->resize(count);
    for (uint32_t i = 0; i < count; i++) (*objects)[i] = u32();
  }
  bool end() const { return ok && pos == m.size(); }
};

void payload(Writer &w, const std::vector<uint8_t> &data, const std::vector<uint32_t> &objects) {
  w.u32(static_cast<uint32_t>(data.size()));
  w.u32(static_cast<uint32_t>(objects.size()));
  w.bytes(data);
  for (uint32_t o : objects) w.u32(o);
}

}  // namespace

std::vector<uint8_t> encodeTransaction(const Transaction &t, bool fromManager) {
  Writer w;
  w.u32(kTransaction);
  w.u64(t.target);
  w.u32(t.code);
  w.u32(t.flags);
  w.u64(t.txn);
  w.u64(t.link);
  // pid and uid add 8 bytes ahead of the payload. Decode with the same flag, or these words are
  // taken for the payload's counts.
  if (fromManager) {
    w.u32(static_cast<uint32_t>(t.pid));
    w.u32(t.uid);
  }
  payload(w, t.data, t.objects);
  return std::move(w.out);
}

std::vector<uint8_t> encodeReply(const Reply &r) {
  Writer w;
  w.u32(kReply);
  w.u64(r.txn);
  w.u32(static_cast<uint32_t>(r.status));
  payload(w, r.data, r.objects);
  return std::move(w.out);
}

std::vector<uint8_t> encodeComplete(uint64_t txn, int32_t status) {
  Writer w;
  w.u32(kTransactionComplete);
  w.u64(txn);
  w.u32(static_cast<uint32_t>(status));
  return std::move(w.out);
}

std::vector<uint8_t> encodeWord(Command cmd, uint64_t value) {
  Writer w;
  w.u32(cmd);
  w.u64(value);
  return std::move(w.out);
}

bool messageCommand(const std::vector<uint8_t> &m, uint32_t *cmd) {
  if (m.size() < 4) return false;
  *cmd = getLe32(m.data());
  return true;
}

// Fills t field by field while reading, so after a false return t may be partly overwritten.
bool decodeTransaction(const std::vector<uint8_t> &m, bool fromManager, Transaction *t) {
  Reader r{m};
  if (r.u32() != kTransaction) return false;
  t->target = r.u64();
  t->code = r.u32();
  t->flags = r.u32();
  t->txn = r.u64();
  t->link = r.u64();
  if (fromManager) {
    t->pid = static_cast<int32_t>(r.u32());
    t->uid = r.u32();
  }
  r.payload(&t->data, &t->objects);
  return r.end();
}

bool decodeReply(const std::vector<uint8_t> &m, Reply *out) {
  Reader r{m};
  if (r.u32() != kReply) return false;
  out->txn = r.u64();
  out->status = static_cast<int32_t>(r.u32());
  r.payload(&out->data, &out->objects);
  return r.end();
}

bool decodeComplete(const std::vector<uint8_t> &m, uint64_t *txn, int32_t *status) {
  Reader r{m};
  if (r.u32() != kTransactionComplete) return false;
  *txn = r.u64();
  *status = static_cast<int32_t>(r.u32());
  return r.end();
}

// The command word is stepped over unchecked, so callers tell messages apart with messageCommand
// first. A message of any length but 12 bytes is refused.
bool decodeWord(const std::vector<uint8_t> &m, uint64_t *value) {
  Reader r{m};
  r.u32();
  *value = r.u64();
  return r.end();
}

std::vector<std::vector<uint8_t>> packetize(const std::vector<uint8_t> &m) {
  std::vector<std::vector<uint8_t>> packets;
  constexpr size_t body = kPacketMax - 4;
  size_t pos = 0;
  // The body runs before the test so that an empty message still yields one packet, a bare 4-byte
  // header without kPacketMore.
  do {
    size_t n = std::min(body, m.size() - pos);
    std::vector<uint8_t> p(4 + n);
    putLe32(p.data(), pos + n < m.size() ? kPacketMore : 0);
    std::memcpy(p.data() + 4, m.data() + pos, n);
    packets.push_back(std::move(p));
    pos += n;
  } while (pos < m.size());
  return packets;
}

Assembler::Result Assembler::add(const uint8_t *p, size_t len) {
  // A finished message stays in mMsg until the next packet arrives and starts a new one.
  if (mDone) {
    mMsg.clear();
    mDone = false;
  }
  if (len < 4 || len > kPacketMax) return kBad;
  uint32_t flags = getLe32(p);
  if (flags & ~kPacketMore) return kBad;
  // Written as a subtraction so that no sum can overflow; this same check is what keeps mMsg
  // within kMessageMax as it grows.
  if (len - 4 > kMessageMax - mMsg.size()) return kBad;
  mMsg.insert(mMsg.end(), p + 4, p + len);
  if (flags & kPacketMore) return kNeedMore;
  mDone = true;
  return kComplete;
}

bool sendMessage(int fd, const std::vector<uint8_t> &m) {
  for (const auto &p : packetize(m)) {
    ssize_t n;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. An interrupted
    // send is repeated, and a short one counts as failure because header and body must travel as
    // one packet.
    do n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(p.size())) return false;
  }
  return true;
}

}  // namespace binder_sim
