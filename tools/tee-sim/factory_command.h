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

#include <string>
#include <vector>

namespace teesim {

// Exit codes: 0 done, 1 failed (the reason printed), 2 usage.
int factory_main(const std::string &data_dir, const std::vector<std::string> &args);
void factory_usage();

} // namespace teesim
