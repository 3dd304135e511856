// The permission table: DIR/binder/permissions, one line per uid:
//   <uid> <permission> [<permission> ...]
// '#' starts a comment; a malformed line grants nothing.
#pragma once

#include <cstdint>
#include <string>

namespace servicemanager {

// True when the table at path grants permission to uid. The file is read on
// every query, so a test may rewrite it between calls.
bool tableGrants(const std::string &path, uint32_t uid, const std::string &permission);

}  // namespace servicemanager
