// libpv_hal over the fingerprint application: each pv_hal_* call is one or
// more of the application's commands, sent as driver request 100 through the
// running phone; results that come later (enrolment steps, matches) arrive
// from the HAL's threads through the hooks given to pv_hal_open.
#include <pv_hal.h>

#include <android_sim/data_dir.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "session.h"

namespace fp = teesim::fp;
using pvhal::Finger;
using pvhal::Message;
using pvhal::Session;

namespace {

// Main command ids and their payload fields.
enum : uint32_t {
  kPreEnroll = 1006,
  kEnroll = 1007,
  kPostEnroll = 1008,
  kCancel = 1009,
  kAuthenticate = 1010,
  kGetAuthId = 1011,
  kRemove = 1013,
  kSetActiveGroup = 1014,
  kEnumerate = 1015,
  kScreenOn = 1017,
  kScreenOff = 1018,
  kSetSafeClass = 1020,
  kCameraCapture = 1021,
  kEnableModule = 1022,
  kEnableFf = 1023,
  kTestCancel = 1060,
  kNavigate = 1064,
  kStartHbd = 1072,
  kAuthenticateFido = 1073,
};
constexpr size_t kFidoField = 32; // AAID and final challenge: at most 32 bytes each
// Finger lists in replies are two parallel arrays of this many u32 slots, 40 bytes each.
constexpr size_t kListSlots = 10;

// Guards the g_session pointer, not the session's own state: callers copy the shared_ptr under it
// and send their commands after letting go.
std::mutex g_mu;
std::shared_ptr<Session> g_session;

// The open session this device handle names (null: not open).
std::shared_ptr<Session> session_of(pv_hal_device dev) {
  std::lock_guard lock(g_mu);
  // The handle is the address of the callbacks record given to pv_hal_open, compared but not
  // dereferenced here. The returned copy keeps the session alive through the caller's work even if
  // pv_hal_close runs meanwhile.
  return g_session && dev != nullptr && g_session->record() == dev ? g_session : nullptr;
}

std::shared_ptr<Session> current() {
  std::lock_guard lock(g_mu);
  return g_session;
}

int32_t status(uint32_t result) { return static_cast<int32_t>(result); }
constexpr int32_t kNotOpen = static_cast<int32_t>(pvhal::kErrorOpenDevice);

// A command with one u32 (or u8) field at 56.
int32_t with_u32(pv_hal_device dev, uint32_t id, uint32_t value) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  return status(s->main_result(id, fp::kFieldsAt + 4, [&](fp::Request &q) { q.put_u32(56, value); }));
}
int32_t with_u8(pv_hal_device dev, uint32_t id, uint8_t value) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  return status(s->main_result(id, fp::kFieldsAt + 4, [&](fp::Request &q) { q.put_u8(56, value); }));
}
int32_t plain(pv_hal_device dev, uint32_t id, size_t payload = fp::kFieldsAt + 4) {
  auto s = session_of(dev);
  return s ? status(s->main_result(id, payload)) : kNotOpen;
}
// Zero stands for a closed device and a failed command alike, since the return type has no room
// for an error code. The reply is read only when result_of() gives 0, which it cannot do for an
// empty optional.
uint64_t u64_answer(pv_hal_device dev, uint32_t id) {
  auto s = session_of(dev);
  if (!s)
    return 0;
  auto r = s->main_command(id, fp::kFieldsAt + 8);
  return pvhal::result_of(r) == 0 ? r->u64(56) : 0;
}

// A test or dump command: the caller's bytes from payload byte 56; the
// reply's bytes from there go to the hook.
int32_t engineering(pv_hal_device dev, fp::Category category, uint32_t id, const uint8_t *data, uint32_t length) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  if (data == nullptr && length != 0)
    return status(pvhal::kErrorBadParams);
  // The prefix and the fixed head share kMaxData with the caller's bytes. The check precedes the
  // sum kFieldsAt + length, so the request size built below stays within that limit.
  if (length > fp::kMaxData - fp::kPrefixBytes - fp::kFieldsAt)
    return status(pvhal::kErrorBadParams);
  fp::Request q = fp::command(category, id, fp::kFieldsAt + length);
  if (length != 0)
    q.put_bytes(fp::kFieldsAt, {data, length});
  auto r = s->exchange(q);
  const uint32_t result = pvhal::result_of(r);
  // The hook gets the reply's bytes even when the result is an error; only a reply too short to
  // hold a head is left out. With nothing behind the head the hook still gets a message, of length
  // 0.
  if (r && r->data.size() >= fp::kMinCommandData) {
    const auto out = std::span<const uint8_t>(r->data).subspan(fp::kMinCommandData);
    s->post(category == fp::Category::Dump ? Message::dump(id, out) : Message::test_result(id, out));
  }
  return status(result);
}

int32_t screen(bool on) {
  auto s = current();
  if (!s)
    return kNotOpen;
  // Recorded before the command and kept even if that fails, because pv_hal_authenticate sends
  // this flag with its own request.
  s->set_screen(on);
  return status(s->main_result(on ? kScreenOn : kScreenOff, fp::kFieldsAt + 4));
}

} // namespace

// The library's only exported symbols.
#pragma GCC visibility push(default)
extern "C" {

int32_t pv_hal_open(pv_hal_callbacks *record) {
  if (record == nullptr)
    return status(pvhal::kErrorBadParams);
  // Held for the whole of Session::open, so two opens cannot both find g_session empty. Other
  // calls that look up the session wait until the opening commands have finished.
  std::lock_guard lock(g_mu);
  if (g_session)
    return status(pvhal::kErrorOpenDevice); // one open device at a time
  uint32_t result = 0;
  std::unique_ptr<Session> s = Session::open(record, android_sim_data_dir(), result);
  if (!s)
    return status(result != 0 ? result : pvhal::kErrorOpenDevice);
  g_session = std::move(s);
  return 0;
}

int32_t pv_hal_close(pv_hal_device dev) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(g_mu);
    if (!g_session || g_session->record() != dev)
      return kNotOpen;
    // Emptying g_session first makes new calls answer kNotOpen. The shutdown then runs without
    // g_mu, because it joins the session's threads: a hook still calling into this library needs
    // g_mu to finish, and holding it here would leave both waiting.
    s = std::move(g_session);
  }
  s->shutdown();
  return 0;
}

int32_t pv_hal_enroll(pv_hal_device dev, const uint8_t *token, uint32_t gid, uint32_t timeout) {
  (void)timeout; // the application ends an enrolment itself, by its sample count
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  if (token == nullptr)
    return status(pvhal::kErrorBadParams);
  // Set before the command goes out, since the event thread reads the group for each interrupt and
  // the first one may come before this call returns. It stays set if the command is refused.
  s->set_group(gid);
  const uint32_t result = s->main_result(kEnroll, 134, [&](fp::Request &q) {
    q.put_u32(56, gid);
    q.put_u8(64, token[0]); // the version the token carries
    // The caller's buffer must hold PV_HAL_AUTH_TOKEN_SIZE bytes; no length comes with it. The
    // 134-byte payload leaves 69 bytes from offset 65.
    q.put_bytes(65, {token, PV_HAL_AUTH_TOKEN_SIZE});
  });
  // A refused enrolment is reported twice, by the error message and by the return value. An
  // authentication that is refused gives the return value alone.
  if (result != 0)
    s->post(Message::error(status(result)));
  return status(result);
}

uint64_t pv_hal_pre_enroll(pv_hal_device dev) { return u64_answer(dev, kPreEnroll); }
int32_t pv_hal_post_enroll(pv_hal_device dev) { return plain(dev, kPostEnroll); }
int32_t pv_hal_cancel(pv_hal_device dev) { return plain(dev, kCancel); }
int32_t pv_hal_test_cancel(pv_hal_device dev) { return plain(dev, kTestCancel); }
int32_t pv_hal_camera_capture(pv_hal_device dev) { return plain(dev, kCameraCapture); }
int32_t pv_hal_start_hbd(pv_hal_device dev) { return plain(dev, kStartHbd); }

int32_t pv_hal_authenticate(pv_hal_device dev, uint64_t operation_id, uint32_t gid) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  // As for an enrolment, the group must be in place before an interrupt can arrive: a failed match
  // is reported under the session's group, not one from the reply.
  s->set_group(gid);
  return status(s->main_result(kAuthenticate, 76, [&](fp::Request &q) {
    q.put_u32(56, gid);
    q.put_u64(64, operation_id);
    // The last field, at 72 to 75, which makes the payload 76 bytes.
    q.put_u32(72, s->screen_on() ? 1u : 0u);
  }));
}

int32_t pv_hal_remove(pv_hal_device dev, uint32_t gid, uint32_t fid) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  // The reply lists what was removed: finger ids at 64 to 103 and their groups at 104 to 143,
  // which gives the 144 bytes.
  auto r = s->main_command(kRemove, 144, [&](fp::Request &q) {
    q.put_u32(56, gid);
    q.put_u32(60, fid);
  });
  const uint32_t result = pvhal::result_of(r);
  // Done whatever the result, so fingers that did go are reported before an error. Zero slots are
  // skipped rather than ending the list. A finger 5 in slot 2 is read from 72, and its group from
  // 112.
  if (r && r->data.size() >= fp::kPrefixBytes + 144)
    for (size_t i = 0; i < kListSlots; ++i)
      if (r->u32(64 + 4 * i) != 0)
        s->post(Message::removed(r->u32(104 + 4 * i), r->u32(64 + 4 * i)));
  if (result != 0)
    s->post(Message::error(status(result)));
  return status(result);
}

uint64_t pv_hal_get_auth_id(pv_hal_device dev) { return u64_answer(dev, kGetAuthId); }

int32_t pv_hal_set_active_group(pv_hal_device dev, uint32_t gid, const int32_t *ids, int32_t count) {
  (void)ids; // the application keeps its own list of the group's fingers
  (void)count;
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  const uint32_t result = s->main_result(kSetActiveGroup, fp::kFieldsAt + 4, [&](fp::Request &q) { q.put_u32(56, gid); });
  // The session's group follows only once the application has accepted the change; after a
  // refusal, interrupts are still reported under the old one.
  if (result == 0)
    s->set_group(gid);
  return status(result);
}

int32_t pv_hal_set_safe_class(pv_hal_device dev, uint32_t value) { return with_u32(dev, kSetSafeClass, value); }
int32_t pv_hal_navigate(pv_hal_device dev, uint32_t mode) { return with_u32(dev, kNavigate, mode); }
int32_t pv_hal_enable_fingerprint_module(pv_hal_device dev, uint8_t value) { return with_u8(dev, kEnableModule, value); }
int32_t pv_hal_enable_ff_feature(pv_hal_device dev, uint8_t value) { return with_u8(dev, kEnableFf, value); }

int32_t pv_hal_enable_bio_assay_feature(pv_hal_device dev, uint8_t value) {
  (void)value;
  // The application has no command for it.
  return session_of(dev) ? status(pvhal::kErrorUnknownCmd) : kNotOpen;
}

int32_t pv_hal_test_cmd(pv_hal_device dev, uint32_t cmd_id, const uint8_t *data, uint32_t length) {
  return engineering(dev, fp::Category::Test, cmd_id, data, length);
}

int32_t pv_hal_dump_cmd(pv_hal_device dev, uint32_t cmd_id, const uint8_t *data, uint32_t length) {
  return engineering(dev, fp::Category::Dump, cmd_id, data, length);
}

// The screen calls name no device: they go to the open one.
int32_t pv_hal_screen_on(void) { return screen(true); }
int32_t pv_hal_screen_off(void) { return screen(false); }

int32_t pv_hal_enumerate_with_callback(pv_hal_device dev) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  // The reply holds a count at 56, groups at 60 to 99 and fingers at 100 to 139, hence 140 bytes.
  auto r = s->main_command(kEnumerate, 140);
  const uint32_t result = pvhal::result_of(r);
  // A zero result proves that there is a reply, so its size can be tested; one too short for both
  // arrays counts as a bad reply.
  if (result != 0 || r->data.size() < fp::kPrefixBytes + 140)
    return status(result != 0 ? result : pvhal::kErrorTaDead);
  // The count is capped at the slots there are, which keeps the reads inside the arrays. The last
  // argument counts down to 0 to mark the end: three fingers give 2, 1, 0.
  const uint32_t n = std::min<uint32_t>(r->u32(56), kListSlots);
  for (uint32_t i = 0; i < n; ++i)
    s->post(Message::enumerating(r->u32(60 + 4 * i), r->u32(100 + 4 * i), n - 1 - i));
  if (n == 0)
    s->post(Message::enumerating(s->group(), 0, 0)); // an empty group: one message, finger 0
  return 0;
}

int32_t pv_hal_reset_lockout(pv_hal_device dev, const uint8_t *token) {
  (void)token;
  // The application locks nothing out: there is nothing to reset.
  return session_of(dev) ? 0 : kNotOpen;
}

// On entry *count is the room in ids, on return the number written. Fingers beyond that room are
// dropped without an error: four in the group and a *count of 2 give two ids and a 0 result. A
// null ids is refused even when *count is 0.
int32_t pv_hal_get_id_list(pv_hal_device dev, uint32_t gid, int32_t *ids, int32_t *count) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  if (ids == nullptr || count == nullptr || *count < 0)
    return status(pvhal::kErrorBadParams);
  auto fingers = s->fingers();
  if (!fingers)
    return status(pvhal::kErrorTaDead);
  int32_t n = 0;
  for (const Finger &f : *fingers)
    if (f.gid == gid && n < *count)
      ids[n++] = static_cast<int32_t>(f.fid);
  *count = n;
  return 0;
}

int32_t pv_hal_authenticate_fido(pv_hal_device dev, uint32_t gid, const uint8_t *aaid, uint32_t aaid_len,
                                 const uint8_t *challenge, uint32_t challenge_len) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  // Each field has 32 bytes in the command.
  if (aaid_len > kFidoField || challenge_len > kFidoField || (aaid_len != 0 && aaid == nullptr) ||
      (challenge_len != 0 && challenge == nullptr))
    return status(pvhal::kErrorBadParams);
  // Lengths sit at 60 and 96, each ahead of its 32-byte field at 64 and 100, so the payload ends
  // at 132. The lengths tell how much of a field is used. The group is sent but not stored in the
  // session.
  return status(s->main_result(kAuthenticateFido, 132, [&](fp::Request &q) {
    q.put_u32(56, gid);
    q.put_u32(60, aaid_len);
    if (aaid_len != 0)
      q.put_bytes(64, {aaid, aaid_len});
    q.put_u32(96, challenge_len);
    if (challenge_len != 0)
      q.put_bytes(100, {challenge, challenge_len});
  }));
}

// Looks the pair up in a fresh list from the application, so the same finger id in another group
// does not count. A list that cannot be read is kErrorTaDead, not a missing finger.
int32_t pv_hal_is_id_valid(pv_hal_device dev, uint32_t gid, uint32_t fid) {
  auto s = session_of(dev);
  if (!s)
    return kNotOpen;
  auto fingers = s->fingers();
  if (!fingers)
    return status(pvhal::kErrorTaDead);
  const bool found = std::any_of(fingers->begin(), fingers->end(),
                                 [&](const Finger &f) { return f.gid == gid && f.fid == fid; });
  return found ? 0 : status(pvhal::kErrorFingerNotExist);
}

} // extern "C"
#pragma GCC visibility pop
