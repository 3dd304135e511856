// Client listeners for open context (2) and close context (3), and the
// helpers all client listeners share.
#include <cstdlib>
#include <cstring>

#include "gate.h"
#include "listener_client.h"
#include "vesk_pipe.h"

namespace {

constexpr uint32_t kNameMax = 256;
enum : uint8_t { CODE_OPEN_CONTEXT = 4, CODE_CLOSE_CONTEXT = 5 };

// Open contexts, newest first. Each node owns its session list, which is freed when the context
// closes.
context_node *g_contexts = nullptr;

// Carries one request from prepare through handle to finish. There is a single instance, so two
// context requests must not run at the same time.
struct {
  uint32_t context_id;
  char name[kNameMax + 1];
  bool mapped;
  uint32_t status;
  uint32_t result;
} g_ctx;

// A null prev is taken to mean the node is the head, so this may only be called on a node that is
// in the list.
void unlink_context(context_node *c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    g_contexts = c->next;
  if (c->next)
    c->next->prev = c->prev;
}

// Returns 1 even when the name could not be read. A zero would make the dispatcher skip
// finish_context, and the client would get neither result nor status; handle_open reports the
// failure through the mapped flag instead.
int prepare_open(uint32_t request, uint32_t *) {
  g_ctx = {};
  g_ctx.context_id = gate_rd32(request + CREQ_CONTEXT_ID);
  uint32_t length = gate_rd32(request + CREQ_NAME_LENGTH);
  // A length of 300 becomes 256: 256 bytes are mapped and copied, and the terminator goes into
  // name[256], the last byte of the array.
  if (length > kNameMax)
    length = kNameMax; // a host name has at most 256 characters
  uint32_t name = 0;
  if (length != 0 && map_share_memory(gate_rd32(request + CREQ_NAME_OR_SESSION_PHYS), length, &name) == 0) {
    std::memcpy(g_ctx.name, reinterpret_cast<const void *>(uintptr_t(name)), length);
    g_ctx.name[length] = 0;
    g_ctx.mapped = true;
    unmap_share_memory(0, name, name + length);
  }
  return 1;
}

int handle_open(uint32_t, uint32_t *) {
  // Set in advance, so the early returns below report a pipe failure without setting it
  // themselves; only an allocation failure replaces it.
  g_ctx.status = CLIENT_PIPE_FAILED;
  if (!g_ctx.mapped)
    return 0;
  uint32_t host = 0, pipe = 0;
  if (VESK_GetHostID(g_ctx.name, &host) != 0) {
    GATE_LOGE("VESK_GetHostID failed !\n");
    return 0;
  }
  const uint8_t value[16] = {};
  if (VESK_CreatePipe(host, 16, value, 100, &pipe) != 0) {
    GATE_LOGE("VESK_CreatePipe failed !\n");
    return 0;
  }
  // Both allocations come before the exchange, so once the remote side has opened the context
  // nothing local can fail and leave it without a node.
  uint8_t *reply = static_cast<uint8_t *>(std::calloc(1, VESK_PIPE_MESSAGE_SIZE));
  auto *node = static_cast<context_node *>(std::calloc(1, sizeof(context_node)));
  if (reply == nullptr || node == nullptr) {
    GATE_LOGE("Allocate memory failed !\n");
    g_ctx.status = CLIENT_NOT_FOUND;
    std::free(reply);
    std::free(node);
    // From VESK_CreatePipe on, each failing path has to delete the pipe, because no node records
    // it yet.
    VESK_DeletePipe(pipe);
    return 0;
  }
  if (client_exchange(pipe, CODE_OPEN_CONTEXT, 0, false, 0, reply) != 0) {
    GATE_LOGE("VESK_TransceiveData failed !\n");
    std::free(reply);
    std::free(node);
    VESK_DeletePipe(pipe);
    return 0;
  }
  g_ctx.status = CLIENT_OK;
  // CLIENT_OK means the exchange completed. The remote side's own result is kept apart and goes to
  // the client in CREQ_RESULT.
  g_ctx.result = client_reply_word(reply, 0x400);
  node->context_id = g_ctx.context_id;
  node->host_id = host;
  node->pipe_id = pipe;
  node->context_handle = client_reply_word(reply, 0x404);
  // calloc left prev and sessions null, which unlink_context and the session walks rely on.
  node->next = g_contexts;
  if (g_contexts)
    g_contexts->prev = node;
  g_contexts = node;
  std::free(reply);
  return 1;
}

// Serves both open and close. The result is written and flushed before the status word changes.
// After a pipe failure CREQ_RESULT holds 0xFFFF6000 and the status word 0; after success they hold
// the remote result and 1.
int finish_context(uint32_t request, uint32_t *) {
  gate_wr32(request + CREQ_RESULT, g_ctx.status == CLIENT_OK ? g_ctx.result : g_ctx.status);
  client_flush_block(request);
  client_write_status(gate_rd32(request + CREQ_STATUS_PHYS), g_ctx.status == CLIENT_OK ? 1 : 0);
  return 1;
}

int prepare_close(uint32_t request, uint32_t *) {
  // Clearing the state also zeroes result, so a successful close reports 0 in CREQ_RESULT.
  g_ctx = {};
  g_ctx.context_id = gate_rd32(request + CREQ_CONTEXT_ID);
  return 1;
}

int handle_close(uint32_t request, uint32_t *) {
  context_node *c = client_find_context(g_ctx.context_id);
  if (c == nullptr) {
    GATE_LOGE("Find context failed !\n");
    g_ctx.status = CLIENT_NOT_FOUND;
    return 0;
  }
  for (session_node *s = c->sessions; s;) {
    // The link is read before the node that holds it is freed.
    session_node *n = s->next;
    std::free(s);
    s = n;
  }
  // The context stays listed if a step below fails, so it must not keep a pointer to freed
  // sessions.
  c->sessions = nullptr;
  uint8_t reply[VESK_PIPE_MESSAGE_SIZE];
  g_ctx.status = CLIENT_PIPE_FAILED;
  if (client_exchange(c->pipe_id, CODE_CLOSE_CONTEXT, request, true, c->context_handle, reply) != 0) {
    GATE_LOGE("VESK_TransceiveData failed !\n");
    return 0;
  }
  if (VESK_DeletePipe(c->pipe_id) != 0) {
    GATE_LOGE("VESK_DeletePipe failed !\n");
    return 0;
  }
  g_ctx.status = CLIENT_OK;
  // Unlinked only after the remote close and the pipe deletion both succeed; until then a later
  // close with the same id can still find the context.
  unlink_context(c);
  std::free(c);
  return 1;
}

int match_cmd(uint32_t request, uint32_t *size, uint32_t command) { return client_block_ok(request, size, command); }
int match_open(uint32_t r, uint32_t *s) { return match_cmd(r, s, 2); }
int match_close(uint32_t r, uint32_t *s) { return match_cmd(r, s, 3); }

} // namespace

context_node *client_find_context(uint32_t id) {
  for (context_node *c = g_contexts; c; c = c->next)
    if (c->context_id == id)
      return c;
  return nullptr;
}

// Accepts a null context and returns null, so the result of client_find_context can be passed
// straight in.
session_node *client_find_session(context_node *c, uint32_t id) {
  for (session_node *s = c ? c->sessions : nullptr; s; s = s->next)
    if (s->session_id == id)
      return s;
  return nullptr;
}

bool client_block_ok(uint32_t request, uint32_t *size, uint32_t command) {
  // The block must hold all 68 bytes the listeners read and write.
  return size != nullptr && *size >= CREQ_SIZE && gate_rd32(request + CREQ_COMMAND) == command;
}

// The message holds the code in byte 0, the optional 68-byte block in bytes 1 to 68 and the handle
// at 0x400, with zeros elsewhere. The reply buffer must have room for VESK_PIPE_MESSAGE_SIZE
// bytes. Without copy_request the request address is not used, so open context passes 0.
int client_exchange(uint32_t pipe_id, uint8_t code, uint32_t request, bool copy_request, uint32_t handle,
                    uint8_t *reply) {
  uint8_t message[VESK_PIPE_MESSAGE_SIZE] = {};
  message[0] = code;
  if (copy_request)
    std::memcpy(message + 1, reinterpret_cast<const void *>(uintptr_t(request)), CREQ_SIZE);
  gate_wr32(reinterpret_cast<uintptr_t>(message) + 0x400, handle);
  vesk_buffer send{VESK_PIPE_MESSAGE_SIZE, message};
  vesk_buffer receive{VESK_PIPE_MESSAGE_SIZE, reply};
  return VESK_TransceiveData(&pipe_id, 0, &send, &receive);
}

uint32_t client_reply_word(const uint8_t *reply, uint32_t offset) { return gate_rd32(reinterpret_cast<uintptr_t>(reply) + offset); }

void client_write_status(uint32_t phys, uint32_t value) {
  uint32_t status = 0;
  // If the address can't be mapped the status word is left as it was, and the caller is not told.
  if (map_share_memory(phys, 4, &status) != 0)
    return;
  gate_wr32(status, value);
  unmap_share_memory(phys, status, status + 4);
}

void client_flush_block(uint32_t request) { l4_cache_flush_data(request, request + CREQ_SIZE); }

// Initialisers follow the field order match, handle, prepare, finish, although the dispatcher runs
// prepare before handle.
listener g_listener_open_context{nullptr, nullptr, nullptr, match_open, handle_open, prepare_open, finish_context,
                                 nullptr};
listener g_listener_close_context{nullptr, nullptr, nullptr, match_close, handle_close, prepare_close,
                                  finish_context, nullptr};
