/* Server pipes (one IPC gate per client connection), gate and dataspace
 * routines beneath them. */
#ifndef ZQCOMMON_SERVER_PIPE_H
#define ZQCOMMON_SERVER_PIPE_H

#include <stdint.h>

#include <l4host/l4.h>

enum {
  HHCP_PIPE_COUNT = 50,
  HHCP_PACKET_HEADER = 8,
  ZQ_GATE_DEFAULT_LABEL = 0x1234,
  ZQ_DATASPACE_SIZE = 16384
};

/* One pipe record, in word order. The packet-buffer address is a native
 * word here; no operation of this library sets it. */
typedef struct hhcp_pipe {
  uint32_t w0;
  uint32_t w1;
  uintptr_t buf_addr;
  uint32_t cap;  /* invalid until someone sets it */
  uint32_t gate; /* the pipe's IPC gate; invalid while none exists */
} hhcp_pipe;

/* One packet: length (header included), a second header word, the data. */
typedef struct hhcp_packet {
  uint32_t w0;
  uint32_t length;
  uint32_t word2;
  uint8_t *data;
} hhcp_packet;

/* 1; out.gate is the new gate, or the invalid capability when none could be
 * made and bound (also for an id of 50 or more, which is then refused). */
int VESK_server_create_pipe(uint32_t id, L4::Server_object *obj, hhcp_pipe &out);
/* 1 (0 for an id of 50 or more). */
int VESK_server_delete_pipe(uint32_t id);
/* 1 and the five words (0 and an empty record for an id of 50 or more). */
int VESK_server_get_pipe(uint32_t id, hhcp_pipe &out);
/* Points the packet at the pipe's buffer (no copy); an empty packet when the
 * id is out of range or the pipe has no buffer. */
void VESK_server_recevie_data(uint32_t id, hhcp_packet &out);
/* 0; -1 when the id is out of range, the pipe has no buffer or the length is
 * below the 8-byte header. */
int VESK_server_send_data(uint32_t id, hhcp_packet &pkt);

int create_ipc_gate(L4::Cap<L4::Ipc_gate> *out);
L4::Cap<L4::Ipc_gate> bind_gate(L4::Server_object *obj, L4::Cap<L4::Ipc_gate> gate);
int destroy_ipc_gate(L4::Cap<L4::Ipc_gate> *gate);

int create_dataspace(L4::Cap<L4Re::Dataspace> *out, l4_addr_t *addr);
int alloc_dataspace(L4::Cap<L4Re::Dataspace> *ds, unsigned long size);
int get_dataspace_addr(L4::Cap<L4Re::Dataspace> *ds, l4_addr_t *addr);
int client_destroy_dataspace(L4::Cap<L4Re::Dataspace> *ds, l4_addr_t addr);
int destroy_dataspace(L4::Cap<L4Re::Dataspace> *ds, l4_addr_t addr);

#endif
