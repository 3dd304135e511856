// Name lookup in the initial capability table handed over by the loader.
#include "zqcommon/env_cap.h"

#include <cstring>

#include <l4host/l4.h>

namespace {

// Same length (at most 16 characters) and same characters; a 16-character
// entry carries no terminator.
bool name_matches(const l4re_env_cap_entry_t &e, const char *name, size_t len) {
  if (len > ZQ_ENV_CAP_NAME_LEN)
    return false;
  const size_t entry_len = strnlen(e.name, ZQ_ENV_CAP_NAME_LEN);
  return entry_len == len && std::memcmp(e.name, name, len) == 0;
}

int find(const char *name, uint32_t *cap, bool valid_only) {
  if (name == nullptr || cap == nullptr)
    return -1;
  const l4re_env_t *env = l4re_env();
  if (env == nullptr || env->caps == nullptr)
    return -1;
  const size_t len = std::strlen(name);
  for (const l4re_env_cap_entry_t *e = env->caps; e->flags != L4RE_ENV_CAP_END; ++e) {
    if (!name_matches(*e, name, len))
      continue;
    if (valid_only && l4_is_invalid_cap(e->cap))
      continue;
    *cap = e->cap;
    return 0;
  }
  return -1;
}

} // namespace

extern "C" int zq_env_find_cap(const char *name, uint32_t *cap) { return find(name, cap, false); }

extern "C" int zq_env_find_valid_cap(const char *name, uint32_t *cap) { return find(name, cap, true); }
