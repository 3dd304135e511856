// Capability-slot helpers shared by the modules of the virtualization library.
#pragma once

#include <cstdint>

namespace vmbridge {

// Whether the selector lies in the program's slot-allocator range.
bool in_alloc_range(uint32_t cap);
// Returns the slot to the allocator when it is in range.
void free_slot(uint32_t cap);
// Empties the slot in the own task, then returns it ("revoke").
void revoke_slot(uint32_t cap);
// revoke_slot for each of n slots.
void revoke_slots(const uint32_t *slots, unsigned n);
// Empties the slot in the own task with object deletion, then returns it.
void delete_slot(uint32_t cap);
// -2000 - (kernel IPC error code), the form in which IPC failures are logged.
int ipc_err_code(long err);

} // namespace vmbridge
