/* Client side of the fingerprint service's device protocol, as the
 * fingerprint driver listener runs it: shared dataspace hand-out (header 1,
 * sub-code 199) and command invocation (16-byte command header in the
 * message). The keymaster and gatekeeper listeners use their services'
 * client libraries. */
#ifndef ZQGATE_SERVICE_CLIENT_H
#define ZQGATE_SERVICE_CLIENT_H

#include <stdint.h>

enum { SVC_SUBCODE_DATASPACE = 199, SVC_INVOKE_HEADER = 16 };

typedef struct svc_dataspace {
  uint32_t cap;
  uint32_t addr;
  uint32_t size;
} svc_dataspace;

/* 0 and the attached dataspace; negative on failure (nothing left attached). */
int svc_create_dataspace(uint32_t session, svc_dataspace *ds);
/* Sends the 16-byte header and waits for the answer without a time-out (a
 * service that died fails the call at once); the service's reply header is
 * written back. The reply label (>= 0) or a negative error. */
int svc_invoke(uint32_t session, uint8_t header[SVC_INVOKE_HEADER]);
void svc_release_dataspace(svc_dataspace *ds);

#endif
