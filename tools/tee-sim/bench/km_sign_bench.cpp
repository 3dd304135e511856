/*
 * Collects signing times from three sources: the phone's keymaster path, openssl speed and the
 * keymaster core benchmark. For the path, keys are generated once and sign_once runs a complete
 * operation for each sample. The other two start a program through each_output_line and pick their
 * figures out of its lines. A failed command or an absent figure throws, so a caller never gets a
 * half-filled result.
 */
#include "km_sign_bench.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kmcore/km_defs.h"
#include "nw_keymaster.h"

namespace teesim::bench {

namespace {

// A short message, as `openssl speed` signs a digest-sized buffer: the
// figures are the signature's cost, not the hashing's.
const Bytes kMessage(64, 0x61);

// Zero is success; any other result throws with the name of the step and the error's text.
void check(int32_t result, const std::string &what) {
  if (result != 0)
    throw std::runtime_error("keymaster " + what + ": " + km_error_text(result));
}

} // namespace

Bytes generate_sign_key(NwKeymaster &km, bool rsa) {
  KmParams p;
  if (rsa) {
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 2048).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    p.num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
  } else {
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).num(KM_TAG_KEY_SIZE, 256);
  }
  // Common to both kinds of key. Without the no-authentication tag, begin would need proof of a
  // user's authentication, which sign_once doesn't supply.
  p.num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  KmKeyReply r = km.generate(p);
  check(r.result, rsa ? "generate RSA-2048" : "generate P-256");
  if (r.blob.empty())
    throw std::runtime_error("keymaster generate returned no key blob");
  return r.blob;
}

// rsa must describe the key in the blob: it decides whether a padding is sent, which has to be the
// one the key was generated with, and which signature size is accepted.
void sign_once(NwKeymaster &km, const Bytes &blob, bool rsa) {
  KmParams p;
  p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
  if (rsa)
    p.num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
  const KmOpReply b = km.begin(KM_PURPOSE_SIGN, blob, p);
  check(b.result, "begin");
  const KmOpReply u = km.update(b.handle, KmParams{}, kMessage);
  // The operation is still open in the keymaster, and check() throws, so the abort has to come
  // first.
  if (u.result != 0) {
    km.abort(b.handle);
    check(u.result, "update");
  }
  const KmOpReply f = km.finish(b.handle, KmParams{}, Bytes{});
  check(f.result, "finish");
  // RSA-2048 gives 256 bytes; a DER ECDSA P-256 signature 8 to 72.
  const bool sized = rsa ? f.output.size() == 256 : f.output.size() >= 8 && f.output.size() <= 72;
  // The ECDSA bounds follow from DER: two integers of 3 bytes and a 2-byte header make 8, while
  // two of 35 bytes (33 of value, 2 of header) make 72.
  if (!sized)
    throw std::runtime_error("keymaster finish: a signature of " + std::to_string(f.output.size()) + " bytes");
}

namespace {

// Each sample covers begin, update and finish together, so it is three round trips and the
// signature.
Summary time_signs(NwKeymaster &km, const Bytes &blob, bool rsa, int count) {
  sign_once(km, blob, rsa); // untimed: the first use of a key loads it
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const double t0 = now_us();
    sign_once(km, blob, rsa);
    samples.push_back(now_us() - t0);
  }
  return summarise(samples);
}

} // namespace

SignFigures path_sign_figures(nwsim::NormalWorld &nw, int rsa_signs, int ec_signs) {
  NwKeymaster km(nw);
  // The quick key first: the keymaster's first request carries its set-up.
  const Bytes ec = generate_sign_key(km, false);
  const Bytes rsa = generate_sign_key(km, true);
  SignFigures f;
  f.rsa2048 = time_signs(km, rsa, true, rsa_signs);
  f.p256 = time_signs(km, ec, false, ec_signs);
  // Deleted only after both timings, so that the deletions are in neither figure.
  check(km.remove(rsa), "delete");
  check(km.remove(ec), "delete");
  return f;
}

namespace {

// Runs `cmd` through the shell and hands each line of its output to `line`;
// the command's exit status.
template <typename Line> int each_output_line(const std::string &cmd, Line line) {
  // A line longer than 255 characters reaches the callback in pieces.
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    throw std::runtime_error("cannot run " + cmd);
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr)
    line(buf);
  // This is a wait status and not the plain exit code; the callers only compare it with zero,
  // which means a normal exit with 0.
  return pclose(p);
}

} // namespace

OpensslSpeed openssl_speed(int seconds) {
  // -mr: one "+F2:<n>:<bits>:<sign/s>:<verify/s>" line for RSA and one
  // "+F4:..." for ECDSA.
  const std::string cmd =
      "openssl speed -seconds " + std::to_string(seconds) + " -elapsed -mr rsa2048 ecdsap256 2>/dev/null";
  OpensslSpeed s;
  const int rc = each_output_line(cmd, [&](const char *line) {
    int n = 0, bits = 0;
    double sign = 0, verify = 0;
    // The key size selects the line and the first number is ignored. "+F2:0:2048:1500.0:50000.0"
    // sets 1500 signatures per second; the verify rate is dropped.
    if (std::sscanf(line, "+F2:%d:%d:%lf:%lf", &n, &bits, &sign, &verify) == 4 && bits == 2048)
      s.rsa2048_per_s = sign;
    else if (std::sscanf(line, "+F4:%d:%d:%lf:%lf", &n, &bits, &sign, &verify) == 4 && bits == 256)
      s.p256_per_s = sign;
  });
  // The figures start at zero, so a line that never came is caught here even when the command
  // succeeded.
  if (rc != 0 || s.rsa2048_per_s <= 0 || s.p256_per_s <= 0)
    throw std::runtime_error("openssl speed gave no figures for rsa2048 and ecdsap256 (" + cmd + ")");
  return s;
}

CoreFigures core_sign_figures(const std::string &kmcore_bench) {
  const std::string cmd = kmcore_bench + " --core-only 2>/dev/null";
  CoreFigures c;
  const int rc = each_output_line(cmd, [&](const char *line) {
    char name[128];
    double us = 0;
    // The width of 127 leaves room for the terminating zero in name. A line of another form is
    // skipped.
    if (std::sscanf(line, "core %127s %lf", name, &us) != 2)
      return;
    if (std::strcmp(name, "BM_KeymasterRsa2048Sign") == 0)
      c.rsa2048_us = us;
    else if (std::strcmp(name, "BM_KeymasterEcdsaP256Sign") == 0)
      c.p256_us = us;
  });
  if (rc != 0 || c.rsa2048_us <= 0 || c.p256_us <= 0)
    throw std::runtime_error("the keymaster core benchmark gave no figures for RSA-2048 and P-256 (" + cmd + ")");
  return c;
}

} // namespace teesim::bench
