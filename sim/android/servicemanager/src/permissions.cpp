// Reading the permission table.
#include "permissions.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace servicemanager {

bool tableGrants(const std::string &path, uint32_t uid, const std::string &permission) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(first.c_str(), &end, 10);
    // strtoul accepts a minus and wraps the value, so the first character is checked; *end refuses
    // "10x", and the range check refuses what 32 bits cannot hold.
    if (errno || *end || first[0] == '-' || v > UINT32_MAX || v != uid) continue;
    for (std::string p; words >> p;)
      if (p == permission) return true;
  }
  return false;
}

}  // namespace servicemanager
