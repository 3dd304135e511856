// Commands 14-19: the fixed lists of what the keymaster supports.
#include <cstring>

#include "kmcore/km_defs.h"
#include "kmcore/km_handlers.h"
#include "kmcore/km_message.h"
#include "kmcore/km_platform.h"

namespace {

// Answers capability queries from constant tables. A handler reads the algorithm, and for some
// queries the purpose, from the request, picks a table or an error, and reply() writes the outcome
// over the same message buffer. Because request and answer share that buffer, the request words
// must be read before reply() runs. The count goes into a different header word depending on the
// query: word 0 for algorithms, 1 for formats, 2 for block modes, paddings and digests.
const uint32_t kAlgorithms[] = {KM_ALGORITHM_RSA, KM_ALGORITHM_EC, KM_ALGORITHM_AES, KM_ALGORITHM_HMAC};
const uint32_t kBlockModes[] = {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM};
const uint32_t kAesPaddings[] = {KM_PAD_NONE, KM_PAD_PKCS7};
const uint32_t kRsaPaddings[] = {KM_PAD_NONE, KM_PAD_RSA_OAEP, KM_PAD_RSA_PSS, KM_PAD_RSA_PKCS1_1_5_ENCRYPT,
                                 KM_PAD_RSA_PKCS1_1_5_SIGN};
const uint32_t kDigests[] = {KM_DIGEST_NONE,      KM_DIGEST_MD5,       KM_DIGEST_SHA1,     KM_DIGEST_SHA_2_224,
                             KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384, KM_DIGEST_SHA_2_512};
// An HMAC key needs a real digest: "none" makes no MAC.
const uint32_t kMacDigests[] = {KM_DIGEST_MD5,       KM_DIGEST_SHA1,      KM_DIGEST_SHA_2_224,
                                KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384, KM_DIGEST_SHA_2_512};
const uint32_t kRawFormat[] = {KM_KEY_FORMAT_RAW};
const uint32_t kPkcs8Format[] = {KM_KEY_FORMAT_PKCS8};
const uint32_t kX509Format[] = {KM_KEY_FORMAT_X509};

// `list` is borrowed from the constant tables above and not owned. It is null when `count` is 0,
// so it may only be read under the count.
struct answer {
  int result;
  const uint32_t *list;
  uint32_t count;
};

// The count comes from the array's type, so a table can grow without a second number to keep in
// step: kAesPaddings gives 2.
template <size_t N>
answer list(const uint32_t (&values)[N]) {
  return {0, values, static_cast<uint32_t>(N)};
}

// Writes the header with result and count, then the list at +104.
void reply(void *message, uint32_t count_offset, const answer &a) {
  // The header is changed in a local copy and written back whole, so the words not set here keep
  // the request's values.
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(a.result));
  km_hdr_put_u32(header, count_offset, a.count);
  memcpy(message, header, sizeof(header));
  uint8_t *out = static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE;
  // Four bytes per value: the four algorithms land at offsets 0, 4, 8 and 12. There is no size
  // check, so the message must have room behind its header for the longest list, the seven
  // digests.
  for (uint32_t i = 0; i < a.count; ++i) km_hdr_put_u32(out, 4 * i, a.list[i]);
}

uint32_t algorithm_of(const void *m) { return km_hdr_get_u32(static_cast<const uint8_t *>(m), KM_MSG_WORD(0)); }
// Purposes 0 to 3 pass. The word is unsigned, so a negative value sent by a client is large and
// fails.
bool purpose_valid(const void *m) { return km_hdr_get_u32(static_cast<const uint8_t *>(m), KM_MSG_WORD(1)) <= 3; }

// Success with nothing to list: the question does not apply to the algorithm, which is not an
// error.
const answer kNone{0, nullptr, 0};
const answer kBadPurpose{KM_ERROR_INCOMPATIBLE_PURPOSE, nullptr, 0};

}  // namespace

extern "C" void keymaster_get_support_algo(void *message) { reply(message, KM_MSG_WORD(0), list(kAlgorithms)); }

// AES is answered before the purpose is looked at. For another algorithm, purpose 4 gives the
// purpose error and purpose 2 an empty list.
extern "C" void keymaster_get_support_block_mode(void *message) {
  if (algorithm_of(message) == KM_ALGORITHM_AES) return reply(message, KM_MSG_WORD(2), list(kBlockModes));
  if (!purpose_valid(message)) {
    KM_LOG("unsupported purpose\n");
    return reply(message, KM_MSG_WORD(2), kBadPurpose);
  }
  reply(message, KM_MSG_WORD(2), kNone);
}

// EC and HMAC get their empty list whatever the purpose is; the other algorithms must pass the
// purpose check first.
extern "C" void keymaster_get_support_padding(void *message) {
  const uint32_t algorithm = algorithm_of(message);
  if (algorithm == KM_ALGORITHM_EC || algorithm == KM_ALGORITHM_HMAC) return reply(message, KM_MSG_WORD(2), kNone);
  if (!purpose_valid(message)) {
    KM_LOG("unsupported purpose\n");
    return reply(message, KM_MSG_WORD(2), kBadPurpose);
  }
  if (algorithm == KM_ALGORITHM_AES) return reply(message, KM_MSG_WORD(2), list(kAesPaddings));
  if (algorithm == KM_ALGORITHM_RSA) return reply(message, KM_MSG_WORD(2), list(kRsaPaddings));
  // No such algorithm: an empty list with the error, not the unchanged
  // message the client could take for an answer.
  KM_LOG("keymaster unsupported algo\n");
  reply(message, KM_MSG_WORD(2), {KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr, 0});
}

// Here the purpose is checked before the algorithm, so a bad purpose is an error for AES and HMAC
// too.
extern "C" void keymaster_get_support_digests(void *message) {
  if (!purpose_valid(message)) {
    KM_LOG("unsupported purpose\n");
    return reply(message, KM_MSG_WORD(2), kBadPurpose);
  }
  const uint32_t algorithm = algorithm_of(message);
  if (algorithm == KM_ALGORITHM_AES) {
    KM_LOG("unsupported purpose\n");
    return reply(message, KM_MSG_WORD(2), kNone);
  }
  if (algorithm == KM_ALGORITHM_HMAC) return reply(message, KM_MSG_WORD(2), list(kMacDigests));
  if (algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC)
    return reply(message, KM_MSG_WORD(2), list(kDigests));
  // As for paddings: no digests of an algorithm the keymaster does not have.
  KM_LOG("keymaster unsupported algo\n");
  reply(message, KM_MSG_WORD(2), {KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr, 0});
}

// The purpose is not read for formats; the count is written to the word that holds it in other
// queries.
extern "C" void keymaster_get_support_import_format(void *message) {
  const uint32_t algorithm = algorithm_of(message);
  if (algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC)
    return reply(message, KM_MSG_WORD(1), list(kRawFormat));
  if (algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC)
    return reply(message, KM_MSG_WORD(1), list(kPkcs8Format));
  KM_LOG("keymaster unsupported algo\n");
  reply(message, KM_MSG_WORD(1), {KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr, 0});
}

// AES, HMAC and unknown algorithms all get an empty list with result 0, while the import query
// reports an unknown one as an error.
extern "C" void keymaster_get_support_export_format(void *message) {
  const uint32_t algorithm = algorithm_of(message);
  if (algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC)
    return reply(message, KM_MSG_WORD(1), list(kX509Format));
  reply(message, KM_MSG_WORD(1), kNone);
}
