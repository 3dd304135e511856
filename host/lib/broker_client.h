// The program side of the broker channel: one Unix socket per thread.
#pragma once

#include "port.h"

namespace l4h::broker {

// Reads L4H_BROKER (socket path) and L4H_TASK (task token); true when set.
bool configure_from_env();
bool active();
// Connects the calling thread and joins the program's task.
void join(ThreadCtx &c, bool main);
void close_channel(ThreadCtx &c);
// Records a data-cache operation with the broker: one message, no reply
// (it is handled in order with the thread's later operations).
void send_cache_op(ThreadCtx &c, int op, l4_addr_t start, l4_addr_t end);

} // namespace l4h::broker
