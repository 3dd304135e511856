// Driver listeners: forward a normal-world driver request to the
// fingerprint (100), keymaster (101) or gatekeeper (120) service. The
// fingerprint and gatekeeper requests each use one session, opened, used and
// closed within the request; the keymaster's session and its dataspace
// mapping are kept from one request to the next (see run_km).
#include <cstring>

#include "fp_client.h"
#include "gate.h"
#include "gk_client.h"
#include "km_client.h"
#include "listener.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/device.h"

// fp_ds_addr and km_ds_addr are the client libraries'.

namespace {

constexpr uint32_t kKmExchange = 0x80000;
constexpr uint32_t kGkExchange = 0x1000;
constexpr uint32_t kKmResultOffset = 4;
constexpr int32_t kKmErrorUnimplemented = -100;
// The keymaster's code for "the secure side did not answer".
constexpr int32_t kKmErrorCommunicationFailed = -49;
constexpr uint32_t kGkErrorUnknown = 3;
constexpr uint32_t kGkCommandVerify = 2;
constexpr uint32_t kFpResultOffset = 8;
constexpr uint32_t kFpDataLengthOffset = 12;
constexpr int32_t kFpRefused = -22;

enum class Kind { Fp, Km, Gk };

struct dataspace_ref {
  uint32_t cap;
  uint32_t addr;
  uint32_t size;
};

struct driver_state {
  Kind kind;
  uint32_t id;
  const char *cap_name;
  const char *log_name;
  int initialised;
  uint32_t buffer;
  uint32_t size;
  uint32_t client;
  uint32_t session;
  dataspace_ref ds;
};

driver_state g_fp{Kind::Fp, DRIVER_ID_FP, "fp_client", "fp_client", 0, 0, 0, 0, 0, {}};
driver_state g_km{Kind::Km, DRIVER_ID_KM, "keymaster_client", "km_client", 0, 0, 0, 0, 0, {}};
driver_state g_gk{Kind::Gk, DRIVER_ID_GK, "gk_client", "gatekeeper_client", 0, 0, 0, 0, 0, {}};

int init_listener(driver_state &s, uint32_t id, uint32_t address, uint32_t size) {
  if (id != s.id)
    return 0;
  s.buffer = address;
  s.size = size;
  uint32_t cap = L4_INVALID_CAP;
  int rc = tvm_get(&cap, s.cap_name);
  if (rc != 0) {
    if (s.kind == Kind::Fp)
      GATE_LOGE("tvm_get(fp_client) failed. Error:%d\n", rc);
    else if (s.kind == Kind::Km)
      GATE_LOGE("tvm_get(km_client) failed. Error:%d\n", rc);
    else
      GATE_LOGE("tvm_get(gatekeeper_client) failed. Error:%d\n", rc);
    return -1;
  }
  s.client = cap;
  s.initialised = 1;
  return 1;
}

uint32_t min3(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t m = a < b ? a : b;
  return m < c ? m : c;
}

// Commands of the keymaster that only secure-world clients may run (the
// auth-token HMAC key, auth-token MACs, password signatures): the normal
// world must never reach them through the gate.
bool km_secure_world_only(uint32_t command) { return command == 29 || command == 30 || command == 31; }

void close_session(driver_state &s) {
  if (s.ds.addr != 0)
    tvm_ds_ctrl(s.session, s.ds.addr, 0);
  s.ds = dataspace_ref{};
  if (s.kind == Kind::Fp) {
    fp_ds_addr = 0;
    fp_ds_size = 0;
  } else if (s.kind == Kind::Km) {
    km_ds_addr = 0;
    km_ds_size = 0;
  }
  tvm_close_dev(s.client, s.session);
  s.session = 0;
}

// The shared dataspace of the request's session, through the service's
// client library; a failure leaves no address.
void create_dataspace(driver_state &s) {
  s.ds = dataspace_ref{};
  switch (s.kind) {
  case Kind::Fp:
    if (FP_Create_Dataspace(s.session, &fp_ds_addr) == 0 && fp_ds_addr != 0)
      s.ds = dataspace_ref{s.session, fp_ds_addr, fp_ds_size};
    else
      fp_ds_addr = 0;
    break;
  case Kind::Km:
    if (KM_Create_Dataspace(s.session, &km_ds_addr) == 0)
      s.ds = dataspace_ref{s.session, km_ds_addr, km_ds_size};
    else
      km_ds_addr = 0;
    break;
  case Kind::Gk: {
    uint32_t addr = 0;
    // The library refuses a buffer smaller than the 4 KiB exchanged.
    if (GK_Create_Dataspace(s.session, &addr) == 0 && addr != 0)
      s.ds = dataspace_ref{s.session, addr, GK_CLIENT_EXCHANGE};
    break;
  }
  }
}

// A request that never reached its service, or whose run failed, must not
// read as a success: the driver buffer still holds the request (for the
// keymaster a zero result word), so the failure goes into the reply's
// result words.
void report_failure(driver_state &s, int result, uint32_t *length) {
  switch (s.kind) {
  case Kind::Km:
    if (s.size >= kKmResultOffset + 4)
      gate_wr32(s.buffer + kKmResultOffset, static_cast<uint32_t>(kKmErrorCommunicationFailed));
    break;
  case Kind::Gk:
    // The error word sits where the command's reply keeps it: a
    // verification answers {length, re-enrol, error, retry}, the others
    // {length, error, retry}.
    if (s.size >= 16) {
      const bool verify = gate_rd32(s.buffer) == kGkCommandVerify;
      gate_wr32(s.buffer, 0); // no reply bytes
      gate_wr32(s.buffer + 4, verify ? 0 : kGkErrorUnknown);
      gate_wr32(s.buffer + 8, verify ? kGkErrorUnknown : 0);
      gate_wr32(s.buffer + 12, 0);
    }
    break;
  case Kind::Fp:
    if (s.size >= kFpDataLengthOffset + 4) {
      gate_wr32(s.buffer + kFpResultOffset, static_cast<uint32_t>(result));
      gate_wr32(s.buffer + kFpDataLengthOffset, 0);
    }
    *length = 0;
    break;
  }
  l4_cache_flush_data(s.buffer, s.buffer + PAGE_SIZE_4K);
}

// A fingerprint request's length word (header and data) must fit the driver
// buffer, and its data length (header word 3) the command capacity, the
// driver buffer and the length word, each less the header. The room for the
// reply's data is the same.
bool fp_request_fits(const driver_state &s, uint32_t length_word, uint32_t *room) {
  if (s.size < FP_CMD_HEADER_SIZE || length_word > s.size || length_word < FP_CMD_HEADER_SIZE) {
    GATE_LOGE("request length %u does not fit the driver buffer\n", length_word);
    return false;
  }
  const uint32_t data = gate_rd32(s.buffer + kFpDataLengthOffset);
  *room = min3(FP_CMD_PAYLOAD_MAX, s.size - FP_CMD_HEADER_SIZE, length_word - FP_CMD_HEADER_SIZE);
  if (data > *room) {
    GATE_LOGE("data length %u exceeds %u\n", data, *room);
    return false;
  }
  return true;
}

// Whether n bytes are all zero: each byte equals the next and the first
// is zero. The library's comparison reads wide words, several times
// faster than a loop of our own over 8-byte words: a request scans up to
// 512 KiB of window, which was a third of its time.
bool all_zero(const uint8_t *p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// Bytes [0, n) of the keymaster's window up to its last non-zero byte: the
// window is all zero between requests, so everything past that is zero too.
uint32_t written_extent(const uint8_t *window, uint32_t n) {
  constexpr uint32_t kBlock = 4096;
  while (n % kBlock != 0) {
    if (window[n - 1] != 0)
      return n;
    --n;
  }
  while (n != 0 && all_zero(window + n - kBlock, kBlock))
    n -= kBlock;
  while (n != 0 && window[n - 1] == 0)
    --n;
  return n;
}

// The keymaster request over the listener's kept session. The normal world's
// gate "keymaster_client" serves this listener alone (secure clients have
// their own), so holding its one connection refuses nobody. The session and
// the mapping of the keymaster's window are opened at the first request and
// dropped after any failure, to be opened again by the next one. Only the
// request's length word goes in; the reply's length word announces the bytes
// that come back, and the window is zero again when the request ends, as it
// was when each request had a fresh one.
int run_km(driver_state &s, uint32_t *length) {
  if (s.session == 0) {
    int rc = tvm_open_dev(s.client, &s.session);
    if (rc != 0) {
      GATE_LOGE("tvm_open_dev(keymaster_client) failed. Error:%d\n", rc);
      s.session = 0;
      report_failure(s, rc, length);
      return -1;
    }
    create_dataspace(s);
  }
  auto *buf = reinterpret_cast<uint8_t *>(uintptr_t(s.buffer));
  auto *shared = reinterpret_cast<uint8_t *>(uintptr_t(s.ds.addr));
  const uint32_t bound = min3(kKmExchange, s.size, s.ds.size);
  int result = -1;
  if (s.ds.addr != 0) {
    const uint32_t in = *length < bound ? *length : bound;
    std::memcpy(shared, buf, in);
    result = KM_Cmd_Invoke(s.session, buf, length);
    uint32_t out = written_extent(shared, bound);
    if (out < in)
      out = in;
    std::memcpy(buf, shared, out);
    std::memset(shared, 0, out); // nothing of it stays for the next request
    l4_cache_flush_data(s.buffer, s.buffer + (out ? out : 1u));
    *length = out;
  }
  if (result < 0) {
    GATE_LOGE("KM_Cmd_Invoke) failed. Error:%d\n", result);
    report_failure(s, result, length);
    close_session(s);
    return -1;
  }
  return 1;
}

// The whole request: 0 passes it on (not initialised), 1 done, -1 failed.
int run_request(driver_state &s, uint32_t *length) {
  if (!s.initialised) {
    if (s.kind == Kind::Fp)
      GATE_LOGE("FP-Driver hasn't been initialized yet!!!!\n");
    else if (s.kind == Kind::Gk)
      GATE_LOGE("GATEKEEPER-Driver hasn't been initialized yet!!!!\n");
    return 0;
  }
  auto *buf = reinterpret_cast<uint8_t *>(uintptr_t(s.buffer));
  if (s.kind == Kind::Km && s.size >= 4) {
    const uint32_t command = gate_rd32(s.buffer);
    if (km_secure_world_only(command)) {
      GATE_LOGE("keymaster command %u is refused from the normal world\n", command);
      if (s.size >= kKmResultOffset + 4)
        gate_wr32(s.buffer + kKmResultOffset, static_cast<uint32_t>(kKmErrorUnimplemented));
      l4_cache_flush_data(s.buffer, s.buffer + PAGE_SIZE_4K);
      return 1;
    }
  }
  if (s.kind == Kind::Km)
    return run_km(s, length);
  // The fingerprint request's lengths come from the normal world: they are
  // checked before any session exists.
  uint32_t fp_room = 0;
  if (s.kind == Kind::Fp && !fp_request_fits(s, *length, &fp_room)) {
    report_failure(s, kFpRefused, length);
    return -1;
  }
  int rc = tvm_open_dev(s.client, &s.session);
  if (rc != 0) {
    if (s.kind == Kind::Fp)
      GATE_LOGE("tvm_open_dev(fp_client) failed. Error:%d\n", rc);
    else
      GATE_LOGE("tvm_open_dev(gatekeeper_client) failed. Error:%d\n", rc);
    report_failure(s, rc, length);
    return -1;
  }
  create_dataspace(s); // a failure shows as a missing address below
  auto *shared = reinterpret_cast<uint8_t *>(uintptr_t(s.ds.addr));
  uint32_t exchanged = 0;
  int result = -1;
  if (s.ds.addr != 0) {
    switch (s.kind) {
    case Kind::Fp: {
      // Data from byte 16 to the dataspace's byte 0, the header in the
      // message; the reply's data length is held to the same room.
      const uint32_t asked = gate_rd32(s.buffer + kFpDataLengthOffset);
      uint32_t answered = fp_room;
      result = FP_Cmd_Invoke(s.session, buf, &answered);
      if (result >= 0) {
        *length = answered;
        exchanged = FP_CMD_HEADER_SIZE + answered;
      } else {
        answered = 0;
      }
      const uint32_t used = asked > answered ? asked : answered;
      std::memset(shared, 0, used < s.ds.size ? used : s.ds.size); // nothing of it stays for the next request
      break;
    }
    case Kind::Km: // run_km
      break;
    case Kind::Gk: {
      // Fixed-size exchange, bounded by what both sides actually share.
      exchanged = min3(kGkExchange, s.size, s.ds.size);
      std::memcpy(shared, buf, exchanged);
      result = GK_Cmd_Invoke(s.session, nullptr, length);
      std::memcpy(buf, shared, exchanged);
      std::memset(shared, 0, exchanged); // nothing of it stays for the next request
      break;
    }
    }
  }
  l4_cache_flush_data(s.buffer, s.buffer + (s.kind == Kind::Gk ? uint32_t(kGkExchange) : (exchanged ? exchanged : 1u)));
  if (result < 0) {
    if (s.kind == Kind::Fp)
      GATE_LOGE("FP_Cmd_Invoke) failed. Error:%d\n", result);
    else
      GATE_LOGE("GK_Cmd_Invoke) failed. Error:%d\n", result);
    report_failure(s, result, length);
    // No session outlives its request, failed or not.
    close_session(s);
    return -1;
  }
  close_session(s);
  return 1;
}

driver_state &state_for(uint32_t id) { return id == DRIVER_ID_FP ? g_fp : id == DRIVER_ID_KM ? g_km : g_gk; }

int match_fp(uint32_t request, uint32_t *) { return gate_rd32(request) == DRIVER_ID_FP; }
int match_km(uint32_t request, uint32_t *) { return gate_rd32(request) == DRIVER_ID_KM; }
int match_gk(uint32_t request, uint32_t *) { return gate_rd32(request) == DRIVER_ID_GK; }

int connect(uint32_t request, uint32_t *length) {
  driver_state &s = state_for(gate_rd32(request));
  return run_request(s, length);
}

} // namespace

int driver_fp_init_listener_driver(uint32_t id, uint32_t address, uint32_t size) {
  return init_listener(g_fp, id, address, size);
}
int driver_km_init_listener_driver(uint32_t id, uint32_t address, uint32_t size) {
  return init_listener(g_km, id, address, size);
}
int driver_gatekeeper_init_listener_driver(uint32_t id, uint32_t address, uint32_t size) {
  return init_listener(g_gk, id, address, size);
}

listener g_driver_gatekeeper_listener{nullptr, nullptr, nullptr, match_gk, nullptr, connect, nullptr,
                                      driver_gatekeeper_init_listener_driver};
listener g_driver_km_listener{nullptr, nullptr, nullptr, match_km, nullptr, connect, nullptr,
                              driver_km_init_listener_driver};
listener g_driver_fp_listener{nullptr, nullptr, nullptr, match_fp, nullptr, connect, nullptr,
                              driver_fp_init_listener_driver};
