// The fingerprint application's transport: the three server objects a client
// reaches (administration on "fp_server", commands and the dataspace hand-out
// on pipe slot 0, a capability hand-over on pipe slot 1), the 512 KiB shared
// dataspace, and the server loop that serves them all on one thread.
#pragma once

#include <cstdint>

#include <l4host/l4.h>

namespace fpta {

inline constexpr uint32_t FP_SHARED_DS_SIZE = 0x80000;
inline constexpr uint8_t FP_OP_GET_DS = 1;
inline constexpr uint8_t FP_SUBCODE_DS = 199;
inline constexpr int FP_LABEL_NO_DS = 12;
inline constexpr int FP_LABEL_REFUSED = -38;
// Reply length bytes above this echo only the opcode and length bytes.
inline constexpr uint8_t FP_ECHO_MAX = 200;

enum fp_admin_op : uint32_t { FP_ADMIN_CREATE = 0, FP_ADMIN_CAP_PIPE = 1, FP_ADMIN_DESTROY = 2 };

class fp_server : public L4::Server_object {
public:
    int dispatch(l4_umword_t label, L4::Ipc::Iostream& ios) override;
};

class sent_cap_server : public L4::Server_object {
public:
    int dispatch(l4_umword_t label, L4::Ipc::Iostream& ios) override;
};

class admin_server : public L4::Server_object {
public:
    int dispatch(l4_umword_t label, L4::Ipc::Iostream& ios) override;

private:
    int create(L4::Ipc::Iostream& ios);
    int create_cap_pipe(L4::Ipc::Iostream& ios);
    int destroy(L4::Ipc::Iostream& ios);
};

// The program-wide transport state; only the server thread touches it.
struct fp_transport_state {
    l4_cap_idx_t fp_fb_ds = L4_INVALID_CAP;
    void* addr = nullptr;
    uint8_t cmd_buffer[16] = {};
    uint32_t fp_pipe_flag = 0;
    uintptr_t mem_addr = 0;
    l4_cap_idx_t receive_thread_cap = L4_INVALID_CAP;
    // The receive window the server loop offers for a capability a client
    // sends to pipe slot 1.
    l4_cap_idx_t malloc_gate = L4_INVALID_CAP;
    l4_cap_idx_t irq_gate = L4_INVALID_CAP;
    uint32_t irq_flag = 1;
};
fp_transport_state& fp_transport();

fp_server& fp_object();
admin_server& admin_object();
sent_cap_server& sent_cap_object();

// Frees the dataspace the connections share (zeroed first); the next create
// makes a new one. Call only with no client connected.
void drop_shared_dataspace();

// The server thread's body: the readiness notice {66, 0}, the bind of
// "fp_server" to this thread with the administration object, then the
// requests for ever.
void* server_loop(void*);

}  // namespace fpta
