// Error propagation of the backward DER writers (library-internal).
#pragma once

// Runs one writer step: a negative result ends the calling routine with
// it, a count is added to the routine's local `len`.
#define DER_CHK(call)      \
  do {                     \
    int32_t r_ = (call);   \
    if (r_ < 0) return r_; \
    len += r_;             \
  } while (0)
