/* The host platform's programming interface: one header for every
 * secure-world program and library (C and C++). */
#ifndef L4HOST_L4_H
#define L4HOST_L4_H

#include "types.h"
#include "ipc.h"
#include "kobj.h"
#include "misc.h"
#include "l4re.h"
#include "io.h"
#include "sigma0.h"
#include "mmio.h"

#ifdef __cplusplus
#include "cap.h"
#include "error.h"
#include "ipc_stream.h"
#include "l4re_cxx.h"
#include "server.h"
#endif

#endif
