// Crypto-engine client: every call opens a connection at "TZ_crypto" (or
// uses the one its program keeps), moves context and data through the
// connection's buffer, runs its operation(s) and closes the connection, all
// under one named semaphore.
#include "zqcommon/crypto_client.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <crypto_primitives/ps_platform.h>
#include <l4host/l4.h>
#include <zqmsg/named_sem.h>
#include <zqtime/time_client.h>

#include "zqcommon/byte_order.h"
#include "zqcommon/env_cap.h"

namespace {

// Opcodes and buffer offsets of a connection.
enum : uint32_t {
  OP_RANDOM = 1,
  OP_SHA1_INIT = 17,
  OP_SHA1_UPDATE = 18,
  OP_SHA1_FINAL = 19,
  OP_SHA224_INIT = 20,
  OP_SHA224_UPDATE = 21,
  OP_SHA224_FINAL = 22,
  OP_SHA256_INIT = 23,
  OP_SHA256_UPDATE = 24,
  OP_SHA256_FINAL = 25,
  OP_AES_SET_ENC_KEY = 32,
  OP_AES_SET_DEC_KEY = 33,
  OP_AES_ENCRYPT = 34,
  OP_AES_DECRYPT = 35,
  REQ_OPEN = 0,
  REQ_CLOSE = 2,
  // Each operation has its own layout in the one shared buffer, so the same offset can mean
  // different things. A digest lands at 96 or 112, where an update puts its length. The largest
  // layout is a SHA-224/256 update with a full piece, 116 + 8192 = 8308 bytes, which fits in
  // ZQ_CRYPTO_BUF_SIZE (12288).
  OFF_RANDOM_COUNT = 0,
  OFF_RANDOM_DATA = 4,
  OFF_SHA1_LEN = 96,
  OFF_SHA1_DATA = 100,
  OFF_SHA1_DIGEST = 96,
  OFF_SHA256_LEN = 112,
  OFF_SHA256_DATA = 116,
  OFF_SHA256_DIGEST = 112,
  // An AES request starts with the 240-byte schedule and the round count. Setting a key adds the
  // bit count at 244 and up to 32 key bytes from 248. A block operation puts its input at 244..259
  // instead and finds the output at 260..275.
  OFF_AES_ROUNDS = 240,
  OFF_AES_KEY_BITS = 244,
  OFF_AES_KEY = 248,
  OFF_AES_IN = 244,
  OFF_AES_OUT = 260
};

const char kServiceName[] = "TZ_crypto";

unsigned long m_random_semid = 0;
unsigned long m_crypto_semid = 0;
// Nonzero while the two semaphores still have to be created. The ids above mean something only
// once this is 0.
int init_flag = 1;
std::mutex g_init_lock;

uint8_t *buf_of(const zq_crypto_conn &c) { return reinterpret_cast<uint8_t *>(c.buffer); }

// Frees only valid slots and then marks both invalid, so it copes with an open that got just one
// slot, and a second call does nothing.
void release_slots(zq_crypto_conn *conn) {
  if (l4_is_valid_cap(conn->dataspace))
    l4re_util_cap_free_um(conn->dataspace);
  if (l4_is_valid_cap(conn->gate))
    l4re_util_cap_free_um(conn->gate);
  conn->dataspace = L4_INVALID_CAP;
  conn->gate = L4_INVALID_CAP;
}

// Sends {2, handle} to the service; 0, or -2 when the IPC failed.
int send_close(l4_cap_idx_t service, uint32_t handle) {
  // Only the IPC error counts here; the label of the service's reply is not looked at.
  L4::Ipc::Iostream ios(l4_utcb());
  ios << uint32_t(REQ_CLOSE) << handle;
  l4_msgtag_t tag = ios.call(service, 0, L4_IPC_NEVER);
  return l4_ipc_error(tag, l4_utcb()) != 0 ? -2 : 0;
}

// Connections kept between calls, one per kind, when the program asks.
bool g_keep = false;
// conn is meaningful only while open is true.
struct kept_connection {
  bool open = false;
  zq_crypto_conn conn{};
};
// Index 0 holds the digest and AES connection, index 1 the random one.
kept_connection g_kept[2];

// The body's work on the kind's kept connection (opened at first use); the
// buffer holds nothing of a call after it, and a failure drops the
// connection for the next call to open again.
template <typename Body> int on_kept_connection(uint32_t kind, Body &body) {
  kept_connection &k = g_kept[kind == ZQ_CRYPTO_KIND_RANDOM ? 1 : 0];
  // A failed open leaves open false, so the next call of this kind tries again.
  if (!k.open) {
    int r = zq_crypto_open(&k.conn, kind);
    if (r != 0) {
      std::printf("call zq_crypto_open failed! r=%d\n", r);
      return r;
    }
    k.open = true;
  }
  int result = body(k.conn);
  // The wipe has to come before the close below, which detaches the buffer. Its length is within
  // the mapping because zq_crypto_open refuses a dataspace smaller than ZQ_CRYPTO_BUF_SIZE.
  std::memset(buf_of(k.conn), 0, ZQ_CRYPTO_BUF_SIZE);
  if (result != 0) {
    if (int c = zq_crypto_close(&k.conn); c != 0)
      std::printf("call zq_crypto_close failed! r=%d\n", c);
    k.open = false;
  }
  return result;
}

// One client call: context, semaphore, connection, the body's work, close,
// signal. Returns the first failure of the connection, the body and the
// signal.
template <typename Body> int with_connection(bool random, uint32_t kind, Body body) {
  // The semaphore ids are read only after this succeeds, since it is what fills them in. Failures
  // up to and including the wait return directly, as there is nothing to signal yet.
  int r = init_crypto_context();
  if (r != 0) {
    std::printf("call init_crypto_context failed! r=%d\n", r);
    return r;
  }
  // Random requests and digest or AES requests use separate semaphores, so neither kind waits for
  // the other.
  const unsigned long sem = random ? m_random_semid : m_crypto_semid;
  r = zq_wai_sem(sem, 1, ZQ_SEM_WAIT_FOREVER);
  if (r != 0) {
    std::printf("call zq_wai_sem failed! r=%d\n", r);
    return r;
  }
  zq_crypto_conn conn;
  int result = 0;
  if (g_keep) {
    result = on_kept_connection(kind, body);
  } else if (result = zq_crypto_open(&conn, kind); result != 0) {
    std::printf("call zq_crypto_open failed! r=%d\n", result);
  } else {
    result = body(conn);
    int c = zq_crypto_close(&conn);
    if (c != 0)
      std::printf("call zq_crypto_close failed! r=%d\n", c);
  }
  // Reached on every path once the wait has succeeded, including a failed open or body; without it
  // the next caller would wait forever.
  int s = zq_sig_sem(sem, 1);
  if (s != 0)
    std::printf("call zq_sig_sem failed! r=%d\n", s);
  // A failed close is only logged. A failed signal is returned even though the body ran and may
  // already have written its output.
  return result != 0 ? result : s;
}

// Any nonzero result counts as failure for the callers, which then leave the caller's output
// buffers alone.
int run_op(const zq_crypto_conn &conn, uint32_t opcode) {
  int r = zq_crypto_operation(conn.handle, conn.gate, opcode);
  if (r != 0)
    std::printf("call zq_crypto_operation failed! r=%d\n", r);
  return r;
}

// A context-only operation (init): context in, run, context back.
int ctx_op(uint8_t *ctx, uint32_t ctx_size, uint32_t opcode) {
  if (ctx == nullptr)
    return TVM_ERR_ARG;
  return with_connection(false, ZQ_CRYPTO_KIND_CRYPTO, [&](zq_crypto_conn &c) {
    std::memcpy(buf_of(c), ctx, ctx_size);
    int r = run_op(c, opcode);
    // The caller's context is replaced only when the operation ran.
    if (r == 0)
      std::memcpy(ctx, buf_of(c), ctx_size);
    return r;
  });
}

// Updates in pieces of at most 8192 bytes inside one connection; a failed
// piece leaves the context as the last piece that ran left it.
int update_op(uint8_t *ctx, uint32_t ctx_size, uint32_t len_off, uint32_t data_off, uint32_t opcode,
              const uint8_t *data, uint32_t length) {
  // Null data is accepted with length 0. A connection is then still opened and closed, but no
  // operation runs and the context stays as it was.
  if (ctx == nullptr || (data == nullptr && length != 0))
    return TVM_ERR_ARG;
  return with_connection(false, ZQ_CRYPTO_KIND_CRYPTO, [&](zq_crypto_conn &c) {
    uint8_t *b = buf_of(c);
    while (length > 0) {
      // A length of 20000 goes out as pieces of 8192, 8192 and 3616 bytes.
      uint32_t piece = length < ZQ_CRYPTO_MAX_PIECE ? length : uint32_t(ZQ_CRYPTO_MAX_PIECE);
      std::memcpy(b, ctx, ctx_size);
      put_le32(b + len_off, piece);
      std::memcpy(b + data_off, data, piece);
      int r = run_op(c, opcode);
      if (r != 0)
        return r;
      // The next round sends this context again, so the hash state carries over from piece to
      // piece through the caller's buffer.
      std::memcpy(ctx, b, ctx_size);
      data += piece;
      length -= piece;
    }
    return 0;
  });
}

// The service leaves the digest directly behind the context, at digest_off. Both are copied out
// only on success, so a failure leaves the digest buffer unwritten.
int final_op(uint8_t *digest, uint32_t digest_size, uint8_t *ctx, uint32_t ctx_size, uint32_t digest_off,
             uint32_t opcode) {
  if (ctx == nullptr || digest == nullptr)
    return TVM_ERR_ARG;
  return with_connection(false, ZQ_CRYPTO_KIND_CRYPTO, [&](zq_crypto_conn &c) {
    std::memcpy(buf_of(c), ctx, ctx_size);
    int r = run_op(c, opcode);
    if (r == 0) {
      std::memcpy(ctx, buf_of(c), ctx_size);
      std::memcpy(digest, buf_of(c) + digest_off, digest_size);
    }
    return r;
  });
}

// The round count is packed byte by byte instead of copying the whole struct, so the buffer's
// layout does not depend on the host's byte order.
void record_in(uint8_t *b, const tvm_aes_key *record) {
  std::memcpy(b, record->schedule, sizeof record->schedule);
  put_le32(b + OFF_AES_ROUNDS, record->rounds);
}

void record_out(const uint8_t *b, tvm_aes_key *record) {
  std::memcpy(record->schedule, b, sizeof record->schedule);
  record->rounds = get_le32(b + OFF_AES_ROUNDS);
}

// Arguments are checked before any connection is made. For 192 bits the record gets 12 rounds, and
// 24 key bytes go to offsets 248..271.
int set_key(const uint8_t *key, uint32_t bits, tvm_aes_key *record, uint32_t opcode) {
  if (key == nullptr || record == nullptr)
    return -1;
  if (bits != 128 && bits != 192 && bits != 256)
    return -2;
  // Written before the service is asked, because record_in sends it along. If the operation then
  // fails, the record keeps the new round count beside its old schedule.
  record->rounds = bits == 128 ? 10 : bits == 192 ? 12 : 14;
  return with_connection(false, ZQ_CRYPTO_KIND_CRYPTO, [&](zq_crypto_conn &c) {
    uint8_t *b = buf_of(c);
    record_in(b, record);
    put_le32(b + OFF_AES_KEY_BITS, bits);
    std::memcpy(b + OFF_AES_KEY, key, bits / 8);
    int r = run_op(c, opcode);
    if (r == 0)
      record_out(b, record);
    return r;
  });
}

// The input is copied into the connection's buffer before out is written, so in and out may be the
// same block. The record is sent with every block and not read back.
int aes_block(const uint8_t *in, uint8_t *out, const tvm_aes_key *record, uint32_t opcode) {
  if (in == nullptr || out == nullptr || record == nullptr)
    return -1;
  return with_connection(false, ZQ_CRYPTO_KIND_CRYPTO, [&](zq_crypto_conn &c) {
    uint8_t *b = buf_of(c);
    record_in(b, record);
    std::memcpy(b + OFF_AES_IN, in, TVM_AES_BLOCK_SIZE);
    int r = run_op(c, opcode);
    if (r == 0)
      std::memcpy(out, b + OFF_AES_OUT, TVM_AES_BLOCK_SIZE);
    return r;
  });
}

} // namespace

extern "C" {

void zq_crypto_keep_connections(int keep) {
  // Turning it on only sets the flag; each kind's connection is opened by the first call that
  // needs it.
  g_keep = keep != 0;
  if (g_keep)
    return;
  for (kept_connection &k : g_kept) {
    if (k.open && zq_crypto_close(&k.conn) != 0)
      std::printf("call zq_crypto_close failed!\n");
    k.open = false;
  }
}

int init_crypto_context(void) {
  // The lock makes the check and the creation one step, so two threads making their first calls
  // together cannot both create the semaphores.
  std::lock_guard g(g_init_lock);
  if (init_flag == 0)
    return 0;
  if (zq_cre_sem(&m_random_semid, 1, 1, "harware_random") != 0)
    return -2;
  if (zq_cre_sem(&m_crypto_semid, 1, 1, "harware_crypto") != 0) {
    // Removes the first semaphore again, because init_flag is still 1 and the next call creates
    // both from the start.
    zq_del_sem(m_random_semid);
    return -3;
  }
  init_flag = 0;
  return 0;
}

int zq_crypto_open(zq_crypto_conn *conn, uint32_t kind) {
  // Gives every field a defined empty value first, so an early return leaves no stale capability
  // or address in the record.
  conn->buffer = 0;
  conn->dataspace = L4_INVALID_CAP;
  conn->handle = 0;
  conn->gate = L4_INVALID_CAP;
  uint32_t service = L4_INVALID_CAP;
  if (zq_env_find_valid_cap(kServiceName, &service) != 0)
    return -1;
  // Both slots must exist before the call, since they are the receive windows for the capabilities
  // in the reply.
  conn->dataspace = l4re_util_cap_alloc();
  conn->gate = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(conn->dataspace) || l4_is_invalid_cap(conn->gate)) {
    release_slots(conn);
    return -2;
  }
  L4::Ipc::Iostream ios(l4_utcb());
  ios << uint32_t(REQ_OPEN) << kind;
  // The order matters: the first capability in the reply lands in the dataspace slot, the second
  // in the gate slot.
  ios >> L4::Ipc::Small_buf(conn->dataspace) >> L4::Ipc::Small_buf(conn->gate);
  l4_msgtag_t tag = ios.call(service, 0, L4_IPC_NEVER);
  // A reply without an error label must still carry two items, or one of the slots would stay
  // empty.
  if (l4_ipc_error(tag, l4_utcb()) != 0 || l4_msgtag_label(tag) < 0 || l4_msgtag_items(tag) < 2) {
    release_slots(conn);
    return -2;
  }
  uint32_t handle = 0;
  ios >> handle;
  conn->handle = handle;
  // The buffer must hold every layout of the protocol before it is used.
  void *addr = nullptr;
  // A negative size, meaning the query failed, is also below the minimum and ends in the same
  // -L4_EINVAL without an attach.
  long size = l4re_ds_size(conn->dataspace);
  int r = size < ZQ_CRYPTO_BUF_SIZE ? -L4_EINVAL
                                    : l4re_rm_attach(&addr, static_cast<unsigned long>(size), L4RE_RM_SEARCH_ADDR,
                                                     conn->dataspace, 0, 12);
  if (r < 0) {
    std::printf("Attaching data space: %s\n", l4sys_errtostr(r));
    // The service's channel would otherwise outlive this failed open.
    send_close(service, handle);
    release_slots(conn);
    return -3;
  }
  conn->buffer = reinterpret_cast<uintptr_t>(addr);
  return 0;
}

// Operations go to the connection's own gate, while open and close go to the service. The result
// is the reply's label, 0 for success, or -1 when the IPC itself failed.
int zq_crypto_operation(uint32_t handle, uint32_t gate, uint32_t opcode) {
  L4::Ipc::Iostream ios(l4_utcb());
  ios << opcode << handle;
  l4_msgtag_t tag = ios.call(gate, 0, L4_IPC_NEVER);
  long err = l4_ipc_error(tag, l4_utcb());
  if (err != 0) {
    std::printf("call ios.call failed! r=%d\n", static_cast<int>(err));
    return -1;
  }
  return static_cast<int>(l4_msgtag_label(tag));
}

int zq_crypto_close(zq_crypto_conn *conn) {
  uint32_t service = L4_INVALID_CAP;
  if (zq_env_find_valid_cap(kServiceName, &service) != 0)
    return -1;
  // The service is told first; the mapping and the slots are given up only after that message went
  // through.
  if (send_close(service, conn->handle) != 0)
    return -2;
  // The buffer is detached while the dataspace capability is still held; release_slots frees it
  // afterwards.
  if (conn->buffer != 0)
    l4re_rm_detach(reinterpret_cast<void *>(conn->buffer));
  conn->buffer = 0;
  release_slots(conn);
  return 0;
}

int TVM_RAND_Generate(uint8_t *buffer, uint32_t count) {
  // The upper bound keeps the answer inside the buffer: 8192 bytes from offset 4 end at 8196.
  if (buffer == nullptr || count < 1 || count > ZQ_CRYPTO_MAX_PIECE)
    return TVM_ERR_ARG;
  return with_connection(true, ZQ_CRYPTO_KIND_RANDOM, [&](zq_crypto_conn &c) {
    uint8_t *b = buf_of(c);
    put_le32(b + OFF_RANDOM_COUNT, count);
    int r = run_op(c, OP_RANDOM);
    if (r == 0)
      std::memcpy(buffer, b + OFF_RANDOM_DATA, count);
    return r;
  });
}

int TVM_SHA1_Init(uint8_t *ctx) { return ctx_op(ctx, TVM_SHA1_CTX_SIZE, OP_SHA1_INIT); }
// The hash state lives in ctx between calls, so Init, Update and Final may each run on a different
// connection.
int TVM_SHA1_Update(uint8_t *ctx, const uint8_t *data, uint32_t length) {
  return update_op(ctx, TVM_SHA1_CTX_SIZE, OFF_SHA1_LEN, OFF_SHA1_DATA, OP_SHA1_UPDATE, data, length);
}
int TVM_SHA1_Final(uint8_t *digest, uint8_t *ctx) {
  return final_op(digest, TVM_SHA1_DIGEST_SIZE, ctx, TVM_SHA1_CTX_SIZE, OFF_SHA1_DIGEST, OP_SHA1_FINAL);
}

// SHA-224 shares the 112-byte context and the offsets of SHA-256; only the opcodes and the 28-byte
// digest differ.
int TVM_SHA224_Init(uint8_t *ctx) { return ctx_op(ctx, TVM_SHA256_CTX_SIZE, OP_SHA224_INIT); }
int TVM_SHA224_Update(uint8_t *ctx, const uint8_t *data, uint32_t length) {
  return update_op(ctx, TVM_SHA256_CTX_SIZE, OFF_SHA256_LEN, OFF_SHA256_DATA, OP_SHA224_UPDATE, data, length);
}
int TVM_SHA224_Final(uint8_t *digest, uint8_t *ctx) {
  return final_op(digest, TVM_SHA224_DIGEST_SIZE, ctx, TVM_SHA256_CTX_SIZE, OFF_SHA256_DIGEST, OP_SHA224_FINAL);
}

int TVM_SHA256_Init(uint8_t *ctx) { return ctx_op(ctx, TVM_SHA256_CTX_SIZE, OP_SHA256_INIT); }
int TVM_SHA256_Update(uint8_t *ctx, const uint8_t *data, uint32_t length) {
  return update_op(ctx, TVM_SHA256_CTX_SIZE, OFF_SHA256_LEN, OFF_SHA256_DATA, OP_SHA256_UPDATE, data, length);
}
int TVM_SHA256_Final(uint8_t *digest, uint8_t *ctx) {
  return final_op(digest, TVM_SHA256_DIGEST_SIZE, ctx, TVM_SHA256_CTX_SIZE, OFF_SHA256_DIGEST, OP_SHA256_FINAL);
}

int TVM_AES_set_encrypt_key(const uint8_t *key, uint32_t bits, tvm_aes_key *record) {
  return set_key(key, bits, record, OP_AES_SET_ENC_KEY);
}
int TVM_AES_set_decrypt_key(const uint8_t *key, uint32_t bits, tvm_aes_key *record) {
  return set_key(key, bits, record, OP_AES_SET_DEC_KEY);
}
int TVM_AES_encrypt(const uint8_t *in, uint8_t *out, const tvm_aes_key *record) {
  return aes_block(in, out, record, OP_AES_ENCRYPT);
}
int TVM_AES_decrypt(const uint8_t *in, uint8_t *out, const tvm_aes_key *record) {
  return aes_block(in, out, record, OP_AES_DECRYPT);
}

int tvm_tls_open(const char *) { return 0; }
int tvm_tls_close(void) { return 0; }
// Reports success without writing the caller's pointer.
int tvm_tls_get_commmem(void **) { return 0; }
int tvm_tls_comm(void *, uint32_t) { return 0; }

int osdepTimeOpen(void) { return 0; }
void osdepTimeClose(void) {}
int osdepEntropyOpen(void) { return 0; }
void osdepEntropyClose(void) {}
int osdepTraceOpen(void) { return 0; }
void osdepTraceClose(void) {}

} // extern "C"

int32_t psGetTime(psTime_t *t, void *) {
  TEE_Time now{0, 0};
  // A failed time query counts as time zero; the caller gets no separate error.
  if (GetSystemTime(&now) != 0)
    now = TEE_Time{0, 0};
  if (t != nullptr) {
    t->sec = now.seconds;
    // Milliseconds become microseconds: 250 turns into 250000.
    t->usec = now.millis * 1000;
  }
  return static_cast<int32_t>(now.seconds);
}

int32_t psDiffMsecs(psTime_t then, psTime_t now, void *) {
  int64_t sec = int64_t(now.sec) - int64_t(then.sec);
  int64_t usec = int64_t(now.usec) - int64_t(then.usec);
  // Borrows a second so that the microsecond part is not negative and the division rounds down.
  // From 10 s 900000 us to 12 s 100000 us, 2 s and -800000 us become 1 s and 200000 us, which
  // gives 1200 ms.
  if (then.usec > now.usec) {
    sec -= 1;
    usec += 1000000;
  }
  return static_cast<int32_t>(sec * 1000 + usec / 1000);
}

int32_t psGetEntropy(unsigned char *buf, uint32_t len, void *) {
  // Bytes the generator did not deliver must not seed anything: a failure
  // is reported instead of the length.
  if (len == 0)
    return 0;
  // The generator takes at most 8192 bytes per call, so a larger len ends in -1 with nothing
  // written to buf.
  return TVM_RAND_Generate(buf, len) == 0 ? static_cast<int32_t>(len) : -1;
}
