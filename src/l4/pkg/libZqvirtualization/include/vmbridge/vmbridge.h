/* libvmbridge: everything the virtualization library offers, in one header. */
#ifndef VMBRIDGE_VMBRIDGE_H
#define VMBRIDGE_VMBRIDGE_H

#include "vmbridge/dev_msg.h"
#include "vmbridge/device.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/io.h"
#include "vmbridge/locks.h"
#ifdef __cplusplus
#include "vmbridge/cap_provider.h"
#include "vmbridge/tasks.h"
#endif

#endif
