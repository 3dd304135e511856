// Password enrolment and verification with throttling, and auth tokens.
#include "gatekeeper/gatekeeper.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "gatekeeper/gk_bytes.h"
#include "gatekeeper/gk_platform.h"
#include "gatekeeper/km_link.h"
#include "matrix_s/default_drbg.h"

namespace gatekeeper {

namespace {

// Enrols and verifies passwords through handles, blocks that carry a user id, flags, a salt and a
// keymaster signature over header and password. A check rebuilds the handle from its own fields
// with the offered password and compares signatures, so no password is stored here. For handles of
// the current version, CountedCheck wraps this in throttling: it reads the uid's failure record,
// refuses while a wait runs, writes the attempt as a failure, and only then checks. The public
// calls clear that count once the password is proven. Enrolment then signs a new handle, and
// verification mints an auth token.
struct handle_view {
  uint8_t version;
  uint64_t user_id;
  uint64_t flags;
  uint64_t salt;
};

// Only called on blocks of exactly HANDLE_SIZE bytes.
handle_view read_handle(const ByteBlock &h) {
  // Nothing is authenticated here: the fields are whatever the caller sent until Check has
  // recomputed the signature over them.
  const uint8_t *p = h.data();
  return {p[HANDLE_OFF_VERSION], get_u64le(p + HANDLE_OFF_USER_ID), get_u64le(p + HANDLE_OFF_FLAGS),
          get_u64le(p + HANDLE_OFF_SALT)};
}

// A failed generator leaves zeros, so an all-zero value counts as a failure
// (a true zero comes once in 2^64 draws).
bool random_u64(GateKeeper &gk, uint64_t *out) {
  uint8_t bytes[8] = {};
  bool ok = false;
  gk.FillRandom(bytes, sizeof(bytes));
  // One nonzero byte is enough. The value is stored in either case, so callers must go by the
  // result and not by *out.
  for (uint8_t b : bytes) ok = ok || b != 0;
  *out = get_u64le(bytes);
  return ok;
}

// The password could not be checked (no keymaster, no record storage): the
// caller is told to retry later, which never reads as a wrong password.
void unavailable(GateKeeperMessage *response, const char *what) {
  GK_LOG("%s unavailable: retry later\n", what);
  response->SetRetry(GK_UNAVAILABLE_RETRY_MS);
}

}  // namespace

void GateKeeper::FillRandom(void *buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return;
  // The generator returns the count of bytes made. Any other result, a short count included, wipes
  // the whole buffer, so partly random data is never used as a salt or user id.
  if (matrixCryptoGetPrngData(static_cast<unsigned char *>(buffer), length, nullptr) != static_cast<int32_t>(length))
    memset(buffer, 0, length);  // the caller refuses an all-zero value
}

uint64_t GateKeeper::GetMillisecondsSinceBoot() {
  uint64_t ms = 0;
  if (gk_secure_clock_ms(&ms) != 0) {
    GK_LOG("GetSystemTime failed!\n");
    // Zero also serves as the failure value. ThrottleCheck then sees a clock that is not ahead of
    // the stored time, so a wait that is due starts again instead of being skipped.
    return 0;
  }
  return ms;
}

bool GateKeeper::GetFailureRecord(uint32_t uid, uint64_t secure_user_id, failure_entry *entry, bool) {
  if (entry == nullptr) {
    GK_LOG("Record buff is NULL\n");
    return false;
  }
  // Read into a local first, so the caller's entry stays untouched when the read fails.
  failure_entry stored{};
  if (FailureRecordRead(uid, &stored) != 1) {
    GK_LOG("FailureRecordRead fail\n");
    return false;
  }
  // The failures belong to the uid: a handle with another secure user id
  // (altered by the caller, or made without the old password) does not
  // reset them. Only a proven password clears the record.
  *entry = {secure_user_id, stored.last_checked_timestamp, stored.failure_counter};
  return true;
}

bool GateKeeper::ClearFailureRecord(uint32_t uid, uint64_t secure_user_id, bool) {
  // The uid keeps its slot in the record file; only its counter and time go to zero, and
  // RetryTimeout gives no wait for a zero counter.
  failure_entry cleared{secure_user_id, 0, 0};
  if (FailureRecordWrite(uid, &cleared) != 1) {
    GK_LOG("FailureRecordRead fail\n");
    return false;
  }
  return true;
}

bool GateKeeper::WriteFailureRecord(uint32_t uid, failure_entry *entry, bool) {
  if (entry == nullptr) {
    GK_LOG("Record buff is NULL\n");
    return false;
  }
  if (FailureRecordWrite(uid, entry) != 1) {
    GK_LOG("FailureRecordWrite fail\n");
    return false;
  }
  return true;
}

// The wait that a count of failures calls for, in milliseconds. Counts 1 to 4 and 6 to 9 give
// none, 5 and 10 give the full timeout, and from 11 on every count does. The entry must not be
// null.
uint32_t GateKeeper::RetryTimeout(const failure_entry *entry) {
  const uint32_t n = entry->failure_counter;
  if (n == 0) return 0;
  if (n <= 10) return n % 5 == 0 ? GK_THROTTLE_TIMEOUT_MS : 0;
  return GK_THROTTLE_TIMEOUT_MS;
}

// True means the attempt is refused and the response already filled in; the caller must stop
// without checking the password. False means no wait is due or it has run out, and the entry is
// unchanged.
bool GateKeeper::ThrottleCheck(uint32_t uid, uint64_t now, failure_entry *entry, bool secure,
                               GateKeeperMessage *response) {
  const uint64_t t = RetryTimeout(entry);
  if (t == 0) return false;
  const uint64_t last = entry->last_checked_timestamp;
  if (now > last) {
    const uint64_t elapsed = now - last;  // no sum that could wrap
    if (elapsed < t) {
      // With a timeout of 30000, a last attempt at 100000 and a clock of 112000, 12000 has passed
      // and 18000 is reported. The result is at least 1, since elapsed is below t here.
      response->SetRetry(static_cast<uint32_t>(t - elapsed));
      return true;
    }
    return false;
  }
  // The clock did not advance (a restart, or a stored time ahead of it):
  // the wait starts again from now.
  entry->last_checked_timestamp = now;
  // The new time has to reach the file. With a stored time of 900000 and a clock back at 5000,
  // each later call would otherwise find the old time still ahead and start the wait afresh, until
  // the clock passed 900000.
  if (WriteFailureRecord(uid, entry, secure))
    response->SetRetry(static_cast<uint32_t>(t));
  else
    unavailable(response, "failure record");
  return true;
}

bool GateKeeper::CountFailure(uint32_t uid, uint64_t secure_user_id, uint64_t now, failure_entry *entry,
                              bool secure) {
  entry->secure_user_id = secure_user_id;
  entry->last_checked_timestamp = now;
  // The counter stops at its maximum. Wrapping to 0 would make RetryTimeout report no wait at all.
  if (entry->failure_counter != UINT32_MAX) entry->failure_counter += 1;
  return WriteFailureRecord(uid, entry, secure);
}

// Serves enrolment and checking alike: a new salt makes a new handle, while the fields of an
// existing one reproduce its signature for comparison. It returns false for a password over the
// limit as well as for a failed link, so callers that must tell these apart check the length
// first. *out is set only on success.
bool GateKeeper::CreatePasswordHandle(ByteBlock *out, uint64_t salt, uint64_t secure_user_id, uint64_t flags,
                                      uint8_t version, const ByteBlock &password) {
  if (out == nullptr || password.length() > GK_MAX_PASSWORD_LENGTH) return false;
  uint8_t handle[HANDLE_SIZE] = {};
  handle[HANDLE_OFF_VERSION] = version;
  put_u64le(handle + HANDLE_OFF_USER_ID, secure_user_id);
  put_u64le(handle + HANDLE_OFF_FLAGS, flags);
  put_u64le(handle + HANDLE_OFF_SALT, salt);
  handle[HANDLE_OFF_HW_BACKED] = IsBackedByHardware() ? 1 : 0;

  km_link_request request{};
  request.purpose = KM_LINK_SIGN_PASSWORD;
  memcpy(request.block, handle, HANDLE_SIGNED_HEADER);
  // The password's length travels inside the signed block, while its bytes go beside it through a
  // pointer. The request borrows the caller's buffer, which must last until the link call returns.
  put_u32le(request.block + KM_SIGN_LENGTH_OFFSET, password.length());
  request.password = password.data();
  request.password_length = password.length();
  if (vesk_gatekeeper_communicate_with_keymaster(&request) != 0) {
    GK_LOG("vesk_gatekeeper_communicate_with_keymaster failed \n");
    return false;
  }
  // Copied only after the link reports success, because a failed call leaves the request block
  // without a signature.
  memcpy(handle + HANDLE_OFF_SIGNATURE, request.block + KM_SIGN_SIGNATURE_OFFSET, 32);
  *out = ByteBlock(handle, HANDLE_SIZE);
  return true;
}

bool GateKeeper::MintAuthToken(TokenHolder *holder, uint32_t *length, uint64_t timestamp, uint64_t secure_user_id,
                               uint64_t authenticator_id, uint64_t challenge) {
  // The trailing parentheses zero the buffer, so the MAC field is zero when the token is sent to
  // be authenticated.
  auto *token = new uint8_t[TOKEN_SIZE]();
  token[0] = 0;
  put_u64le(token + TOKEN_OFF_CHALLENGE, challenge);
  put_u64le(token + TOKEN_OFF_USER_ID, secure_user_id);
  put_u64le(token + TOKEN_OFF_AUTHENTICATOR_ID, authenticator_id);
  put_u32le(token + TOKEN_OFF_AUTHENTICATOR_TYPE, AUTHENTICATOR_PASSWORD);
  // The type and the timestamp are stored big-endian, unlike the three ids before them. A
  // timestamp of 0x01020304 is first written as 04 03 02 01 00 00 00 00 and ends as 00 00 00 00 01
  // 02 03 04. Both reversals must come before the copy below, since the MAC is made over that
  // copy.
  ReverseBytes(token + TOKEN_OFF_AUTHENTICATOR_TYPE, 4);
  put_u64le(token + TOKEN_OFF_TIMESTAMP, timestamp);
  ReverseBytes(token + TOKEN_OFF_TIMESTAMP, 8);

  km_link_request request{};
  request.purpose = KM_LINK_AUTH_TOKEN;
  memcpy(request.block, token, TOKEN_SIZE);
  if (vesk_gatekeeper_communicate_with_keymaster(&request) != 0) {
    // A token without its MAC is no token: nothing is handed out.
    GK_LOG("vesk_gatekeeper_communicate_with_keymaster failed \n");
    delete[] token;
    return false;
  }
  memcpy(token + TOKEN_OFF_HMAC, request.block + KM_TOKEN_MAC_OFFSET, 32);
  if (length != nullptr) *length = TOKEN_SIZE;
  // From here the holder owns the buffer; on the failure path above it was never given one and the
  // buffer is freed there.
  holder->reset(token);
  return true;
}

int GateKeeper::SignatureDiffers(const uint8_t *a, const uint8_t *b) {
  uint8_t acc = 0;
  // All 32 bytes are compared with no early exit, so the time taken does not tell how many leading
  // bytes of a guess were right.
  for (int i = 0; i < 32; ++i) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
  return acc != 0 ? 1 : 0;
}

void GateKeeper::ReverseBytes(uint8_t *data, uint32_t length) {
  // j is one past the right-hand byte, which keeps lengths 0 and 1 from underflowing. For length 4
  // the swaps are 0 with 3 and 1 with 2; an odd length leaves its middle byte in place.
  for (uint32_t i = 0, j = length; i + 1 < j; ++i, --j) {
    uint8_t t = data[i];
    data[i] = data[j - 1];
    data[j - 1] = t;
  }
}

GateKeeper::check_result GateKeeper::Check(const ByteBlock &handle, const ByteBlock &password) {
  if (password.empty() || handle.length() != HANDLE_SIZE) return check_result::mismatch;
  // An overlong password has to be a mismatch here. Passed on, it would make CreatePasswordHandle
  // fail and look like link_failed, and CountedCheck would take the attempt back.
  if (password.length() > GK_MAX_PASSWORD_LENGTH) return check_result::mismatch;
  // The flag is shared by all link calls and stays set after an enrolment, so it is reset before
  // each check.
  gk_link_set_enrolling(false);
  handle_view h = read_handle(handle);
  ByteBlock recomputed;
  if (!CreatePasswordHandle(&recomputed, h.salt, h.user_id, h.flags, h.version, password))
    return check_result::link_failed;
  return SignatureDiffers(recomputed.data() + HANDLE_OFF_SIGNATURE, handle.data() + HANDLE_OFF_SIGNATURE) == 0
             ? check_result::match
             : check_result::mismatch;
}

// True only for a proven password; on false the response already holds the error or retry time.
// The counted failure is left in the record on success, so the caller has to clear it.
bool GateKeeper::CountedCheck(uint32_t uid, uint64_t secure_user_id, uint64_t now, bool throttled, bool secure,
                              const ByteBlock &handle, const ByteBlock &password, GateKeeperMessage *response) {
  uint32_t t = 0;
  failure_entry before{};
  if (throttled) {
    failure_entry entry{};
    if (!GetFailureRecord(uid, secure_user_id, &entry, secure)) {
      unavailable(response, "failure record");
      return false;
    }
    if (ThrottleCheck(uid, now, &entry, secure, response)) return false;
    // Saved before CountFailure changes the entry in place, so a check that never took place can
    // be undone.
    before = entry;
    // Written before the password is checked, so cutting the power during the check does not win a
    // free guess. If the count cannot be stored, no check is made.
    if (!CountFailure(uid, secure_user_id, now, &entry, secure)) {
      unavailable(response, "failure record");
      return false;
    }
    // Taken from the raised counter. A stored count of 4 becomes 5, so a wrong password now
    // answers with the wait; 5 becomes 6, which has none, so it answers ERROR_INVALID.
    t = RetryTimeout(&entry);
  }
  const check_result c = Check(handle, password);
  if (c == check_result::match) return true;
  if (c == check_result::link_failed) {
    // Not checked, so not a failure: the attempt is taken back.
    if (throttled && !WriteFailureRecord(uid, &before, secure)) GK_LOG("failure record not restored\n");
    unavailable(response, "keymaster");
    return false;
  }
  if (throttled && t != 0)
    response->SetRetry(t);
  else
    response->error = ERROR_INVALID;
  return false;
}

// Leaves the failure record alone, and a failed keymaster link gives false just like a wrong
// password.
bool GateKeeper::CheckPassword(const ByteBlock &handle, const ByteBlock &password) {
  return Check(handle, password) == check_result::match;
}

void GateKeeper::EnrollPassword(const EnrollRequest &request, EnrollResponse *response) {
  if (response == nullptr) return;
  response->user_id = request.user_id;
  const uint32_t uid = request.user_id;
  if (request.enrolled_password.empty() || request.enrolled_password.length() > GK_MAX_PASSWORD_LENGTH) {
    response->error = ERROR_INVALID;
    return;
  }
  uint64_t secure_user_id = 0;
  bool proven = false;
  // With a handle, the current password must be proven and its secure user id carries over to the
  // new handle. Without one, a new random id is drawn and the uid's failures stay as they are.
  if (!request.password_handle.empty()) {
    if (request.password_handle.length() != HANDLE_SIZE) {
      response->error = ERROR_INVALID;
      return;
    }
    handle_view h = read_handle(request.password_handle);
    if (h.version > HANDLE_VERSION) {
      response->error = ERROR_INVALID;
      return;
    }
    secure_user_id = h.user_id;
    // Handles of an older version are checked without the failure record.
    const bool throttled = h.version == HANDLE_VERSION;
    const bool secure = (h.flags & HANDLE_FLAG_THROTTLE_SECURE) != 0;
    if (!CountedCheck(uid, secure_user_id, GetMillisecondsSinceBoot(), throttled, secure, request.password_handle,
                      request.provided_password, response))
      return;
    proven = true;
  } else if (!random_u64(*this, &secure_user_id)) {
    GK_LOG("no random secure user id\n");
    response->error = ERROR_UNKNOWN;
    return;
  }
  // Only an enrolment that proved the current password clears the failures.
  if (proven && !ClearFailureRecord(uid, secure_user_id, true)) {
    unavailable(response, "failure record");
    return;
  }
  // Drawn anew for each enrolment, so enrolling the same password again gives a different
  // signature.
  uint64_t salt = 0;
  if (!random_u64(*this, &salt)) {
    GK_LOG("no random salt\n");
    response->error = ERROR_UNKNOWN;
    return;
  }
  // Must follow CountedCheck, since Check sets the flag to false.
  gk_link_set_enrolling(true);
  ByteBlock handle;
  if (!CreatePasswordHandle(&handle, salt, secure_user_id, HANDLE_FLAG_THROTTLE_SECURE, HANDLE_VERSION,
                            request.enrolled_password)) {
    unavailable(response, "keymaster");  // the lengths were checked above
    return;
  }
  response->SetEnrolledPasswordHandle(std::move(handle));
}

void GateKeeper::VerifyPassword(const VerifyRequest &request, VerifyResponse *response) {
  if (response == nullptr) return;
  response->user_id = request.user_id;
  const uint32_t uid = request.user_id;
  if (request.provided_password.empty() || request.password_handle.length() != HANDLE_SIZE) {
    response->error = ERROR_INVALID;
    return;
  }
  handle_view h = read_handle(request.password_handle);
  if (h.version > HANDLE_VERSION) {
    response->error = ERROR_INVALID;
    return;
  }
  // One clock reading serves the throttle, the stored failure time and the token's timestamp.
  const uint64_t now = GetMillisecondsSinceBoot();
  const uint64_t secure_user_id = h.user_id;
  const bool throttled = h.version == HANDLE_VERSION;
  const bool secure = (h.flags & HANDLE_FLAG_THROTTLE_SECURE) != 0;
  // Asks for a new enrolment to replace the older handle. The byte is part of the payload, so it
  // reaches the caller only when the response carries no error.
  if (!throttled) response->request_reenroll = 1;
  if (!CountedCheck(uid, secure_user_id, now, throttled, secure, request.password_handle, request.provided_password,
                    response))
    return;
  // Done before the token is minted, so a keymaster failure there does not leave a right password
  // counted as a failure.
  if (throttled) ClearFailureRecord(uid, secure_user_id, secure);
  TokenHolder holder;
  uint32_t length = 0;
  if (!MintAuthToken(&holder, &length, now, secure_user_id, 0, request.challenge)) {
    unavailable(response, "keymaster");
    return;
  }
  response->SetVerificationToken(ByteBlock::adopt(holder.release_token(), length));
}

}  // namespace gatekeeper
