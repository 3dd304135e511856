// The test HAL: libpv_hal's symbols for the daemon's tests. It records every
// call, answers with scripted results, and fires scripted hook messages from
// its own thread while a session is open. A test drives it over a
// SOCK_SEQPACKET socket ($PV_TEST_HAL_SOCKET, else testhal.sock in the
// phone's data directory), one text command per packet, one answer back:
//   calls                      the calls since the last "calls", one a line
//   ret <function> <value>     what that function returns from now on
//   ids <count> [<id>...]      what pv_hal_get_id_list writes (at most the
//                              capacity) and the count it reports
//   fire <hook> <type> ...     one message through notify, test_notify or
//                              dump (see fire() below); answers "fired" or
//                              "closed"
//   burst <n> <hook> <type> ...  the same message n times
#include <pv_hal.h>

#include <android_sim/data_dir.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two mutexes split this state: lock guards calls, results, ids and reportedCount, while hookLock
// guards record. The HAL functions take them one after the other, not nested, because the dev=
// text is built before record() locks.
struct State {
  std::mutex lock;
  std::vector<std::string> calls;
  // Keyed by the exact function name, such as "pv_hal_remove". An entry stays in force until
  // another "ret" replaces it.
  std::map<std::string, long long> results;
  std::vector<int32_t> ids;
  // Independent of ids.size(), so a test can make the HAL report more or fewer ids than it writes.
  int32_t reportedCount = 0;
  // Held while a hook runs, so that close waits for it.
  std::mutex hookLock;
  // Null means no open session. The same pointer serves as the device handle: devName() and
  // pv_hal_close compare dev with it.
  pv_hal_callbacks *record = nullptr;
};

// Built on first use, so the load-time constructor, the control thread and HAL calls can reach it
// in whatever order they start.
State &state() {
  static State *s = new State();  // outlives every thread
  return *s;
}

// Two lowercase digits a byte, so {0x0a, 0xff} gives "0aff". A null pointer gives "null" and a
// non-null one with n == 0 gives an empty string, which keeps the two apart in the call log.
std::string hex(const uint8_t *p, size_t n) {
  if (!p) return "null";
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Reads whole pairs and drops an odd last digit: "abc" gives the single byte 0xab. For the same
// reason "-" gives no bytes. The input must be hex, since std::stoul throws on a pair such as
// "zz".
std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes hookLock, so a HAL call that logs its device waits for a running hook. "stale" is a
// non-null handle that isn't the current session, for example one used after close.
const char *devName(pv_hal_device dev) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.hookLock);
  if (!dev) return "null";
  return dev == s.record ? "open" : "stale";
}

// Logs the call and looks up its scripted result under one lock. The value is a long long so that
// it can carry all 64 bits for the uint64_t functions; the others narrow it to int32_t. Without a
// "ret" for fn the result is the fallback, 0.
long long record(const std::string &fn, const std::string &args, long long fallback = 0) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.push_back(args.empty() ? fn : fn + " " + args);
  auto it = s.results.find(fn);
  return it == s.results.end() ? fallback : it->second;
}

std::string devArg(pv_hal_device dev) { return std::string("dev=") + devName(dev); }

// fire <hook> <type> <fields>:
//   notify|test_notify -1|1 <code>;  3|6 <gid> <fid> <n>;  4 <gid> <fid>;
//   5 <gid> <fid> <token hex>;  7 <cmd> <hex|-> [<length>];
//   8 <first> <second> <count|-1> <values...>;  9 <fid> <hex>;  any other type alone
//   dump <cmd> <hex|-> [<length>]
std::string fire(std::istringstream &in) {
  std::string hook;
  in >> hook;
  // Larger than the message itself, so that variable-length data can follow it in the same block.
  // Zero filling makes every field the command doesn't set read as 0.
  std::vector<uint8_t> block(4096, 0);
  auto *msg = reinterpret_cast<pv_hal_msg *>(block.data());
  // bytes and values back the pointers placed in the message, so they must live until the hook
  // returns. A hook that needs the data later has to copy it.
  std::vector<uint8_t> bytes;
  std::vector<int32_t> values;
  pv_hal_dump_msg dump{};
  if (hook == "dump") {
    std::string h;
    in >> dump.cmd_id >> h;
    bytes = unhex(h);
    dump.data = h == "-" ? nullptr : bytes.data();
    dump.data_len = static_cast<uint32_t>(bytes.size());
    // An explicit length replaces the real one, so "dump 3 -  8" delivers a null pointer with
    // length 8.
    if (uint32_t len; in >> len) dump.data_len = len;
  } else {
    in >> msg->type;
    auto &d = msg->data;
    std::string h;
    switch (msg->type) {
      case -1: case 1: in >> d.error.code; break;
      case 3: case 6: in >> d.enroll.gid >> d.enroll.fid >> d.enroll.samples_remaining; break;
      case 4: in >> d.removed.gid >> d.removed.fid; break;
      case 5: {
        in >> d.authenticated.gid >> d.authenticated.fid >> h;
        bytes = unhex(h);
        // A short token leaves the rest of the field zero and a long one is cut at
        // PV_HAL_AUTH_TOKEN_SIZE.
        std::memcpy(d.authenticated.token, bytes.data(), std::min<size_t>(bytes.size(), PV_HAL_AUTH_TOKEN_SIZE));
        break;
      }
      case 7:
        in >> d.test.cmd_id >> h;
        bytes = unhex(h);
        // "-" sends a null result, and the optional length after it works as for dump.
        d.test.result = h == "-" ? nullptr : bytes.data();
        d.test.result_len = static_cast<uint32_t>(bytes.size());
        if (uint32_t len; in >> len) d.test.result_len = len;
        break;
      case 8: {
        in >> d.hbd.first >> d.hbd.second >> d.hbd.count;
        for (int32_t v; in >> v;) values.push_back(v);
        // The count is passed on as given and isn't checked against the values read, so a command
        // should list at least that many. A negative count sends a null pointer.
        d.hbd.values = d.hbd.count < 0 ? nullptr : values.data();
        break;
      }
      case 9: {
        in >> d.fido.fid >> h;
        bytes = unhex(h);
        // The data is copied in at offset 16, so at most 4096 - 16 = 4080 bytes fit. This answer
        // comes before the session check.
        if (bytes.size() > block.size() - 16) return "too long";
        d.fido.data_len = static_cast<uint32_t>(bytes.size());
        std::memcpy(block.data() + 16, bytes.data(), bytes.size());
        break;
      }
      default: break;
    }
  }
  State &s = state();
  // Held until the hook returns, so pv_hal_close can't finish while the daemon's callback is still
  // running.
  std::lock_guard<std::mutex> g(s.hookLock);
  if (!s.record) return "closed";
  // The hook runs on this thread with hookLock held. It must not itself call pv_hal_open or a
  // function that takes a device: pv_hal_cancel, for one, reaches devName(), which would wait for
  // the same non-recursive mutex forever.
  if (hook == "notify") s.record->notify(msg);
  else if (hook == "test_notify") s.record->test_notify(msg);
  else if (hook == "dump") s.record->dump_notify(&dump);
  else return "bad hook";
  return "fired";
}

// Runs on the control thread and returns the one answer for the packet. An unrecognised verb
// changes nothing.
std::string command(const std::string &line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  State &s = state();
  if (verb == "calls") {
    std::lock_guard<std::mutex> g(s.lock);
    std::string out;
    for (auto &c : s.calls) out += c + "\n";
    // Cleared under the same lock as the read, so a call made meanwhile lands in the next answer
    // instead of being lost.
    s.calls.clear();
    return out;
  }
  if (verb == "ret") {
    std::string fn, value;
    in >> fn >> value;
    std::lock_guard<std::mutex> g(s.lock);
    // Base 0 accepts decimal and 0x forms, and the unsigned parse covers the full 64-bit range.
    // "-1" wraps to all ones, which becomes -1 again in the cast.
    s.results[fn] = static_cast<long long>(std::strtoull(value.c_str(), nullptr, 0));
    return "ok";
  }
  if (verb == "ids") {
    std::lock_guard<std::mutex> g(s.lock);
    in >> s.reportedCount;
    s.ids.clear();
    for (int32_t v; in >> v;) s.ids.push_back(v);
    return "ok";
  }
  if (verb == "fire") return fire(in);
  if (verb == "burst") {
    int n = 0;
    in >> n;
    std::string rest;
    std::getline(in, rest);
    std::string result = "closed";
    // fire() consumes its stream, so each round parses the text afresh. hookLock is released
    // between messages, so a close can fall in the middle of a burst; the answer is that of the
    // last message only, and "closed" when n is 0 or less.
    for (int i = 0; i < n; i++) {
      std::istringstream again(rest);
      result = fire(again);
    }
    return result;
  }
  return "unknown command";
}

// Serves one client at a time, and further ones wait in the listen backlog until it disconnects.
// Hooks also run here, so a slow hook delays the answer and every later command.
void serve(int fd) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      // An empty packet, a hang-up and an error all end the connection; scripted results and
      // logged calls survive for the next client.
      if (n <= 0) break;
      std::string answer = command(std::string(buf.data(), static_cast<size_t>(n)));
      // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
      // kill the host process.
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }
}

// Runs when the library is loaded, so a test can script results before the first HAL call. If
// setup fails it returns quietly, and the HAL functions still record and answer with 0.
__attribute__((constructor)) void startControl() {
  const char *env = std::getenv("PV_TEST_HAL_SOCKET");
  std::string path = env && *env ? env : std::string(android_sim_data_dir()) + "/testhal.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, which leaves room for the terminating NUL copied below.
  if (path.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  // The path is unlinked first because bind fails if a socket file is left from an earlier run.
  // Listening before the thread starts lets early clients queue.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) return;
  std::thread(serve, fd).detach();
}

}  // namespace

extern "C" {

int32_t pv_hal_open(pv_hal_callbacks *rec) {
  int32_t ret = static_cast<int32_t>(record("pv_hal_open", rec ? "" : "record=null"));
  // A scripted failure leaves the current session as it was. A successful open with a null record
  // still counts as closed for fire().
  if (ret == 0) {
    std::lock_guard<std::mutex> g(state().hookLock);
    state().record = rec;
  }
  return ret;
}

int32_t pv_hal_close(pv_hal_device dev) {
  int32_t ret = static_cast<int32_t>(record("pv_hal_close", devArg(dev)));
  std::lock_guard<std::mutex> g(state().hookLock);
  // The session ends even when a failure is scripted for the return value, while a null or stale
  // handle leaves it alone.
  if (dev && dev == state().record) state().record = nullptr;
  return ret;
}

// token must be null or point to PV_HAL_AUTH_TOKEN_SIZE readable bytes, as no length is passed.
int32_t pv_hal_enroll(pv_hal_device dev, const uint8_t *token, uint32_t gid, uint32_t timeout) {
  return static_cast<int32_t>(record("pv_hal_enroll", devArg(dev) + " token=" + hex(token, PV_HAL_AUTH_TOKEN_SIZE) +
                                                          " gid=" + std::to_string(gid) +
                                                          " timeout=" + std::to_string(timeout)));
}

uint64_t pv_hal_pre_enroll(pv_hal_device dev) {
  return static_cast<uint64_t>(record("pv_hal_pre_enroll", devArg(dev)));
}

// #fn turns the function's name into the log entry and the "ret" key, so these can't drift apart.
#define SIMPLE(fn)                                                              \
  int32_t fn(pv_hal_device dev) { return static_cast<int32_t>(record(#fn, devArg(dev))); }
SIMPLE(pv_hal_post_enroll)
SIMPLE(pv_hal_cancel)
SIMPLE(pv_hal_test_cancel)
SIMPLE(pv_hal_camera_capture)
SIMPLE(pv_hal_start_hbd)
SIMPLE(pv_hal_enumerate_with_callback)
#undef SIMPLE

int32_t pv_hal_authenticate(pv_hal_device dev, uint64_t operation_id, uint32_t gid) {
  return static_cast<int32_t>(record("pv_hal_authenticate", devArg(dev) + " op=" + std::to_string(operation_id) +
                                                                " gid=" + std::to_string(gid)));
}

// Only logs; the list set by "ids" doesn't change.
int32_t pv_hal_remove(pv_hal_device dev, uint32_t gid, uint32_t fid) {
  return static_cast<int32_t>(
      record("pv_hal_remove", devArg(dev) + " gid=" + std::to_string(gid) + " fid=" + std::to_string(fid)));
}

uint64_t pv_hal_get_auth_id(pv_hal_device dev) {
  return static_cast<uint64_t>(record("pv_hal_get_auth_id", devArg(dev)));
}

int32_t pv_hal_set_active_group(pv_hal_device dev, uint32_t gid, const int32_t *ids, int32_t count) {
  std::string list = "null";
  if (ids) {
    list.clear();
    // Two ids 4 and 7 log as "count=2 ids=4,7". A non-null list with count 0 logs an empty "ids=",
    // unlike "ids=null".
    for (int32_t i = 0; i < count; i++) list += (i ? "," : "") + std::to_string(ids[i]);
  }
  return static_cast<int32_t>(record("pv_hal_set_active_group", devArg(dev) + " gid=" + std::to_string(gid) +
                                                                    " count=" + std::to_string(count) + " ids=" + list));
}

// std::to_string promotes uint8_t to int, so a value of 1 is logged as "1" and not as a character.
#define WITH_VALUE(fn, type)                                                                       \
  int32_t fn(pv_hal_device dev, type value) {                                                      \
    return static_cast<int32_t>(record(#fn, devArg(dev) + " value=" + std::to_string(value)));   \
  }
WITH_VALUE(pv_hal_set_safe_class, uint32_t)
WITH_VALUE(pv_hal_navigate, uint32_t)
WITH_VALUE(pv_hal_enable_fingerprint_module, uint8_t)
WITH_VALUE(pv_hal_enable_ff_feature, uint8_t)
WITH_VALUE(pv_hal_enable_bio_assay_feature, uint8_t)
#undef WITH_VALUE

int32_t pv_hal_test_cmd(pv_hal_device dev, uint32_t cmd_id, const uint8_t *data, uint32_t length) {
  // The length is logged on its own because "data=null" would otherwise hide it.
  return static_cast<int32_t>(record("pv_hal_test_cmd", devArg(dev) + " cmd=" + std::to_string(cmd_id) +
                                                            " len=" + std::to_string(length) + " data=" + hex(data, length)));
}

int32_t pv_hal_dump_cmd(pv_hal_device dev, uint32_t cmd_id, const uint8_t *data, uint32_t length) {
  return static_cast<int32_t>(record("pv_hal_dump_cmd", devArg(dev) + " cmd=" + std::to_string(cmd_id) +
                                                            " len=" + std::to_string(length) + " data=" + hex(data, length)));
}

int32_t pv_hal_screen_on(void) { return static_cast<int32_t>(record("pv_hal_screen_on", "")); }
int32_t pv_hal_screen_off(void) { return static_cast<int32_t>(record("pv_hal_screen_off", "")); }

int32_t pv_hal_reset_lockout(pv_hal_device dev, const uint8_t *token) {
  return static_cast<int32_t>(
      record("pv_hal_reset_lockout", devArg(dev) + " token=" + hex(token, PV_HAL_AUTH_TOKEN_SIZE)));
}

int32_t pv_hal_get_id_list(pv_hal_device dev, uint32_t gid, int32_t *ids, int32_t *count) {
  // count is both input and output: it holds the capacity on entry, so it is read before being
  // overwritten. A null count is logged as -1.
  int32_t capacity = count ? *count : -1;
  int32_t ret = static_cast<int32_t>(record("pv_hal_get_id_list", devArg(dev) + " gid=" + std::to_string(gid) +
                                                                      " capacity=" + std::to_string(capacity)));
  State &s = state();
  // Taken only after record() has released the same mutex, which isn't recursive.
  std::lock_guard<std::mutex> g(s.lock);
  if (ids && count) {
    // After "ids 5 7 8 9", a caller with capacity 2 gets 7 and 8 written and a count of 5. This
    // happens whatever the scripted return value is.
    for (size_t i = 0; i < s.ids.size() && static_cast<int32_t>(i) < capacity; i++) ids[i] = s.ids[i];
    *count = s.reportedCount;
  }
  return ret;
}

int32_t pv_hal_authenticate_fido(pv_hal_device dev, uint32_t gid, const uint8_t *aaid, uint32_t aaid_len,
                                 const uint8_t *challenge, uint32_t challenge_len) {
  return static_cast<int32_t>(record("pv_hal_authenticate_fido", devArg(dev) + " gid=" + std::to_string(gid) +
                                                                     " aaid=" + hex(aaid, aaid_len) +
                                                                     " challenge=" + hex(challenge, challenge_len)));
}

// The answer comes from "ret" alone and doesn't consult the scripted id list.
int32_t pv_hal_is_id_valid(pv_hal_device dev, uint32_t gid, uint32_t fid) {
  return static_cast<int32_t>(
      record("pv_hal_is_id_valid", devArg(dev) + " gid=" + std::to_string(gid) + " fid=" + std::to_string(fid)));
}

}  // extern "C"
