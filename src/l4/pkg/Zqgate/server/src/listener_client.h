/* Client listeners: context, session and command requests of normal-world
 * client applications, carried over pipes of the normal-world pipe library. */
#ifndef ZQGATE_LISTENER_CLIENT_H
#define ZQGATE_LISTENER_CLIENT_H

#include <stdint.h>

#include "listener.h"

/* Offsets in the 68-byte client request block. */
enum : uint32_t {
  CREQ_COMMAND = 0x00, CREQ_WORD_04 = 0x04, CREQ_SESSION_ID = 0x08, CREQ_WORD_0C = 0x0C,
  CREQ_NAME_LENGTH = 0x18, CREQ_RESULT2 = 0x20, CREQ_NAME_OR_SESSION_PHYS = 0x2C, CREQ_STATUS_PHYS = 0x30,
  CREQ_OPEN_SESSION_PHYS = 0x38, CREQ_CONTEXT_ID = 0x3C, CREQ_RESULT = 0x40, CREQ_SIZE = 68
};
enum : uint32_t { CLIENT_OK = 0, CLIENT_PIPE_FAILED = 0xFFFF6000u, CLIENT_NOT_FOUND = 0xFFFF6001u };
enum : uint32_t { CLIENT_INVOKE_FAIL_RESULT = 5, CLIENT_INVOKE_FAIL_RESULT2 = 9 };
enum { SESSION_BLOCK_SIZE = 64 };

extern listener g_listener_open_context, g_listener_close_context, g_listener_open_session,
    g_listener_close_session, g_listener_invoke_command;

/* Shared by the listeners (listener_context.cpp). */
typedef struct session_node {
  struct session_node *next, *prev;
  uint32_t session_id;
  uint32_t pipe_id;
  uint32_t session_handle;
} session_node;

typedef struct context_node {
  struct context_node *next, *prev;
  uint32_t context_id;
  uint32_t host_id;
  uint32_t pipe_id;
  uint32_t context_handle;
  session_node *sessions;
} context_node;

context_node *client_find_context(uint32_t id);
session_node *client_find_session(context_node *c, uint32_t id);
/* One 2048-byte exchange: code, a copy of the request block (except for
 * open context), the remote handle at 0x400; the reply in `reply`. */
int client_exchange(uint32_t pipe_id, uint8_t code, uint32_t request, bool copy_request, uint32_t handle,
                    uint8_t *reply);
uint32_t client_reply_word(const uint8_t *reply, uint32_t offset);
/* Writes 1 or 0 into the 4-byte status word at a normal-world physical address. */
void client_write_status(uint32_t phys, uint32_t value);
void client_flush_block(uint32_t request);
bool client_block_ok(uint32_t request, uint32_t *size, uint32_t command);

#endif
