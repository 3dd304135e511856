// Client listeners for open session (4), close session (5) and invoke
// command (6).
#include <cstdlib>
#include <cstring>

#include "gate.h"
#include "listener_client.h"
#include "vesk_pipe.h"

namespace {

// Serves session requests from the normal world through three listeners, each built from a match,
// prepare, handle and finish function. Prepare copies the request's fields into g_s, handle finds
// the context or session and exchanges a message over its pipe, and finish writes the outcome from
// g_s back to the request block. Because g_s carries everything between those steps, one request
// must be finished before the next is prepared. Opening adds a session_node to its context's list,
// invoking looks it up, and closing unlinks and frees it.
enum : uint8_t { CODE_OPEN_SESSION = 1, CODE_CLOSE_SESSION = 2, CODE_INVOKE = 3 };
enum : uint32_t { SB_SESSION_ID = 0x00, SB_RETURN_1 = 0x14, SB_RETURN_2 = 0x18 };

// Session ids are the gate's own 32-bit numbers (node addresses do not fit
// the normal world's 32-bit field on every platform).
uint32_t g_next_session_id = 1;

struct {
  uint32_t context_id;
  uint32_t session_id;
  uint32_t word04, word0c;
  uint8_t block[SESSION_BLOCK_SIZE];
  bool have_block;
  uint32_t status;
  uint32_t result1, result2;
} g_s;

// Maps the block just long enough to copy it, so handling works on a private copy that the normal
// world cannot change midway.
bool copy_block_in(uint32_t phys) {
  uint32_t v = 0;
  if (map_share_memory(phys, SESSION_BLOCK_SIZE, &v) != 0)
    return false;
  std::memcpy(g_s.block, reinterpret_cast<const void *>(uintptr_t(v)), SESSION_BLOCK_SIZE);
  unmap_share_memory(phys, v, v + SESSION_BLOCK_SIZE);
  return true;
}

// A failed mapping is dropped silently; the caller still learns the status, which finish_open puts
// in the request block itself.
void copy_block_out(uint32_t phys) {
  uint32_t v = 0;
  if (map_share_memory(phys, SESSION_BLOCK_SIZE, &v) != 0)
    return;
  std::memcpy(reinterpret_cast<void *>(uintptr_t(v)), g_s.block, SESSION_BLOCK_SIZE);
  unmap_share_memory(phys, v, v + SESSION_BLOCK_SIZE);
}

void block_word(uint32_t offset, uint32_t v) { gate_wr32(reinterpret_cast<uintptr_t>(g_s.block) + offset, v); }

// ---- open session
int prepare_open(uint32_t request, uint32_t *) {
  // Clearing first keeps the block, status and results of an earlier request from leaking into
  // this one.
  g_s = {};
  g_s.context_id = gate_rd32(request + CREQ_CONTEXT_ID);
  g_s.have_block = copy_block_in(gate_rd32(request + CREQ_OPEN_SESSION_PHYS));
  return 1;
}

int handle_open(uint32_t request, uint32_t *) {
  // Failure values go in first, so each early return below leaves a complete answer in the block;
  // only a successful exchange overwrites them.
  block_word(SB_RETURN_1, 9);
  block_word(SB_RETURN_2, 5);
  block_word(SB_SESSION_ID, 0xFFFFFFFFu);
  context_node *c = client_find_context(g_s.context_id);
  if (c == nullptr) {
    GATE_LOGE("Find context failed !\n");
    g_s.status = CLIENT_NOT_FOUND;
    return 0;
  }
  // The node is allocated before the service is contacted, so running out of memory cannot leave a
  // session open there with no record of it here.
  auto *node = static_cast<session_node *>(std::calloc(1, sizeof(session_node)));
  if (node == nullptr) {
    GATE_LOGE("Allocate memory failed !\n");
    g_s.status = CLIENT_NOT_FOUND;
    return 0;
  }
  uint8_t reply[VESK_PIPE_MESSAGE_SIZE];
  if (client_exchange(c->pipe_id, CODE_OPEN_SESSION, request, true, c->context_handle, reply) != 0) {
    GATE_LOGE("VESK_TransceiveData failed !\n");
    g_s.status = CLIENT_PIPE_FAILED;
    std::free(node);
    return 0;
  }
  block_word(SB_RETURN_1, client_reply_word(reply, 0x400));
  block_word(SB_RETURN_2, client_reply_word(reply, 0x408));
  // The number is taken only after the exchange succeeded, so failed opens use up no ids.
  node->session_id = g_next_session_id++;
  node->pipe_id = c->pipe_id;
  // The service's own handle stays in the node; the client sees only session_id, and later calls
  // translate one into the other.
  node->session_handle = client_reply_word(reply, 0x404);
  // The node goes in at the head of the list; calloc already left its prev null, which
  // handle_close relies on to recognise the head.
  node->next = c->sessions;
  if (c->sessions)
    c->sessions->prev = node;
  c->sessions = node;
  block_word(SB_SESSION_ID, node->session_id);
  g_s.status = CLIENT_OK;
  return 1;
}

int finish_open(uint32_t request, uint32_t *) {
  gate_wr32(request + CREQ_RESULT, g_s.status);
  client_flush_block(request);
  // Without a block copied in, g_s.block holds zeros outside the result words, and writing it back
  // would wipe the client's data.
  if (g_s.have_block)
    copy_block_out(gate_rd32(request + CREQ_OPEN_SESSION_PHYS));
  return 1;
}

// ---- close session
int prepare_close(uint32_t request, uint32_t *) {
  g_s = {};
  g_s.context_id = gate_rd32(request + CREQ_CONTEXT_ID);
  g_s.session_id = gate_rd32(request + CREQ_SESSION_ID);
  g_s.have_block = copy_block_in(gate_rd32(request + CREQ_NAME_OR_SESSION_PHYS));
  return 1;
}

int handle_close(uint32_t request, uint32_t *) {
  context_node *c = client_find_context(g_s.context_id);
  session_node *s = client_find_session(c, g_s.session_id);
  if (c == nullptr || s == nullptr) {
    GATE_LOGE("Find session failed !\n");
    g_s.status = CLIENT_NOT_FOUND;
    return 0;
  }
  uint8_t reply[VESK_PIPE_MESSAGE_SIZE];
  // On a pipe failure the node stays listed, so the id remains known and the close can be tried
  // again.
  if (client_exchange(s->pipe_id, CODE_CLOSE_SESSION, request, true, s->session_handle, reply) != 0) {
    GATE_LOGE("VESK_TransceiveData failed !\n");
    g_s.status = CLIENT_PIPE_FAILED;
    return 0;
  }
  // A null prev marks the head: closing B in A, B, C links A to C, while closing A moves
  // c->sessions to B.
  if (s->prev)
    s->prev->next = s->next;
  else
    c->sessions = s->next;
  if (s->next)
    s->next->prev = s->prev;
  std::free(s);
  g_s.status = CLIENT_OK;
  return 1;
}

int finish_close(uint32_t request, uint32_t *) {
  gate_wr32(request + CREQ_RESULT, g_s.status);
  client_flush_block(request);
  // The status word is a flag, 1 for a completed close and 0 for any failure, unlike the CLIENT_
  // code in CREQ_RESULT.
  client_write_status(gate_rd32(request + CREQ_STATUS_PHYS), g_s.status == CLIENT_OK ? 1 : 0);
  return 1;
}

// ---- invoke command
int prepare_invoke(uint32_t request, uint32_t *) {
  g_s = {};
  g_s.context_id = gate_rd32(request + CREQ_CONTEXT_ID);
  g_s.session_id = gate_rd32(request + CREQ_SESSION_ID);
  g_s.word04 = gate_rd32(request + CREQ_WORD_04);
  g_s.word0c = gate_rd32(request + CREQ_WORD_0C);
  return 1;
}

int handle_invoke(uint32_t request, uint32_t *) {
  // Invoke reports through these two words rather than g_s.status, so they hold the failure pair
  // until a reply arrives.
  g_s.result1 = CLIENT_INVOKE_FAIL_RESULT;
  g_s.result2 = CLIENT_INVOKE_FAIL_RESULT2;
  context_node *c = client_find_context(g_s.context_id);
  session_node *s = client_find_session(c, g_s.session_id);
  if (c == nullptr || s == nullptr) {
    GATE_LOGE("Find session failed !\n");
    return 0;
  }
  uint8_t reply[VESK_PIPE_MESSAGE_SIZE];
  if (client_exchange(s->pipe_id, CODE_INVOKE, request, true, s->session_handle, reply) != 0) {
    GATE_LOGE("VESK_TransceiveData failed !\n");
    return 0;
  }
  // The two words cross over: offset 0x404 feeds the first result and 0x400 the second.
  g_s.result1 = client_reply_word(reply, 0x404);
  g_s.result2 = client_reply_word(reply, 0x400);
  return 1;
}

int finish_invoke(uint32_t request, uint32_t *) {
  gate_wr32(request + CREQ_RESULT, g_s.result1);
  gate_wr32(request + CREQ_RESULT2, g_s.result2);
  client_flush_block(request);
  return 1;
}

// These are the request's command numbers, not the CODE_ values sent over the pipe: command 6, for
// example, goes out as CODE_INVOKE, 3.
int match_open(uint32_t r, uint32_t *s) { return client_block_ok(r, s, 4); }
int match_close(uint32_t r, uint32_t *s) { return client_block_ok(r, s, 5); }
int match_invoke(uint32_t r, uint32_t *s) { return client_block_ok(r, s, 6); }

} // namespace

// The initialisers are positional, with handle standing before prepare; swapping the two would
// still compile, as their signatures are the same.
listener g_listener_open_session{nullptr, nullptr, nullptr, match_open, handle_open, prepare_open, finish_open,
                                 nullptr};
listener g_listener_close_session{nullptr, nullptr, nullptr, match_close, handle_close, prepare_close,
                                  finish_close, nullptr};
listener g_listener_invoke_command{nullptr, nullptr, nullptr, match_invoke, handle_invoke, prepare_invoke,
                                   finish_invoke, nullptr};
