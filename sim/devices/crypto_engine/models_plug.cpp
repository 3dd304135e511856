// Linked into a program that maps the crypto devices: plugs the models in
// before main runs, configured from the environment. CRYPTO_MODEL_ABSENT
// names a device to take away (its register window), for start-up tests.
#include <cstdlib>
#include <cstring>

#include "crypto_models.h"

namespace {

struct Plug {
  Plug() : models(sim::crypto::install(sim::crypto::config_from_env(), true)) {
    const char *absent = std::getenv("CRYPTO_MODEL_ABSENT");
    if (absent == nullptr || *absent == 0)
      return;
    for (auto &e : l4h::io_devices())
      if (e.name == absent) {
        e.resources.clear();
        l4h::io_add_device(std::move(e));
      }
  }
  sim::crypto::Models models;
};

Plug g_plug;

} // namespace
