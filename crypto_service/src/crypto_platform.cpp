/* The crypto driver registry, the MT6753 probe with its devices and the 2 MiB
 * physically contiguous staging buffer for the engine's DMA. */
#include "crypto_platform.h"

#include <stdio.h>

#include <l4host/l4.h>
#include <vmbridge/io.h>

#include "crypto_engine.h"

namespace {

// Driver tables are collected during static initialisation, and the first one whose probe succeeds
// is handed to main, which serves requests through it. The probe resolves the engine's register
// window, sets up the staging buffer and engine base, then resolves the power and TRNG windows and
// passes them to the operations layer. A single global staging record is filled step by step on
// creation and emptied on release; the operations fetch the buffer's virtual and physical
// addresses through crypto_platform_staging.
const char kEngineDevice[] = "MTK6753_CRYPTO";
const char kPowerDevice[] = "MTK6753_CP_POWER";
const char kTrngDevice[] = "MTK6753_TRNG";

struct driver_registry {
  const crypto_driver_ops *tables[CRYPTO_DRIVER_MAX];
  unsigned count;
};

// Constant-initialised, so it is valid before constructors run; the registration object below
// writes to it during static initialisation.
driver_registry g_registry = {{nullptr, nullptr}, 0};

struct staging_buffer {
  l4_cap_idx_t ds;
  void *virt;
  l4_addr_t phys;
};

staging_buffer g_staging = {L4_INVALID_CAP, nullptr, 0};

/* The registry's entry, linked in wherever the probe is. */
struct mt6753_registration {
  mt6753_registration() { crypto_register_mt6753(); }
} g_mt6753_registration;

/* 0 and the window's address, or the negative lookup status. */
int lookup_window(const char *name, uintptr_t *base) {
  l4io_device_handle_t dev = 0;
  l4io_resource_handle_t res = 0;
  l4io_device_t record{};
  int r = tvm_io_lookup_device(name, &dev, &record, &res);
  if (r != 0) {
    printf("call tvm_io_lookup_device to get %s device failed!\n", name);
    // A positive status counts as failure too and becomes -1; *base is written only on success.
    return r < 0 ? r : -1;
  }
  l4_addr_t addr = tvm_io_request_resource_iomem(dev, &res);
  if (addr == 0) {
    printf("call tvm_io_request_resource_iomem to get %s device address failed!\n", name);
    return -1;
  }
  *base = addr;
  return 0;
}

// Undoes whatever part of the set-up exists: the mapping first, then the memory, then the
// capability slot that names it. Each field is reset on the way, so a repeated call finds nothing
// left to free. Errors are only logged and the clean-up goes on.
void free_staging() {
  if (g_staging.virt != nullptr) {
    int r = l4re_rm_detach(g_staging.virt);
    if (r < 0)
      printf("call l4re_rm_detach failed(%d)!\n", r);
    g_staging.virt = nullptr;
  }
  if (l4_is_valid_cap(g_staging.ds)) {
    long r = l4re_ma_free(g_staging.ds);
    if (r < 0)
      printf("call l4re_ma_free failed(%d)!\n", (int)r);
    l4re_util_cap_free_um(g_staging.ds);
    g_staging.ds = L4_INVALID_CAP;
  }
  g_staging.phys = 0;
}

int create_staging() {
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(ds)) {
    printf("call l4_is_invalid_cap failed(%d)!\n", -L4_ENOMEM);
    return -1;
  }
  long r = l4re_ma_alloc(CRYPTO_STAGING_SIZE, ds, L4RE_MA_CONTINUOUS | L4RE_MA_PINNED);
  if (r < 0) {
    printf("call l4re_ma_alloc failed(%d)!\n", (int)r);
    l4re_util_cap_free(ds);
    return -1;
  }
  // Recorded before the attach so that free_staging can return the memory when a later step fails.
  g_staging.ds = ds;
  void *virt = nullptr;
  int ar = l4re_rm_attach(&virt, CRYPTO_STAGING_SIZE, L4RE_RM_SEARCH_ADDR | L4RE_RM_EAGER_MAP, ds, 0, 12);
  if (ar < 0) {
    printf("call l4re_rm_attach failed(%d)!\n", ar);
    free_staging();
    return -1;
  }
  g_staging.virt = virt;
  l4_addr_t phys = 0;
  l4_size_t phys_size = 0;
  int pr = l4re_ds_phys(ds, 0, &phys, &phys_size);
  if (pr < 0) {
    printf("call l4re_ds_phys failed(%d)!\n", pr);
    free_staging();
    return -1;
  }
  // The engine gets one physical start address for a piece of up to 2 MiB, so a shorter contiguous
  // run is refused.
  if (phys_size != CRYPTO_STAGING_SIZE) {
    printf("physical address size(%ld) is not euqual to size(%ld)!\n", (long)phys_size, (long)CRYPTO_STAGING_SIZE);
    free_staging();
    return -1;
  }
  g_staging.phys = phys;
  return 0;
}

int mt6753_probe(void *) {
  uintptr_t engine = 0, power = 0, trng = 0;
  if (lookup_window(kEngineDevice, &engine) != 0)
    return CRYPTO_ERR_NODEV;
  /* Without its staging buffer the driver cannot run a single command, so
   * a failed set-up fails the probe. */
  if (crypto_platform_init(engine) != 0)
    return CRYPTO_ERR_GENERAL;
  // The buffer exists by now, so a failure here has to release it; the first lookup had nothing to
  // undo.
  if (lookup_window(kPowerDevice, &power) != 0 || lookup_window(kTrngDevice, &trng) != 0) {
    crypto_platform_release();
    return CRYPTO_ERR_NODEV;
  }
  crypto_platform_set_trng(trng, power);
  return CRYPTO_OK;
}

// Filled by position, so the order must follow crypto_driver_ops. SHA-224 shares SHA-256's update
// and final.
const crypto_driver_ops kMt6753Ops = {
    mt6753_probe,
    crypto_sha1_init,
    crypto_sha1_update,
    crypto_sha1_final,
    crypto_sha256_init,
    crypto_sha256_update,
    crypto_sha256_final,
    crypto_sha224_init,
    crypto_sha256_update,
    crypto_sha256_final,
    crypto_aes_set_key, /* encryption and decryption keys are the same raw key */
    crypto_aes_set_key,
    crypto_aes_encrypt,
    crypto_aes_decrypt,
    crypto_trng_word,
};

} // namespace

void crypto_register_driver(const crypto_driver_ops *ops) {
  if (ops == nullptr || g_registry.count >= CRYPTO_DRIVER_MAX)
    return;
  // Skipping a listed table lets crypto_register_mt6753 be called again after static
  // initialisation.
  for (unsigned i = 0; i < g_registry.count; ++i)
    if (g_registry.tables[i] == ops)
      return;
  g_registry.tables[g_registry.count++] = ops;
}

void crypto_register_mt6753(void) { crypto_register_driver(&kMt6753Ops); }

const crypto_driver_ops *crypto_probe(void *arg) {
  // Registration order is priority: once one probe succeeds, later drivers are not probed.
  for (unsigned i = 0; i < g_registry.count; ++i)
    if (g_registry.tables[i]->probe != nullptr && g_registry.tables[i]->probe(arg) == 0)
      return g_registry.tables[i];
  return nullptr;
}

int crypto_platform_init(uintptr_t reg_base) {
  // A repeated call reuses the existing buffer, but a zero reg_base frees it either way.
  if (g_staging.virt == nullptr && create_staging() != 0) {
    printf("[%s] alloc %d bytes memory fail\n", "crypto_platform_init", CRYPTO_STAGING_SIZE);
    free_staging();
    return -1;
  }
  if (reg_base == 0) {
    printf("[%s] register base addr error\n", "crypto_platform_init");
    free_staging();
    return -1;
  }
  crypto_engine_set_base(reg_base);
  return 0;
}

void crypto_platform_release(void) {
  free_staging();
  crypto_engine_set_base(0);
}

/* The staging buffer for the operation files of this layer. */
void *crypto_platform_staging(uint32_t *phys) {
  if (phys)
    *phys = (uint32_t)g_staging.phys;
  return g_staging.virt;
}
