// The driver's entry in the block-device registry, registered at static
// initialisation of the program that links it.
#include <cstring>

#include <l4host/l4.h>

#include "msdc/blkdev.h"
#include "msdc/msdc.h"
#include "vmbridge/io.h"

namespace {

// Connects the block-device registry to the card layer: a static object hands over the operations
// table before main runs. Requests name a host by number, which is turned into its card slot, and
// the card layer checks the range. The init operation has to succeed before a host can be read,
// written or erased.
int probe(const char *name) {
  if (name == nullptr)
    return 0;
  l4io_device_handle_t dev = 0;
  l4io_resource_handle_t res = 0;
  l4io_device_t record{};
  const int status = tvm_io_lookup_device(name, &dev, &record, &res);
  return status == 0 ? 1 : 0;
}

// A slot without a host has never been set up. It becomes null, which the card layer answers with
// MMC_ERR_RANGE.
mmc_card *card_of(int host) {
  mmc_card *c = mmc_get_card(host);
  return c != nullptr && c->host != nullptr ? c : nullptr;
}

int read(int host, uint32_t block, uint32_t count, void *buffer) {
  return mmc_block_read(card_of(host), block, count, buffer);
}

int write(int host, uint32_t block, uint32_t count, const void *buffer) {
  return mmc_block_write(card_of(host), block, count, buffer);
}

int erase(int host, uint32_t block, uint32_t count) { return mmc_erase(card_of(host), block, count); }

int info(int host, blkdev_info *out) {
  const mmc_card *c = card_of(host);
  if (c == nullptr || out == nullptr)
    return MMC_ERR_RANGE;
  out->capacity = c->nblks * MSDC_BLOCK;
  out->block_size = MSDC_BLOCK;
  out->max_rate = c->max_rate;
  out->flags = c->flags;
  return 0;
}

int init(int host) {
  const int r = msdc_init(host);
  if (r != 0)
    return r;
  return mmc_init_card(msdc_get_host(host), mmc_get_card(host));
}

void nop() {}

const blkdev_ops kOps = {probe, read, write, erase, info, init, nop};

struct registration {
  registration() { blkdev_register(&kOps); }
} g_registration;

} // namespace
