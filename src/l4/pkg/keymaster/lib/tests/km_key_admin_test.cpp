// Capability queries, characteristics, application binding, deletion, auth
// tokens, and a seeded random driver over real blobs and operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "km_client.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_params.h"
#include "kmcore/km_rpmb_store.h"

namespace {

using namespace kmtest;

class KmAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD);
  }
  void TearDown() override { keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD); }
  // Sends one capability query and returns the listed values from 104 on. The count word differs
  // by command, so the caller names it. At most 16 entries are read, which keeps a wrong count
  // from running on through the buffer.
  std::vector<uint32_t> query(uint32_t command, uint32_t algorithm, uint32_t purpose, int *result,
                              uint32_t count_offset) {
    buf.clear();
    buf.put32(KM_MSG_COMMAND, command);
    buf.put32(KM_MSG_WORD(0), algorithm);
    buf.put32(KM_MSG_WORD(1), purpose);
    vesk_keymaster_invokeCommand(buf.msg());
    *result = static_cast<int>(buf.get32(KM_MSG_RESULT));
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < buf.get32(count_offset) && i < 16; ++i) out.push_back(buf.get32(104 + 4 * i));
    return out;
  }
  GuardedBuffer buf;
  Client km{buf};
};

TEST_F(KmAdmin, CapabilityQueriesListWhatIsSupported) {
  using V = std::vector<uint32_t>;
  // An empty list with result 0 means that the algorithm has no such option, which is different
  // from an error. An odd purpose is not refused everywhere: AES block modes with purpose 7 still
  // answer the full list, while RSA with purpose 4 is incompatible.
  struct Case {
    uint32_t command, algorithm, purpose, count_offset;
    int result;
    V list;
  } cases[] = {
      {KM_CMD_GET_SUPPORT_ALGO, 0, 0, KM_MSG_WORD(0), 0, {1, 3, 32, 128}},
      {KM_CMD_GET_SUPPORT_BLOCK_MODE, KM_ALGORITHM_AES, 7, KM_MSG_WORD(2), 0, {1, 2, 3, 32}},
      {KM_CMD_GET_SUPPORT_BLOCK_MODE, KM_ALGORITHM_RSA, 0, KM_MSG_WORD(2), 0, {}},
      {KM_CMD_GET_SUPPORT_BLOCK_MODE, KM_ALGORITHM_RSA, 4, KM_MSG_WORD(2), KM_ERROR_INCOMPATIBLE_PURPOSE, {}},
      {KM_CMD_GET_SUPPORT_PADDING, KM_ALGORITHM_AES, 1, KM_MSG_WORD(2), 0, {1, 64}},
      {KM_CMD_GET_SUPPORT_PADDING, KM_ALGORITHM_RSA, 2, KM_MSG_WORD(2), 0, {1, 2, 3, 4, 5}},
      {KM_CMD_GET_SUPPORT_PADDING, KM_ALGORITHM_EC, 9, KM_MSG_WORD(2), 0, {}},
      {KM_CMD_GET_SUPPORT_PADDING, 2, 0, KM_MSG_WORD(2), KM_ERROR_UNSUPPORTED_ALGORITHM, {}},
      {KM_CMD_GET_SUPPORT_DIGESTS, KM_ALGORITHM_RSA, 2, KM_MSG_WORD(2), 0, {0, 1, 2, 3, 4, 5, 6}},
      {KM_CMD_GET_SUPPORT_DIGESTS, KM_ALGORITHM_AES, 0, KM_MSG_WORD(2), 0, {}},
      {KM_CMD_GET_SUPPORT_DIGESTS, KM_ALGORITHM_EC, 5, KM_MSG_WORD(2), KM_ERROR_INCOMPATIBLE_PURPOSE, {}},
      {KM_CMD_GET_SUPPORT_IMPORT_FORMAT, KM_ALGORITHM_HMAC, 0, KM_MSG_WORD(1), 0, {3}},
      {KM_CMD_GET_SUPPORT_IMPORT_FORMAT, KM_ALGORITHM_EC, 0, KM_MSG_WORD(1), 0, {1}},
      {KM_CMD_GET_SUPPORT_IMPORT_FORMAT, 2, 0, KM_MSG_WORD(1), KM_ERROR_UNSUPPORTED_ALGORITHM, {}},
      {KM_CMD_GET_SUPPORT_EXPORT_FORMAT, KM_ALGORITHM_RSA, 0, KM_MSG_WORD(1), 0, {0}},
      {KM_CMD_GET_SUPPORT_EXPORT_FORMAT, KM_ALGORITHM_HMAC, 0, KM_MSG_WORD(1), 0, {}},
  };
  for (const Case &c : cases) {
    int result = 0;
    EXPECT_EQ(c.list, query(c.command, c.algorithm, c.purpose, &result, c.count_offset)) << c.command;
    EXPECT_EQ(c.result, result) << c.command << "/" << c.algorithm;
  }
}

// The list states neither NO_AUTH_REQUIRED nor a user id, so each test adds the access rule it
// needs. It allows signing alone, and the minimum MAC length is in bits.
Params hmac_key() {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC).num(KM_TAG_KEY_SIZE, 256).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
  p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_MIN_MAC_LENGTH, 128);
  return p;
}

TEST_F(KmAdmin, CharacteristicsAndApplicationBinding) {
  const bytes id = {'a', 'p', 'p'}, data = {1, 2, 3, 4};
  Params p = hmac_key();
  p.num(KM_TAG_NO_AUTH_REQUIRED, 1).data(KM_TAG_APPLICATION_ID, id).data(KM_TAG_APPLICATION_DATA, data);
  // The date is counted in its own list. The application id, the application data and the rollback
  // tag appear in neither list, which leaves the five entries of hmac_key and NO_AUTH_REQUIRED to
  // make the six counted below.
  p.num64(KM_TAG_ACTIVE_DATETIME, 5).num(KM_TAG_ROLLBACK_RESISTANT, 1);
  KeyReply k = km.generate(p);
  ASSERT_EQ(0, k.result);
  EXPECT_EQ(7u, k.enforced);  // six entries and the origin
  EXPECT_EQ(1u, k.dates);
  KeyReply c = km.characteristics(k.blob, id, data);
  ASSERT_EQ(0, c.result);
  EXPECT_EQ(k.enforced, c.enforced);
  EXPECT_EQ(k.dates, c.dates);
  keymaster_key_param_set_t set{};
  uint32_t used = 0;
  // The used count tells how many bytes the entries take up, so the comparison that follows covers
  // the lists and not what lies behind them.
  ASSERT_EQ(0, keymaster_param_set_read(c.lists.data(), 4096, c.enforced + c.dates, &set, &used));
  EXPECT_EQ(bytes(k.lists.begin(), k.lists.begin() + used), bytes(c.lists.begin(), c.lists.begin() + used));
  // The order is fixed: enforced entries with the origin last, then the dates. With seven enforced
  // entries the origin is at index 6 and the date at 7.
  EXPECT_EQ(KM_TAG_ORIGIN, set.params[c.enforced - 1].tag);
  EXPECT_EQ(KM_TAG_ACTIVE_DATETIME, set.params[c.enforced].tag);
  for (uint32_t i = 0; i < set.length; ++i) {
    EXPECT_NE(KM_TAG_APPLICATION_ID, set.params[i].tag);
    EXPECT_NE(KM_TAG_ROLLBACK_RESISTANT, set.params[i].tag);
  }
  keymaster_free_param_set(&set);
  // Wrong or absent application values give the invalid-blob error. A blob that cannot be opened
  // at all, as in the shortened one further down, gives the unknown error.
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km.characteristics(k.blob, id, {}).result);
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km.characteristics(k.blob, {'x'}, data).result);
  Params op;
  op.num(KM_TAG_MAC_LENGTH, 128);
  // Begin applies the same binding: op carries no application values yet, so the blob is refused
  // until the next line adds them.
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km.begin(KM_PURPOSE_SIGN, k.blob, op).result);
  op.data(KM_TAG_APPLICATION_ID, id).data(KM_TAG_APPLICATION_DATA, data);
  EXPECT_EQ(0, km.run(KM_PURPOSE_SIGN, k.blob, op, {1, 2}).result);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, km.characteristics(bytes(k.blob.begin(), k.blob.end() - 1), id, data).result);
  // A blob sealed on another device (another HUK) does not open.
  kmfake::set_huk(std::vector<uint8_t>(32, 0x5c));
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, km.characteristics(k.blob, id, data).result);
  // op holds the right application values by now, so the changed HUK is the sole cause of this
  // failure.
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, km.begin(KM_PURPOSE_SIGN, k.blob, op).result);
}

TEST_F(KmAdmin, DeletingAStandaloneKeyFreesItsIndex) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 512).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
  // The stand-alone usage is what puts the key in RPMB with an index of its own; hmac_key leaves
  // it out and its key goes to a secure file.
  p.num(KM_TAG_BLOB_USAGE_REQUIREMENTS, KM_BLOB_STANDALONE);
  KeyReply k = km.generate(p);
  ASSERT_EQ(0, k.result);
  uint8_t *plain = nullptr;
  uint32_t n = 0;
  // The opened blob is a heap copy that the caller must free, so the index is read out before
  // that.
  ASSERT_EQ(0, keymaster_blob_open(k.blob.data(), static_cast<uint32_t>(k.blob.size()), &plain, &n));
  EXPECT_EQ(KM_BLOB_LOCATION_RPMB, km_get_u32le(plain + KM_BLOB_OFF_LOCATION));
  const uint32_t index = km_get_u32le(plain + KM_BLOB_OFF_INDEX);
  free(plain);
  EXPECT_EQ(0, km.remove(k.blob));
  // The start value 999 shows up in the comparison if the call succeeds without storing an index.
  uint32_t again = 999;
  ASSERT_EQ(0, keymaster_rpmb_get_index(&again));
  EXPECT_EQ(index, again);
  // A key in a secure file with nothing stored deletes cleanly; a forged blob does not.
  KeyReply f = km.generate(hmac_key());
  EXPECT_EQ(0, km.remove(f.blob));
  // The blob was valid a moment ago, so this single changed bit is what makes the second removal
  // fail.
  f.blob[20] ^= 4;
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, km.remove(f.blob));
}

// A key kept by RPMB index is bound to its index: once deletion freed the
// index, its blob opens at no command, while keys that hold an index, and
// keys that never got one, go on working.
TEST_F(KmAdmin, ADeletedStandaloneKeyIsRefusedEverywhere) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 512).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
  p.num(KM_TAG_BLOB_USAGE_REQUIREMENTS, KM_BLOB_STANDALONE).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
  p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
  p.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  Params op;
  op.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
  const bytes message = {1, 2, 3};
  // Points straight into the fake's storage, so later changes show through it. The map holds one
  // byte per index, 1 when taken and 0 when free.
  const uint8_t *map = kmfake::l1_space().data() + KM_RPMB_BLOCK_INDEX_MAP * KM_RPMB_BLOCK_SIZE;
  // The two keys are made in the order written and the map starts empty after the reset, so gone
  // gets index 0 and kept gets index 1.
  KeyReply gone = km.generate(p), kept = km.generate(p);
  ASSERT_EQ(0, gone.result);
  ASSERT_EQ(0, kept.result);
  ASSERT_EQ(1, map[0]);
  ASSERT_EQ(1, map[1]);
  // Signing works before the removal, so the refusals below can be put down to the deletion alone.
  ASSERT_EQ(0, km.run(KM_PURPOSE_SIGN, gone.blob, op, message).result);
  ASSERT_EQ(0, km.remove(gone.blob));
  EXPECT_EQ(0, map[0]);

  bytes der;
  // Each entry is one way to present the deleted blob. The calls run later, inside the loop, and
  // capture by reference, so the objects they use must outlive it.
  struct Case {
    const char *command;
    std::function<int()> call;
  } cases[] = {
      {"begin", [&] { return km.begin(KM_PURPOSE_SIGN, gone.blob, op).result; }},
      {"characteristics", [&] { return km.characteristics(gone.blob).result; }},
      {"export", [&] { return km.export_key(gone.blob, &der); }},
      {"delete", [&] { return km.remove(gone.blob); }},
  };
  for (const Case &c : cases) {
    // Clearing the log in each round ties the message to this command and not to an earlier one.
    kmfake::clear_log();
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, c.call()) << c.command;
    EXPECT_TRUE(kmfake::logged("keymaster key of rpmb index 0 was deleted\n")) << c.command;
  }
  EXPECT_EQ(0, map[0]) << "the refused delete wrote nothing";
  EXPECT_EQ(1, map[1]);
  EXPECT_EQ(0, km.run(KM_PURPOSE_SIGN, kept.blob, op, message).result);
  EXPECT_EQ(0, km.export_key(kept.blob, &der));

  // An index map that cannot be read refuses the key rather than trust it.
  kmfake::fail_l1_read_at(KM_RPMB_BLOCK_INDEX_MAP);
  // An unreadable map gives the unknown error, so a caller can tell it from a key that really was
  // deleted.
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, km.characteristics(kept.blob).result);
  // Passing -1 switches the read failure off; the same blob then works again, so the refusal left
  // no mark on it.
  kmfake::fail_l1_read_at(-1);
  EXPECT_EQ(0, km.characteristics(kept.blob).result);

  // A stand-alone key made while the map was full carries no index: it is
  // bound to nothing and works before and after its deletion.
  memset(kmfake::l1_space().data() + KM_RPMB_BLOCK_INDEX_MAP * KM_RPMB_BLOCK_SIZE, 1, KM_RPMB_INDEX_COUNT);
  KeyReply unbound = km.generate(p);
  ASSERT_EQ(0, unbound.result);
  EXPECT_EQ(0, km.run(KM_PURPOSE_SIGN, unbound.blob, op, message).result);
  // Removal succeeds although there is no index to free, and so nothing stops the blob from being
  // used afterwards.
  EXPECT_EQ(0, km.remove(unbound.blob));
  EXPECT_EQ(0, km.run(KM_PURPOSE_SIGN, unbound.blob, op, message).result);
  // So is a key kept in a secure file.
  KeyReply file_key = km.generate(hmac_key());
  ASSERT_EQ(0, file_key.result);
  EXPECT_EQ(0, km.characteristics(file_key.blob).result);
}

TEST_F(KmAdmin, KeysThatAskForATokenNeedOneForThisUserAndOperation) {
  Params p = hmac_key();
  // Having a user id and an authentication type in place of NO_AUTH_REQUIRED is what makes the
  // operation ask for a token.
  p.num(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY).num64(KM_TAG_USER_SECURE_ID, 42).num(KM_TAG_USER_AUTH_TYPE, 2);
  KeyReply k = km.generate(p);
  ASSERT_EQ(0, k.result);
  // Mints a token through the MAC command, which needs the secure world, then switches back so
  // that the key operations run as a normal client. It clears the shared buffer, so nothing may
  // still be needed from there, and it returns a copy because the next command overwrites the
  // original.
  auto token = [&](uint64_t challenge, uint64_t user, uint32_t type) {
    keymaster_set_client_world(KM_CLIENT_SECURE_WORLD);
    buf.clear();
    buf.put32(KM_MSG_COMMAND, KM_CMD_AUTHTOKEN_MAC);
    uint8_t *t = buf.data() + 16;
    // The challenge and the user id are stored lowest byte first, but the type below is stored
    // highest byte first: user 42 begins with byte 42, while type 2 becomes 0, 0, 0, 2.
    for (int i = 0; i < 8; ++i) t[1 + i] = static_cast<uint8_t>(challenge >> (8 * i));
    for (int i = 0; i < 8; ++i) t[9 + i] = static_cast<uint8_t>(user >> (8 * i));
    for (int i = 0; i < 4; ++i) t[25 + i] = static_cast<uint8_t>(type >> (24 - 8 * i));
    vesk_keymaster_invokeCommand(buf.msg());
    keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD);
    return bytes(t, t + 69);
  };
  Params op;
  op.num(KM_TAG_MAC_LENGTH, 256);
  // The first case matches the operation and the key; each of the others changes one field. The
  // token's challenge has to equal the operation handle, so a delta of 1 makes a token for some
  // other operation.
  struct Case {
    int challenge_delta;
    uint64_t user;
    uint32_t type;
    int expect;
  } cases[] = {{0, 42, 2, 0}, {1, 42, 2, KM_ERROR_UNKNOWN_ERROR}, {0, 43, 2, KM_ERROR_UNKNOWN_ERROR},
               {0, 42, 1, KM_ERROR_UNKNOWN_ERROR}};
  for (const Case &c : cases) {
    OpReply b = km.begin(KM_PURPOSE_SIGN, k.blob, op);
    ASSERT_EQ(0, b.result);
    // An update without a token is refused, yet the operation survives: in the first case the next
    // update on the same handle succeeds.
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, km.update(b.handle, Params(), {1}).result);
    bytes t = token(b.handle + c.challenge_delta, c.user, c.type);
    EXPECT_EQ(c.expect, km.update(b.handle, Params().data(KM_TAG_AUTH_TOKEN, t), {1}).result) << c.user;
    // Finish follows accepted and refused tokens alike, so no single result is expected of it.
    km.finish(b.handle, Params().data(KM_TAG_AUTH_TOKEN, t), {});
  }
}

// Real blobs of every algorithm under random begin lists, lengths, handles
// and commands. Any overrun faults on the guard page (and under ASan).
TEST_F(KmAdmin, SeededRandomDriverOverRealBlobsFindsNoCrash) {
  std::vector<bytes> blobs;
  Params aes;
  aes.num(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).num(KM_TAG_KEY_SIZE, 128).num(KM_TAG_PURPOSE, 0).num(KM_TAG_PURPOSE, 1);
  for (uint32_t m : {1u, 2u, 3u, 32u}) aes.num(KM_TAG_BLOCK_MODE, m);
  aes.num(KM_TAG_PADDING, 1).num(KM_TAG_PADDING, 64).num(KM_TAG_MIN_MAC_LENGTH, 96).num(KM_TAG_CALLER_NONCE, 1);
  aes.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  Params ec;
  ec.num(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).num(KM_TAG_KEY_SIZE, 256).num(KM_TAG_PURPOSE, 2).num(KM_TAG_PURPOSE, 3);
  ec.num(KM_TAG_DIGEST, 0).num(KM_TAG_DIGEST, 4).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  Params rsa;
  rsa.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 512).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
  for (uint32_t i = 0; i < 4; ++i) rsa.num(KM_TAG_PURPOSE, i);
  for (uint32_t i = 1; i <= 5; ++i) rsa.num(KM_TAG_PADDING, i);
  rsa.num(KM_TAG_DIGEST, 0).num(KM_TAG_DIGEST, 2).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  Params hmac = hmac_key();
  hmac.num(KM_TAG_NO_AUTH_REQUIRED, 1).num(KM_TAG_PURPOSE, 3);
  // One real blob per algorithm, each with NO_AUTH_REQUIRED, so that random requests can get past
  // the blob checks and into the ciphers.
  for (const Params *p : {&aes, &ec, &rsa, &hmac}) {
    KeyReply k = km.generate(*p);
    ASSERT_EQ(0, k.result);
    blobs.push_back(k.blob);
  }
  // A fixed seed lets a failing sequence be run again with the same build.
  std::mt19937 rng(20261222);
  const uint32_t tags[] = {KM_TAG_BLOCK_MODE, KM_TAG_PADDING,   KM_TAG_DIGEST,          KM_TAG_MAC_LENGTH,
                           KM_TAG_NONCE,      KM_TAG_PURPOSE,   KM_TAG_ASSOCIATED_DATA, KM_TAG_AUTH_TOKEN,
                           KM_TAG_ALGORITHM,  KM_TAG_APPLICATION_ID};
  const uint32_t values[] = {0, 1, 2, 3, 4, 5, 6, 32, 64, 96, 128, 256, 0xFFFFFFFF};
  auto random_params = [&] {
    Params p;
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      uint32_t tag = tags[rng() % 10];
      // The top four bits of a tag give its type, and 9 marks the ones that carry bytes. Such a
      // tag gets 0 to 19 bytes, the others a number from the table, so entries are well formed
      // while their values may make no sense.
      if ((tag >> 28) == 9)
        p.data(tag, bytes(rng() % 20, static_cast<uint8_t>(rng())));
      else
        p.num(tag, values[rng() % 13]);
    }
    return p;
  };
  std::vector<uint64_t> handles;
  for (int iter = 0; iter < 1500; ++iter) {
    const bytes &blob = blobs[rng() % blobs.size()];
    // One input in three may reach 699 bytes, the others stay under 40, so short and empty inputs
    // come up often.
    bytes input(rng() % 3 == 0 ? rng() % 700 : rng() % 40, static_cast<uint8_t>(rng()));
    // Testing for an empty list first avoids a remainder by zero. About one time in eight the
    // handle is random; otherwise it is one handed out earlier, possibly for an operation that has
    // already ended, since handles are never taken off the list.
    uint64_t handle = handles.empty() || rng() % 8 == 0 ? rng() : handles[rng() % handles.size()];
    switch (rng() % 7) {
      case 0: {
        // Purposes run from 0 to 4, so one value beyond the four used for the keys above is tried
        // too.
        OpReply b = km.begin(rng() % 5, blob, random_params());
        if (b.result == 0) handles.push_back(b.handle);
        break;
      }
      // Two of the seven cases lead to update, which gives operations more data before a finish
      // comes along.
      case 1:
      case 2: km.update(handle, random_params(), input); break;
      case 3: km.finish(handle, random_params(), input); break;
      case 4: km.characteristics(blob, input); break;
      case 5: km.export_key(blob, nullptr); break;
      default: {
        // Lengths aimed at the buffer's end with a real blob in place.
        km.begin(0, blob, Params());
        // The begin above leaves a complete message in the buffer. One of the six words from 16 to
        // 36 is then overwritten with a large value and the command is swapped for one of 20 to
        // 27, so real content is read under wrong lengths.
        uint32_t w = 16 + 4 * (rng() % 6);
        // The value lies 0 to 299 bytes below the payload's full size: as a length it fits alone,
        // but can overrun once another field comes before it.
        buf.put32(w, KM_TCI_BUFFER_SIZE - 104 - (rng() % 300));
        buf.put32(KM_MSG_COMMAND, 20 + rng() % 8);
        vesk_keymaster_invokeCommand(buf.msg());
        break;
      }
    }
  }
  // Many more operations may be begun than finished, and the table must still keep to its limit.
  EXPECT_LE(keymaster_handler_count(), KM_MAX_OPERATIONS);
  EXPECT_EQ(0, kmfake::open_connections());
}

}  // namespace
