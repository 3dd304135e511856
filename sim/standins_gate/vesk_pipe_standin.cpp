// Stand-in for the normal-world pipe library: an in-process remote end
// that answers every message with fresh handles and result 0, and prints
// each message code on the console so that tests can follow the traffic.
// A host name of "refuse" makes every pipe call on it fail.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "vesk_pipe.h"

namespace {

constexpr uint32_t kRefusedHost = 0xDEAD;
constexpr size_t kHandleWord = 0x400, kSecondWord = 0x404, kThirdWord = 0x408;

std::mutex g_m;
uint32_t g_next_pipe = 1;
uint32_t g_next_handle = 0x100;
std::set<uint32_t> g_pipes;

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

} // namespace

extern "C" int VESK_GetHostID(const char *name, uint32_t *host_id) {
  if (name == nullptr || host_id == nullptr || name[0] == 0)
    return -1;
  *host_id = std::strcmp(name, "refuse") == 0 ? kRefusedHost : 1;
  return 0;
}

extern "C" int VESK_CreatePipe(uint32_t host_id, uint32_t, const uint8_t *, uint32_t, uint32_t *pipe_id) {
  if (pipe_id == nullptr || host_id == kRefusedHost)
    return -1;
  std::lock_guard g(g_m);
  *pipe_id = g_next_pipe++;
  g_pipes.insert(*pipe_id);
  return 0;
}

extern "C" int VESK_TransceiveData(uint32_t *pipe_id, uint32_t, vesk_buffer *send, vesk_buffer *receive) {
  if (pipe_id == nullptr || send == nullptr || receive == nullptr || send->size < VESK_PIPE_MESSAGE_SIZE ||
      receive->size < VESK_PIPE_MESSAGE_SIZE || send->data == nullptr || receive->data == nullptr)
    return -1;
  std::lock_guard g(g_m);
  if (!g_pipes.count(*pipe_id))
    return -1;
  const auto *in = static_cast<const uint8_t *>(send->data);
  auto *out = static_cast<uint8_t *>(receive->data);
  const uint8_t code = in[0];
  const uint32_t handle = get32(in + kHandleWord);
  std::printf("vesk pipe %u: code %u handle 0x%x\n", *pipe_id, code, handle);
  std::fflush(stdout);
  std::memset(out, 0, VESK_PIPE_MESSAGE_SIZE);
  out[0] = code;
  put32(out + kHandleWord, 0);
  put32(out + kSecondWord, code == 4 || code == 1 ? g_next_handle++ : 0);
  put32(out + kThirdWord, 0);
  return 0;
}

extern "C" int VESK_DeletePipe(uint32_t pipe_id) {
  std::lock_guard g(g_m);
  return g_pipes.erase(pipe_id) ? 0 : -1;
}
