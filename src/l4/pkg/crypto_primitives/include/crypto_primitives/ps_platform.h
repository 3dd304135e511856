// Platform hooks the crypto layer relies on; the service support library
// of each program provides them.
#pragma once

#include <cstdint>

// A point in time: seconds and microseconds.
struct psTime_t {
  uint32_t sec;
  uint32_t usec;
};

// Current time into `t` (when not null); returns the seconds.
int32_t psGetTime(psTime_t *t, void *userPtr);
// Milliseconds from `then` to `now`.
int32_t psDiffMsecs(psTime_t then, psTime_t now, void *userPtr);
// Fills `len` bytes from the hardware random generator. Returns `len` on
// success; any other value means the bytes must not be used.
int32_t psGetEntropy(unsigned char *buf, uint32_t len, void *userPtr);

// Open / close hooks of the platform's time, entropy and trace services.
extern "C" {
int osdepTimeOpen(void);
void osdepTimeClose(void);
int osdepEntropyOpen(void);
void osdepEntropyClose(void);
int osdepTraceOpen(void);
void osdepTraceClose(void);
}
