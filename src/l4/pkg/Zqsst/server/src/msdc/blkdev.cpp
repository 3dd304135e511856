/*
 * Keeps driver tables in registration order, so the earliest match wins a lookup. Only pointers
 * are stored, so a table must stay alive once registered.
 */
#include "msdc/blkdev.h"

namespace {

const blkdev_ops *g_devs[BLKDEV_MAX];
int g_count = 0;

} // namespace

extern "C" {

void blkdev_register(const blkdev_ops *ops) {
  if (ops != nullptr && g_count < BLKDEV_MAX)
    g_devs[g_count++] = ops;
}

const blkdev_ops *blkdev_lookup(const char *arg) {
  for (int i = 0; i < g_count; ++i)
    if (g_devs[i]->probe != nullptr && g_devs[i]->probe(arg) == 1)
      return g_devs[i];
  return nullptr;
}

int blkdev_count(void) { return g_count; }

} // extern "C"
