// A stand-in for the fingerprint, keymaster or gatekeeper service behind the
// gate's driver listeners:
//   gate_device_service fp|km|gk
// It binds the service's server name, hands out a shared dataspace (header
// 1, sub-code 199) and answers each command by turning the request's bytes
// into a recognisable reply: every byte of the exchanged area is XORed with
// 0x5A, and the word at offset 4 is set to the service's driver id. The
// word at offset 12 can ask for trouble: 0xFA11FA11 fails the request (an
// error reply, the buffer untouched), as a service that cannot run a request
// does; 0x510E510E answers it only after 10 s of the platform clock, as a
// long key generation does; 0x57A1157A never answers it, as a hung service.
// For the fingerprint service the request's data (the dataspace) carry the
// command, and 0x1E561E56 at their offset 8 makes the reply's data length
// (header word 3) the word at their offset 4, as a service answering more
// than it was asked would.
// Each open, command and close is printed on the console.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <l4host/l4.h>

#include "zqcommon/frame_reply.h"
#include "zqcommon/server_pipe.h"
#include "zqmsg/agent_msg.h"

namespace {

constexpr uint32_t kDsSize = 0x80000;
constexpr uint8_t kSubcodeDs = 199;
constexpr uint32_t kFailMarker = 0xFA11FA11;
constexpr uint32_t kSlowMarker = 0x510E510E;
constexpr uint32_t kStallMarker = 0x57A1157A;
constexpr uint32_t kReplyLengthMarker = 0x1E561E56;
constexpr int kSlowMs = 10000;

struct Service {
  const char *server_name;
  uint32_t driver_id;
  uint32_t exchange; // bytes the reply covers
  int notice_type;
};

Service g_svc{};
l4_cap_idx_t g_ds = L4_INVALID_CAP;
uint8_t *g_shared = nullptr;
int g_sessions = 0;

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The fingerprint application's query (2, 150): the identify result of the
// last identification, 134 bytes into the shared dataspace (finger id, then
// the version and the sensor's model name as texts of 65 bytes), from the
// environment: TEE_SIM_FP_FINGER_ID (default 1; 0: none identified),
// TEE_SIM_FP_VERSION, TEE_SIM_FP_NAME. The reply header's length is 134.
bool fp_identify_query(uint8_t *m, unsigned got) {
  if (std::strcmp(g_svc.server_name, "fp_server") != 0 || got < 18 || m[0] != 0 || m[1] < 16)
    return false;
  uint32_t query_class = 0, query_id = 0;
  std::memcpy(&query_class, m + 2, 4);
  std::memcpy(&query_id, m + 6, 4);
  if (query_class != 2 || query_id != 150)
    return false;
  auto env = [](const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : fallback;
  };
  const uint32_t fid = static_cast<uint32_t>(std::strtoul(env("TEE_SIM_FP_FINGER_ID", "1"), nullptr, 0));
  uint8_t record[134] = {};
  std::memcpy(record, &fid, 4);
  std::strncpy(reinterpret_cast<char *>(record + 4), env("TEE_SIM_FP_VERSION", "Kavro-F-Series_V1.0.09.170215"), 64);
  std::strncpy(reinterpret_cast<char *>(record + 69), env("TEE_SIM_FP_NAME", "stand-in sensor"), 64);
  std::memcpy(g_shared, record, sizeof record);
  const uint32_t length = sizeof record;
  std::memcpy(m + 2 + 12, &length, 4);
  say("identify result served (finger " + std::to_string(fid) + ")");
  return true;
}

class service_object : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    uint8_t m[L4_UTCB_MSG_BYTES] = {};
    unsigned got = ios.received_bytes();
    if (got > sizeof m)
      got = sizeof m;
    if (got < 2 || !ios.get_bytes(m, got))
      return -22;
    if (m[0] == 1 && zq_frame_hand_out_ds(ios, m, got, kSubcodeDs, g_ds))
      return 0;
    if (fp_identify_query(m, got)) {
      zq_frame_echo(ios, m, got);
      return 0;
    }
    uint32_t command = 0;
    std::memcpy(&command, g_shared, 4);
    uint32_t marker = 0;
    std::memcpy(&marker, g_shared + 12, 4);
    if (marker == kFailMarker) {
      say("command " + std::to_string(command) + " failed");
      return -5;
    }
    if (marker == kStallMarker) {
      say("command " + std::to_string(command) + " stalls");
      for (;;)
        l4_sleep(kSlowMs);
    }
    if (marker == kSlowMarker) {
      say("command " + std::to_string(command) + " is slow");
      l4_sleep(kSlowMs);
    }
    uint32_t reply_marker = 0, reply_length = 0;
    std::memcpy(&reply_marker, g_shared + 8, 4);
    std::memcpy(&reply_length, g_shared + 4, 4);
    if (reply_marker == kReplyLengthMarker && std::strcmp(g_svc.server_name, "fp_server") == 0 && got >= 18 &&
        m[1] >= 16)
      std::memcpy(m + 2 + 12, &reply_length, 4);
    for (uint32_t i = 0; i < g_svc.exchange; ++i)
      g_shared[i] ^= 0x5A;
    std::memcpy(g_shared + 4, &g_svc.driver_id, 4);
    say("command " + std::to_string(command) + " served (sessions open " + std::to_string(g_sessions) + ")");
    zq_frame_echo(ios, m, got);
    return 0;
  }
};

class admin_object : public L4::Server_object {
public:
  explicit admin_object(service_object *s) : _s(s) {}
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    l4_uint32_t op = 0;
    ios >> op;
    if (op == 0) {
      hhcp_pipe pipe{};
      if (VESK_server_create_pipe(0, _s, pipe) == 0 || l4_is_invalid_cap(pipe.gate))
        return -22;
      ++g_sessions;
      say("session opened (" + std::to_string(g_sessions) + " open)");
      zq_frame_reply_gate(ios, pipe.gate);
      return 0;
    }
    if (op == 2) {
      VESK_server_delete_pipe(0);
      --g_sessions;
      say("session closed (" + std::to_string(g_sessions) + " open)");
      ios << static_cast<l4_uint32_t>(0);
      return 0;
    }
    return -22;
  }

private:
  service_object *_s;
};

} // namespace

int main(int argc, char **argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "fp")
    g_svc = {"fp_server", 100, 0, ZQ_MSG_TYPE_LOADED};
  else if (kind == "km")
    g_svc = {"keymaster_server", 101, 0x80000, ZQ_MSG_TYPE_UP};
  else if (kind == "gk")
    g_svc = {"gk_server", 120, 0x1000, ZQ_MSG_TYPE_UP};
  else {
    std::fprintf(stderr, "usage: gate_device_service fp|km|gk\n");
    return 2;
  }
  if (kind == "fp")
    g_svc.exchange = 64; // the fingerprint reply covers the command record's head
  const L4Re::Env *env = L4Re::Env::env();
  g_ds = l4re_util_cap_alloc();
  L4::Cap<L4Re::Dataspace> ds(g_ds);
  l4_addr_t addr = 0;
  if (env->mem_alloc()->alloc(kDsSize, ds, 0) < 0 ||
      env->rm()->attach(&addr, kDsSize, L4Re::Rm::Search_addr, ds, 0, 12) < 0) {
    std::fprintf(stderr, "no shared dataspace\n");
    return 1;
  }
  g_shared = reinterpret_cast<uint8_t *>(addr);
  static L4Re::Util::Registry_server<> server;
  static service_object svc;
  static admin_object admin(&svc);
  if (!server.registry()->register_obj(&admin, g_svc.server_name).is_valid()) {
    std::fprintf(stderr, "%s is missing\n", g_svc.server_name);
    return 1;
  }
  const uint32_t zero = 0;
  send_msg_2_reeagent(g_svc.notice_type, &zero);
  std::printf("%s serves\n", g_svc.server_name);
  std::fflush(stdout);
  server.loop();
}
