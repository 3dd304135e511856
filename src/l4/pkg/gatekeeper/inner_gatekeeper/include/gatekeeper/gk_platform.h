/* What the gatekeeper core calls outside itself: the log, the trusted file
 * system, the secure-storage client (for the hardware unique key), the
 * secure monotonic clock and the transport to the keymaster service. The
 * program that links the core supplies them (tests supply fakes). */
#ifndef GATEKEEPER_GK_PLATFORM_H
#define GATEKEEPER_GK_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define GK_LOG(fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)

/* Trusted file system (enciphered files). */
int fc_open(const char *name, int flags);
int fc_read(int fd, void *buffer, uint32_t length);
int fc_write(int fd, const void *buffer, uint32_t length);
int fc_close(int fd);
int fc_exist(const char *name);

/* Secure-storage client: the hardware unique key of the caller's space. */
int Sst_Open(const char *name, uint32_t *device, int32_t *handle);
int Sst_Close(uint32_t device, int32_t handle);
int sst_get_huk(int32_t handle, unsigned char *buffer, uint32_t length);

/* Milliseconds on the secure monotonic clock (not the normal world's time),
 * 64 bits wide: 0, or -1 when the clock cannot be read. */
int gk_secure_clock_ms(uint64_t *ms);

/* Runs one keymaster command message (tciMessage_t: 104-byte header and
 * payload) of `length` bytes in the keymaster service and copies the result
 * back into `message`: 0, or -1 when the keymaster could not be reached. */
int gk_keymaster_transport(uint8_t *message, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
