// Android's property calls over the host's store.
#include "android_sim/property_store.h"
#include "cutils/properties.h"

#include <cstring>

namespace {

int copy_out(char *value, std::string_view text) {
  // Leaves one byte for the NUL: a default of 200 bytes is cut to 91, and 91 is returned.
  const size_t n = std::min<size_t>(text.size(), PROPERTY_VALUE_MAX - 1);
  std::memcpy(value, text.data(), n);
  value[n] = '\0';
  return static_cast<int>(n);
}

} // namespace

extern "C" int property_get(const char *key, char *value, const char *default_value) {
  if (!value)
    return -1;
  try {
    if (key) {
      const auto stored = android_sim::PropertyStore::current().get(key);
      // A stored empty value falls through to the default, just like an unset key.
      if (stored && !stored->empty())
        return copy_out(value, *stored);
    }
  } catch (...) {
    // An unreadable store reads as an unset property.
  }
  return copy_out(value, default_value ? default_value : "");
}

extern "C" int property_set(const char *key, const char *value) {
  // Null is refused before the string_view parameters of set are built from these pointers.
  if (!key || !value)
    return -1;
  // No exception may pass through the C interface into its callers.
  try {
    return android_sim::PropertyStore::current().set(key, value) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}
