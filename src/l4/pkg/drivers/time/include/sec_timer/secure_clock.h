/* The secure monotonic clock: the secure timer's microsecond count widened
 * to 64 bits. The counter turns over about every 330 s; a turn-over missed
 * while nobody asked makes the clock lag, which only lengthens a wait,
 * never shortens it. One clock per program. */
#ifndef SEC_TIMER_SECURE_CLOCK_H
#define SEC_TIMER_SECURE_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Microseconds into *us: 0, or -1 for a null pointer or while the timer is
 * not probed and mapped (the first call probes and enables it). */
int secure_clock_us(uint64_t *us);

#ifdef __cplusplus
}
#endif

#endif
