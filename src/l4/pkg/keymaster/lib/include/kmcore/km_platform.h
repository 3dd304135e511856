/* What the keymaster core calls outside itself: the service-support clients
 * (log, random source, time, secure storage, trusted file system) and the
 * RPMB block client. The program that loads libkmcore supplies them. */
#ifndef KMCORE_KM_PLATFORM_H
#define KMCORE_KM_PLATFORM_H

#include <stdint.h>

#include "zqsst/sst_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Logging ("[%s:%d/%s]" prefix with file, line, function as the first arguments). */
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define KM_LOG(fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)

/* Random source: fills 1 to 8192 bytes; 0 on success. */
int tvm_tls_open(const char *name);
int tvm_tls_close(void);
int TVM_RAND_Generate(unsigned char *buffer, uint32_t length);
/* Non-zero: the random source's connection stays open between calls. */
void zq_crypto_keep_connections(int keep);

/* Normal-world time ({seconds, milliseconds}, the layout of the time client's TEE_Time). */
typedef struct {
  uint32_t seconds;
  uint32_t milliseconds;
} km_system_time_t;
int GetSystemTime(km_system_time_t *time);

/* Secure-storage client: Sst_Open, the space record and its operations,
 * sst_get_huk, sst_get_hwid, sst_l1_read/sst_l1_write and RPMB_MAX_PAGE_SIZE,
 * as the client library declares them. */

/* Trusted file system (enciphered files). */
int fc_open(const char *name, int flags);
int fc_read(int fd, void *buffer, uint32_t length);
int fc_write(int fd, const void *buffer, uint32_t length);
int fc_close(int fd);
int fc_size(int fd);
int fc_error(void);
int fc_exist(const char *name);
int fc_unlink(const char *name);

/* RPMB block client (256-byte blocks of the keymaster's RPMB space). */
int rpmb_open(void);
int rpmb_close(void);
int rpmb_read_block(uint32_t block, unsigned char *buffer);
int rpmb_write_block(uint32_t block, const unsigned char *buffer);

/* Fingerprint application client: fills the 134-byte identify result of
 * the last identification (query class 2, id 150). The close result. */
int wechat_fp_get_identify_result(unsigned char *buffer);

#ifdef __cplusplus
}
#endif

#endif
