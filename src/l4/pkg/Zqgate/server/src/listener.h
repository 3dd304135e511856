/* Listener records and lists: driver listeners (fast call 70, driver
 * requests), client listeners (queue requests) and the outward services'
 * start functions (fast call 66). */
#ifndef ZQGATE_LISTENER_H
#define ZQGATE_LISTENER_H

#include <stdint.h>

typedef struct listener {
  struct listener *next, *prev;
  void (*start)(void);
  int (*match)(uint32_t request, uint32_t *arg);
  int (*handle)(uint32_t request, uint32_t *arg);
  int (*prepare)(uint32_t request, uint32_t *arg);
  int (*finish)(uint32_t request, uint32_t *arg);
  int (*init)(uint32_t id, uint32_t address, uint32_t size);
} listener;

typedef struct service_record {
  struct service_record *next, *prev;
  int (*start)(uint32_t id, uint32_t address, uint32_t size);
} service_record;

void listener_add(listener **head, listener *l);
void listener_remove(listener **head, listener *l);

/* The three driver listeners (listener_driver.cpp). */
extern listener g_driver_gatekeeper_listener, g_driver_km_listener, g_driver_fp_listener;
int driver_fp_init_listener_driver(uint32_t id, uint32_t address, uint32_t size);
int driver_km_init_listener_driver(uint32_t id, uint32_t address, uint32_t size);
int driver_gatekeeper_init_listener_driver(uint32_t id, uint32_t address, uint32_t size);

/* Exported addresses of the fingerprint and keymaster shared dataspaces. */
extern uint32_t fp_ds_addr;
extern uint32_t km_ds_addr;

#endif
