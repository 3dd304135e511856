/* The normal-world pipe library the gate's client listeners import: host
 * ids, pipes and one 2048-byte exchange per call. Each call returns 0 on
 * success. */
#ifndef VESK_PIPE_H
#define VESK_PIPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VESK_PIPE_MESSAGE_SIZE = 2048 };

typedef struct vesk_buffer {
  uint32_t size;
  void *data;
} vesk_buffer;

int VESK_GetHostID(const char *name, uint32_t *host_id);
int VESK_CreatePipe(uint32_t host_id, uint32_t value_size, const uint8_t value[16], uint32_t timeout,
                    uint32_t *pipe_id);
int VESK_TransceiveData(uint32_t *pipe_id, uint32_t flags, vesk_buffer *send, vesk_buffer *receive);
int VESK_DeletePipe(uint32_t pipe_id);

#ifdef __cplusplus
}
#endif

#endif
