// The factory's keymaster provisioning, once per data directory: a
// development RSA-2048 attestation key (its public half to
// DIR/factory/attestation-pub.pem; the private half only enciphered in
// RPMB), the device's unique id, and ZeroKMSTR with the 20 key copies in
// the keymaster's RPMB space, written as authenticated frames under key 1.
#pragma once

#include <string>

namespace nwsim {
class RpmbDevice;
}

namespace teesim {

// Does nothing when DIR/factory/attestation-pub.pem exists. Throws
// std::runtime_error with the reason when a step fails.
void provision_keymaster(nwsim::RpmbDevice &rpmb, const std::string &data_dir);

} // namespace teesim
