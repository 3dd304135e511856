/* Shared frame of the gate's service threads: bind one server object to a
 * capability name in the calling thread's server loop and serve for ever. */
#ifndef ZQGATE_SERVICE_COMMON_H
#define ZQGATE_SERVICE_COMMON_H

#include <l4host/l4.h>

/* Binds obj to the initial capability `name` in this thread (false when the
 * name is missing), posts the start semaphore, then serves for ever. */
[[noreturn]] void service_serve(L4::Server_object *obj, const char *name, bool *bound_out = nullptr,
                                void (*after_bind)(bool bound) = nullptr);

/* Raw map-item word of a dataspace handed out with all rights. */
enum : l4_uint32_t { GATE_DS_ITEM_WORD = 0xe8, GATE_DS_RIGHTS = 0xF };

#endif
