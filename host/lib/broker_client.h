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

} // namespace l4h::broker
