// Keymaster signing through the whole path (normal world -> the gate's
// driver 101 -> km_service -> back) with the normal world's keymaster
// client, beside `openssl speed` for the same operations on this machine.
#pragma once

#include <string>

#include "bench_stats.h"
#include "nw_keymaster.h"

namespace nwsim {
class NormalWorld;
}

namespace teesim::bench {

struct SignFigures {
  Summary rsa2048; // RSA-2048, PKCS#1 v1.5, SHA-256: begin, update, finish
  Summary p256;    // ECDSA P-256, SHA-256
};

// A signing key (RSA-2048 with PKCS#1 v1.5, or P-256; SHA-256, no user
// authentication), and one signature of a short message with it: begin,
// update, finish. Both throw std::runtime_error when a command fails.
Bytes generate_sign_key(NwKeymaster &km, bool rsa);
void sign_once(NwKeymaster &km, const Bytes &blob, bool rsa);

// Generates one key of each kind, signs once with each untimed, then times
// `rsa_signs` and `ec_signs` signatures. Throws std::runtime_error (or the
// client's KmTransportError) when a command fails.
SignFigures path_sign_figures(nwsim::NormalWorld &nw, int rsa_signs, int ec_signs);

// Signatures per second that `openssl speed -elapsed` measures in `seconds`
// per operation (wall-clock, like the path's figures).
struct OpensslSpeed {
  double rsa2048_per_s = 0;
  double p256_per_s = 0;
};
// Throws std::runtime_error when openssl does not run or its output lacks
// either figure.
OpensslSpeed openssl_speed(int seconds);

// The keymaster core's own time per signature at its command entry, the
// same signatures in one process without the phone, from the program
// `kmcore_bench --core-only` run now. Throws std::runtime_error when it does
// not run or its output lacks either figure.
struct CoreFigures {
  double rsa2048_us = 0;
  double p256_us = 0;
};
CoreFigures core_sign_figures(const std::string &kmcore_bench);

} // namespace teesim::bench
