// `tee-sim factory`: provisioning steps on an idle data directory, as a
// factory would make them.
//   image --name N --in FILE --key PEM --counter C
//       signs FILE with the private key PEM under rollback counter C and
//       installs it as the file "tee" of storage space N
//   image-certs --name N --root DER --sign DER
//       writes the root and signing certificates of N (length block and
//       certificate blocks) into "l1_system" as authenticated RPMB frames
//   image-counter --name N
//       prints the rollback counter stored for N
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace teesim {

// The stored form of a program image: program || counter, 0, 0, 0 || the
// RSA PKCS #1 v1.5 signature over SHA-256 of both under the RSA-2048
// private key in `key_pem`. Throws std::runtime_error with the reason.
std::vector<uint8_t> sign_image(const std::vector<uint8_t> &program, uint8_t counter, const std::string &key_pem);

// Exit codes: 0 done, 1 failed (the reason printed), 2 usage.
int factory_main(const std::string &data_dir, const std::vector<std::string> &args);
void factory_usage();

} // namespace teesim
