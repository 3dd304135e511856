/* Block-device registry: up to ten drivers, each a table of seven
 * operations; a lookup gives the first whose probe accepts the argument. */
#ifndef MSDC_BLKDEV_H
#define MSDC_BLKDEV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BLKDEV_MAX = 10 };

struct blkdev_info {
  uint64_t capacity;   /* bytes */
  uint32_t block_size;
  uint32_t max_rate;   /* Hz */
  uint32_t flags;      /* MMC_CARD_* */
};

struct blkdev_ops {
  int (*probe)(const char *name);                                           /* 1: this driver's device */
  int (*read)(int host, uint32_t block, uint32_t count, void *buffer);     /* 0 or a result code */
  int (*write)(int host, uint32_t block, uint32_t count, const void *buffer);
  int (*erase)(int host, uint32_t block, uint32_t count);
  int (*info)(int host, struct blkdev_info *out);
  int (*init)(int host);                                                    /* host and card; -6: no window */
  void (*nop)(void);
};

/* Registers a driver; ignored once ten are registered. */
void blkdev_register(const struct blkdev_ops *ops);
/* The first registered driver whose probe accepts `arg`, or null. */
const struct blkdev_ops *blkdev_lookup(const char *arg);
int blkdev_count(void);

#ifdef __cplusplus
}
#endif

#endif
