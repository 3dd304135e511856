// A payment-statement finish (identify query, counter, statement, PSS
// signature with salt 20) beside a plain RSA-2048 PSS finish, both through
// the command entry over the platform fakes, in the same run.
//   km_payment_bench [--brief]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "km_client.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_rpmb_store.h"

namespace {

using namespace kmtest;

// Times signing with two RSA-2048 keys, one with the payment tags and one without, and prints both
// figures and their ratio. The device id and the finger record are set up first, as the payment
// path draws on both; then each key's blob goes through the same timing loop. Failed key creation
// or signing ends the program with 1, an unknown argument with 2.
double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both keys share every tag except the three payment ones, so the time difference comes from the
// statement work.
Params key(bool payment) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 2048).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
  p.num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PSS);
  p.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  if (payment) p.num(KM_TAG_WECHAT_KEY, 1).num(KM_TAG_WECHAT_PAY_STATEMENT, 1).num(KM_TAG_WECHAT_UID, 7);
  return p;
}

// Keeps the fastest run, since interruptions can only lengthen one. A negative result means that
// signing failed, which main checks before dividing.
double per_sign_us(Client &km, const bytes &blob, int runs) {
  Params op;
  op.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PSS);
  const bytes challenge(64, 'c');
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_us();
    OpReply r = km.run(KM_PURPOSE_SIGN, blob, op, challenge);
    const double t = now_us() - t0;
    if (r.result != 0) {
      std::fprintf(stderr, "km_payment_bench: signing failed (%d)\n", r.result);
      return -1;
    }
    best = t < best ? t : best;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  if (argc > 1 && !brief) {
    std::fprintf(stderr, "usage: km_payment_bench [--brief]\n");
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const int runs = brief ? 3 : 30;
  kmfake::reset();
  // A provisioned device id and a finger identified.
  uint8_t *zero = kmfake::l1_space().data();
  km_put_u32le(zero, 1);
  // Id bytes 1 to 16, so the stored id is not all zero.
  for (int i = 0; i < 16; ++i) zero[KM_ZERO_OFF_UID + i] = static_cast<uint8_t>(i + 1);
  km_put_u32le(zero + KM_ZERO_OFF_UID_LEN, 16);
  bytes record(134, 0);
  // The first four bytes are the finger's id; with all four at zero the record would mean no
  // finger.
  record[0] = 1;
  kmfake::set_fp_record(record);
  GuardedBuffer buf;
  Client km{buf};
  const KeyReply plain = km.generate(key(false)), payment = km.generate(key(true));
  if (plain.result != 0 || payment.result != 0) return 1;
  const double p = per_sign_us(km, plain.blob, runs), s = per_sign_us(km, payment.blob, runs);
  if (p < 0 || s < 0) return 1;
  std::printf("RSA-2048 PSS finish through the command entry, best of %d:\n", runs);
  std::printf("  plain signature        %9.1f us\n", p);
  std::printf("  payment statement      %9.1f us\n", s);
  std::printf("ratio payment / plain: %.2f\n", s / p);
  return 0;
}
