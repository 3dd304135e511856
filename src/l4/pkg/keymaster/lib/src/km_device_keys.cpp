// Random bytes, HUK and SoC id, HUK-derived keys, the HUK cipher, the
// attestation key with its copies, and the device unique id.
#include "kmcore/km_device_keys.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "crypto_primitives/ps_aes.h"
#include "crypto_primitives/ps_digest.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"

namespace {

// Supplies random bytes, the secrets bound to the device, and its attestation key. The HUK is the
// root: kmstr_get_derived_key makes one key per purpose from it, and kmstr_encrypt_data uses it
// directly to decrypt the attestation key copies that kmstr_get_attk reads from RPMB. HUK and SoC
// id requests run over storage sessions that stay open between calls, until a request fails or
// kmstr_end_storage_sessions closes them. keymaster_get_attk_prikey tries the stored copies in
// turn and hands out one only after its hash has matched.
constexpr uint32_t kRandomChunk = 8192;  // the crypto engine's limit per call
// A stored attestation key is the modulus followed by the private exponent, each taking one half.
constexpr uint32_t kAttkHalf = KM_ATTK_SIZE / 2;

int draw_random(unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) return -1;
  if (tvm_tls_open("random_client") != 0) {
    KM_LOG("Error:%d.keymaster Did not open tvm tls device.\n", -1);
    return -1;
  }
  int rc = 0;
  // Draws in chunks and stops at the first failure: 20000 bytes take calls of 8192, 8192 and 3616.
  for (uint32_t done = 0; done < length && rc == 0;) {
    uint32_t n = length - done < kRandomChunk ? length - done : kRandomChunk;
    if (TVM_RAND_Generate(buffer + done, n) != 0) {
      KM_LOG("keymaster random source failed\n");
      rc = -1;
    }
    done += n;
  }
  // Runs after a failed draw as well, so the device is not left open. A failed close counts as a
  // failure of the whole call, even if all bytes were drawn.
  if (tvm_tls_close() != 0) {
    KM_LOG("Error:%d.keymaster Did not close tvm tls device.\n", -1);
    rc = -1;
  }
  // Never leave a half-filled buffer that a caller might still use.
  if (rc != 0) OPENSSL_cleanse(buffer, length);
  return rc;
}

// Static storage starts out zeroed, so `set` is false until keymaster_set_attk_test has stored
// both halves.
struct test_attk {
  bool set;
  unsigned char modulus[kAttkHalf];
  unsigned char private_exponent[kAttkHalf];
};
test_attk g_test_attk;

uint8_t *dup_bytes(const unsigned char *p, uint32_t n) {
  auto *out = static_cast<uint8_t *>(malloc(n));
  if (out) memcpy(out, p, n);
  return out;
}

}  // namespace

extern "C" int kmstr_generate_random(unsigned char *buffer, uint32_t length) { return draw_random(buffer, length); }
extern "C" int keymaster_generate_random(unsigned char *buffer, uint32_t length) {
  return draw_random(buffer, length);
}

// The HUK is handed out only at its full size; a shorter or longer buffer is refused before the
// storage server is asked.
extern "C" int kmstr_get_huk_by_sel(int32_t handle, unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    KM_LOG("HUK buffer is NULL!\n");
    return -1;
  }
  if (length != KM_HUK_SIZE) {
    KM_LOG("HUK buffer length MUST be 32.\n");
    return -1;
  }
  int rc = sst_get_huk(handle, buffer, length);
  if (rc != 0) KM_LOG("Failed to get HUK. return=%d\n", rc);
  return rc;
}

extern "C" int kmstr_get_socid_by_sel(int32_t handle, unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    KM_LOG(">> SOCID buffer is NULL!\n");
    return -1;
  }
  int rc = sst_get_hwid(handle, buffer, length);
  if (rc != 0) KM_LOG("Failed to get SCOID. return=%d\n", rc);
  return rc;
}

namespace {

// The storage session of each device name used, opened at the first request
// and kept: a failed request closes it, and the next one opens it again.
struct sst_session {
  std::string device;
  uint32_t dev = 0;
  int32_t handle = 0;
  sst_space_info_t space{};
};
// open_session returns pointers into this vector, so such a pointer holds only until the next
// session is added or removed.
std::vector<sst_session> g_sst_sessions;

// Closes in the reverse order of opening. Failures are only logged, because the callers forget the
// session either way.
void close_session(sst_session &s) {
  if (Sst_Close_Current_Cap_Space(s.handle, &s.space) != 0)
    KM_LOG("Cannot close current cap of sst-server. result=%d\n", -1);
  if (Sst_Close(s.dev, s.handle) != 0) KM_LOG("Cannot disconnect sst-server. result=%d\n", -1);
}

// Looks the device up by name and opens it only if it is not there yet. A session is kept only
// after both opening steps have succeeded.
sst_session *open_session(const char *device) {
  for (sst_session &s : g_sst_sessions)
    if (s.device == device) return &s;
  sst_session s;
  s.device = device;
  int rc = Sst_Open(device, &s.dev, &s.handle);
  if (rc != 0) {
    KM_LOG("Cannot connect to sst-server. result=%d\n", rc);
    return nullptr;
  }
  rc = Sst_Open_Current_Cap_Space(s.handle, &s.space);
  if (rc != 0) {
    KM_LOG("Cannot open current cap to sst-server. result=%d\n", rc);
    // The connection is already open at this point and is not in the list yet, so nothing else
    // would close it.
    if (Sst_Close(s.dev, s.handle) != 0) KM_LOG("Cannot disconnect sst-server. result=%d\n", -1);
    return nullptr;
  }
  g_sst_sessions.push_back(s);
  return &g_sst_sessions.back();
}

// Finds the entry by address, so `s` must come from open_session with no change to the list since.
// The pointer is dead afterwards.
void drop_session(const sst_session *s) {
  for (auto it = g_sst_sessions.begin(); it != g_sst_sessions.end(); ++it) {
    if (&*it != s) continue;
    close_session(*it);
    g_sst_sessions.erase(it);
    return;
  }
}

}  // namespace

// A later request simply opens its session again.
extern "C" void kmstr_end_storage_sessions(void) {
  for (sst_session &s : g_sst_sessions) close_session(s);
  g_sst_sessions.clear();
}

// Selector 1 reads the HUK and selector 2 the SoC id.
extern "C" int kmstr_get_key_by_name(const char *device, unsigned char *buffer, uint32_t length, int selector) {
  if (buffer == nullptr) {
    KM_LOG("buffer is NULL!\n");
    return -1;
  }
  sst_session *s = open_session(device);
  if (s == nullptr) return -1;
  int result = 0;
  if (selector == 1) {
    if (kmstr_get_huk_by_sel(s->handle, buffer, length) != 0) result = -1;
  } else if (selector == 2) {
    if (kmstr_get_socid_by_sel(s->handle, buffer, length) != 0) result = -1;
  }
  // Any failure drops the session, a wrong buffer length included, so the next request starts with
  // a new connection.
  if (result != 0) drop_session(s);
  return result;
}

extern "C" int kmstr_get_huk(unsigned char *buffer, uint32_t length) {
  return kmstr_get_key_by_name("sst_client", buffer, length, 1);
}
extern "C" int kmstr_get_socid(unsigned char *buffer, uint32_t length) {
  return kmstr_get_key_by_name("sst_client", buffer, length, 2);
}

// HMAC over a fixed label, keyed with the HUK, gives each purpose its own key, and one key does
// not reveal another. Changing the sealing label would make the blobs already sealed impossible to
// open.
extern "C" int kmstr_get_derived_key(km_huk_purpose_t purpose, unsigned char out[32]) {
  const char *label = nullptr;
  switch (purpose) {
    case KM_HUK_PURPOSE_BLOB_SEAL: label = "keymaster blob sealing key v1"; break;
    case KM_HUK_PURPOSE_PASSWORD_SIGN: label = "keymaster password signature key v1"; break;
  }
  if (label == nullptr || out == nullptr) return -1;
  unsigned char huk[KM_HUK_SIZE];
  if (kmstr_get_huk(huk, sizeof(huk)) != 0) {
    OPENSSL_cleanse(huk, sizeof(huk));
    return -1;
  }
  int n = psHmacSha2(huk, sizeof(huk), reinterpret_cast<const unsigned char *>(label),
                     static_cast<uint32_t>(strlen(label)), out, 32);
  OPENSSL_cleanse(huk, sizeof(huk));
  // The HMAC call returns the size of its output, so anything but 32 is a failure.
  return n == 32 ? 0 : -1;
}

// Mode 1 encrypts and mode 2 decrypts, in place, each 16-byte block by itself under the HUK, so
// equal blocks give equal results.
extern "C" int kmstr_encrypt_data(unsigned char *data, uint32_t length, int mode) {
  if (data == nullptr && length != 0) return -1;
  unsigned char huk[KM_HUK_SIZE];
  int rc = kmstr_get_huk(huk, sizeof(huk));
  if (rc != 0) {
    KM_LOG(">> failure invoke kmstr_get_huk.\n");
    OPENSSL_cleanse(huk, sizeof(huk));
    return rc;
  }
  // Rounds up to whole blocks: 20 becomes 32, and 32 stays 32. The work buffer is zeroed, so the
  // added bytes are zeros.
  uint32_t padded = (length + 15u) & ~15u;
  auto *work = static_cast<unsigned char *>(calloc(1, padded ? padded : 16));
  auto *ks = static_cast<psAesKey_t *>(calloc(1, sizeof(psAesKey_t)));
  int result = 0;
  if (work == nullptr || ks == nullptr) {
    result = -1;
  } else {
    memcpy(work, data, length);
    int st = psAesInitKey(huk, sizeof(huk), ks);
    if (st != 0) {
      KM_LOG(">> failure invoke psAesInitKey.%d\n", st);
      result = -1;
    } else if (mode == 1 || mode == 2) {
      for (uint32_t off = 0; off < padded; off += 16) {
        if (mode == 1)
          psAesEncryptBlock(work + off, work + off, ks);
        else
          psAesDecryptBlock(work + off, work + off, ks);
      }
      // The caller's data is replaced only here, so a failed key setup or an unknown mode leaves
      // it unchanged.
      memcpy(data, work, length);
    } else {
      KM_LOG(">> failure invoke coding.%d\n", mode);
      result = -1;
    }
    psAesClearKey(ks);
  }
  if (work) {
    OPENSSL_cleanse(work, padded ? padded : 16);
    free(work);
  }
  free(ks);
  OPENSSL_cleanse(huk, sizeof(huk));
  return result;
}

extern "C" int kmstr_get_attk(uint32_t number, unsigned char *data, uint32_t length) {
  if (number < 1 || number > KM_ATTK_COPIES) {
    KM_LOG(">> failure invoke kmstr_get_attk index is not 1 - 20. \n");
    return -1;
  }
  if (length != KM_ATTK_SIZE || data == nullptr) {
    KM_LOG(">> failure invoke kmstr_get_attk size is not %d bytes.\n", KM_ATTK_SIZE);
    return -1;
  }
  if (rpmb_open() != 0) {
    KM_LOG(">> failure invoke rpmb_open.\n");
    return -1;
  }
  // Copy 1 has a block of its own; the later ones follow a formula in steps of two: copy 2 is at
  // block 8, copy 3 at 10, copy 4 at 12.
  uint32_t block = number == 1 ? KM_RPMB_BLOCK_ATTK_FIRST : 2u * (number + 2u);
  int rc = kmstr_read_data(block, data, length);
  if (rc != 0) KM_LOG(">> failure invoke kmstr_read_data.\n");
  // Closed before the read result is looked at, so that a failed read does not leave RPMB open.
  if (rpmb_close() != 0) {
    KM_LOG(">> failure invoke rpmb_close.\n");
    return -1;
  }
  if (rc != 0) return rc;
  return kmstr_encrypt_data(data, length, 2);
}

extern "C" int keymaster_get_attk_prikey(rsa_key *key) {
  if (key == nullptr) return -1;
  memset(key, 0, sizeof(*key));
  ZeroKMSTR zero{};
  if (kmstr_get_zero_data(&zero) < 1) {
    KM_LOG(">> failure invoke ATTK zero info !!!.\n");
    return -1;
  }
  uint32_t last = km_get_u32le(zero.bytes + KM_ZERO_OFF_LAST);
  uint32_t current = km_get_u32le(zero.bytes + KM_ZERO_OFF_CURRENT);
  unsigned char clear[KM_ATTK_SIZE];
  // The search starts at the copy recorded as current, not at copy 1.
  int rc = kmstr_get_attk(current, clear, sizeof(clear));
  if (rc != 0) {
    KM_LOG(">> failure invoke kmstr_get_attk fail !!!.\n");
    OPENSSL_cleanse(clear, sizeof(clear));
    return rc;
  }
  // Every copy is checked against the stored hash before it is used, also
  // when the copy numbers are out of order (then only `current` is tried).
  uint32_t n = current;
  for (;;) {
    unsigned char digest[32];
    psDigestBySize(32, clear, sizeof(clear), digest);
    if (CRYPTO_memcmp(digest, zero.bytes + KM_ZERO_OFF_HASH, 32) == 0) break;
    KM_LOG(">> private key number '%d' HASH verify fail !!!.\n", static_cast<int>(n));
    // With current 3 and last 5, copies 3, 4 and 5 are tried before giving up. Copies before the
    // current one are not tried again.
    if (n + 1 > last || n + 1 > KM_ATTK_COPIES) {
      KM_LOG(">> failure invoke key number '%d' all fail !!!.\n", static_cast<int>(last));
      OPENSSL_cleanse(clear, sizeof(clear));
      return -1;
    }
    ++n;
    rc = kmstr_get_attk(n, clear, sizeof(clear));
    // A copy that cannot be read ends the search, whereas one with a wrong hash only moves it on.
    if (rc != 0) {
      KM_LOG(">> failure invoke kmstr_get_attk fail !!!.\n");
      OPENSSL_cleanse(clear, sizeof(clear));
      return rc;
    }
  }
  // Records the copy that matched, so the next call starts there. The result is not checked,
  // because the key in hand is already verified.
  if (n != current) {
    km_put_u32le(zero.bytes + KM_ZERO_OFF_CURRENT, n);
    kmstr_set_zero_data(&zero);
  }
  // Only the two stored halves are filled in; the public exponent stays null with length 0 from
  // the memset above.
  key->modulus = dup_bytes(clear, kAttkHalf);
  key->private_exponent = dup_bytes(clear + kAttkHalf, kAttkHalf);
  OPENSSL_cleanse(clear, sizeof(clear));
  if (key->modulus == nullptr || key->private_exponent == nullptr) {
    keymaster_rsa_key_release(key);
    return -1;
  }
  key->modulus_length = kAttkHalf;
  key->private_exponent_length = kAttkHalf;
  return 0;
}

extern "C" void keymaster_set_attk_test(const unsigned char modulus[256], const unsigned char private_exponent[256]) {
  memcpy(g_test_attk.modulus, modulus, kAttkHalf);
  memcpy(g_test_attk.private_exponent, private_exponent, kAttkHalf);
  g_test_attk.set = true;
}

// There is no return code: a test key that was never set shows as a cleared struct. Otherwise the
// caller owns both copies.
extern "C" void keymaster_get_attk_test(rsa_key *key) {
  if (key == nullptr) return;
  memset(key, 0, sizeof(*key));
  if (!g_test_attk.set) return;
  key->modulus = dup_bytes(g_test_attk.modulus, kAttkHalf);
  key->private_exponent = dup_bytes(g_test_attk.private_exponent, kAttkHalf);
  if (key->modulus == nullptr || key->private_exponent == nullptr) {
    keymaster_rsa_key_release(key);
    return;
  }
  key->modulus_length = kAttkHalf;
  key->private_exponent_length = kAttkHalf;
}

// Returns 0 even when the stored data cannot be read, and the id is then all zeros.
extern "C" int keymaster_get_unique_id(unsigned char *buffer, uint32_t size) {
  if (size != KM_UNIQUE_ID_SIZE || buffer == nullptr) {
    KM_LOG(">> failure invoke keymaster_get_unique_id size is not 16 bytes.\n");
    return -1;
  }
  memset(buffer, 0, KM_UNIQUE_ID_SIZE);
  ZeroKMSTR zero{};
  if (kmstr_get_zero_data(&zero) == 1) {
    uint32_t n = km_get_u32le(zero.bytes + KM_ZERO_OFF_UID_LEN);
    // A stored length above the id size is cut to it; a shorter id keeps zeros at its end.
    if (n > KM_UNIQUE_ID_SIZE) n = KM_UNIQUE_ID_SIZE;
    memcpy(buffer, zero.bytes + KM_ZERO_OFF_UID, n);
  }
  return 0;
}
