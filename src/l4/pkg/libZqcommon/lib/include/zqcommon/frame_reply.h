/* What the service frames (keymaster, gatekeeper, fingerprint application)
 * answer on their connection objects: the shared dataspace handed out, a
 * request's bytes echoed, a connection's pipe opened and its gate sent. */
#ifndef ZQCOMMON_FRAME_REPLY_H
#define ZQCOMMON_FRAME_REPLY_H

#include <stdint.h>

#include <l4host/l4.h>

#include "zqcommon/server_pipe.h"

/* Reads what came of the request, at most size bytes, into buf: the count. */
unsigned zq_frame_read_request(L4::Ipc::Iostream &ios, uint8_t *buf, unsigned size);
/* The dataspace hand-out: the request's first three bytes (opcode, length,
 * sub-code) and the dataspace ds as a flexpage item of the rights its
 * clients attach with. */
void zq_frame_reply_ds(L4::Ipc::Iostream &ios, const uint8_t head[3], l4_cap_idx_t ds);
/* Answers a dataspace request of got bytes when it is well formed (a length
 * byte of at least 1, then subcode) and ds exists; false, with nothing
 * answered, otherwise. */
bool zq_frame_hand_out_ds(L4::Ipc::Iostream &ios, const uint8_t *request, unsigned got, uint8_t subcode,
                          l4_cap_idx_t ds);
/* Echoes bytes 0 and 1 and the payload the length byte announces, never more
 * than came (and at least the two header bytes), so that the reply is a
 * well-formed device message. */
void zq_frame_echo(L4::Ipc::Iostream &ios, const uint8_t *request, unsigned got);
/* Makes pipe id for obj. On failure logs " Create pipe fail = %d " under the
 * caller's file and func, takes down a pipe made without a gate and answers
 * false. */
bool zq_frame_open_pipe(uint32_t id, L4::Server_object *obj, hhcp_pipe &pipe, const char *file, const char *func);
/* The reply to an opened connection: word 0 and the gate, with the rights a
 * client calls it with. */
void zq_frame_reply_gate(L4::Ipc::Iostream &ios, l4_cap_idx_t gate);

#endif
