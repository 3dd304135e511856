// The fingerprint application's server objects and server loop.
#include "pv_platform/fp_server.h"

#include <cstring>

#include "pv_command/pv_command.h"
#include "pv_entry/pv_ta_entry.h"
#include "zqcommon/frame_reply.h"
#include "zqcommon/log.h"
#include "zqcommon/server_pipe.h"
#include "zqcommon/shared_buffer.h"
#include "zqmsg/agent_msg.h"

#define FP_LOG_INFO(fmt, ...) log_info("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define FP_LOG_ERROR(fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace fpta {

namespace {

fp_transport_state g_transport;
fp_server g_fp;
admin_server g_admin;
sent_cap_server g_sent_cap;

constexpr uint32_t kCommandPipe = 0;
constexpr uint32_t kCapPipe = 1;
constexpr int kNoReply = -1000;
constexpr int kNoSuchObject = -2;

}  // namespace

fp_transport_state& fp_transport() { return g_transport; }
fp_server& fp_object() { return g_fp; }
admin_server& admin_object() { return g_admin; }
sent_cap_server& sent_cap_object() { return g_sent_cap; }

int fp_server::dispatch(l4_umword_t, L4::Ipc::Iostream& ios) {
    fp_transport_state& st = g_transport;
    uint8_t head[2] = {};
    ios.get_bytes(head, 1);
    ios.get_bytes(head + 1, 1);
    const uint8_t opcode = head[0], length = head[1];
    if (opcode == FP_OP_GET_DS) {
        uint8_t subcode = 0;
        // The dataspace outlives its connections, but only a connected
        // client is handed it.
        if (!ios.get_bytes(&subcode, 1) || subcode != FP_SUBCODE_DS || st.fp_pipe_flag != 1 ||
            l4_is_invalid_cap(st.fp_fb_ds)) {
            FP_LOG_INFO("fp received wrong opcode or dataspace is null!\n");
            return FP_LABEL_NO_DS;
        }
        const uint8_t reply[3] = {FP_OP_GET_DS, length, FP_SUBCODE_DS};
        zq_frame_reply_ds(ios, reply, st.fp_fb_ds);
        return 0;
    }
    // The header: bytes past the received message read as 0.
    std::memset(st.cmd_buffer, 0, sizeof st.cmd_buffer);
    const unsigned left = ios.received_bytes() > ios.read_pos() ? ios.received_bytes() - ios.read_pos() : 0;
    ios.get_bytes(st.cmd_buffer, left < sizeof st.cmd_buffer ? left : sizeof st.cmd_buffer);
    pv_ta_command_header header{};
    pv_ta_header_decode(st.cmd_buffer, &header);
    // Without a dataspace the entry gets no buffer and refuses the command.
    zq_fp_invokeCommand(&header, static_cast<uint8_t*>(st.addr), header.length);
    pv_ta_header_encode(&header, st.cmd_buffer);
    ios.put_bytes(head, sizeof head);
    // A length byte of 17-200 (no client sends one) echoes the whole header:
    // nothing beyond it is ever read.
    if (length != 0 && length <= FP_ECHO_MAX)
        ios.put_bytes(st.cmd_buffer, length < sizeof st.cmd_buffer ? length : sizeof st.cmd_buffer);
    return 0;
}

int sent_cap_server::dispatch(l4_umword_t, L4::Ipc::Iostream& ios) {
    fp_transport_state& st = g_transport;
    if (l4_is_invalid_cap(st.malloc_gate)) {
        FP_LOG_ERROR(" the capability is valid! \n");
        return FP_LABEL_REFUSED;
    }
    const l4_msgtag_t t = l4_task_cap_valid(L4_BASE_TASK_CAP, st.malloc_gate);
    if (l4_msgtag_label(t) == 0) {
        FP_LOG_ERROR(" the capability is validate! label = %d \n", static_cast<int>(l4_msgtag_label(t)));
        return FP_LABEL_REFUSED;
    }
    st.irq_flag = 0;
    st.irq_gate = st.malloc_gate;
    // The accepted capability keeps its slot; the next window is a new one.
    st.malloc_gate = l4re_util_cap_alloc();
    ios << static_cast<l4_uint32_t>(0);
    return 0;
}

int admin_server::dispatch(l4_umword_t, L4::Ipc::Iostream& ios) {
    l4_uint32_t op = 0;
    ios >> op;  // no word reads as 0 (create)
    switch (op) {
    case FP_ADMIN_CREATE: return create(ios);
    case FP_ADMIN_CAP_PIPE: return create_cap_pipe(ios);
    case FP_ADMIN_DESTROY: return destroy(ios);
    default: return FP_LABEL_REFUSED;
    }
}

int admin_server::create(L4::Ipc::Iostream& ios) {
    fp_transport_state& st = g_transport;
    if (st.fp_pipe_flag == 1)
        return FP_LABEL_REFUSED;
    hhcp_pipe pipe{};
    if (!zq_frame_open_pipe(kCommandPipe, &g_fp, pipe, __FILE_NAME__, __func__))
        return FP_LABEL_REFUSED;
    // One dataspace serves every connection: made at the first create and
    // kept, zeroed at every create and destroy (where a fresh one was made
    // and freed), so nothing of one client reaches the next.
    if (st.addr != nullptr)
        std::memset(st.addr, 0, FP_SHARED_DS_SIZE);
    else
        zq_shared_buffer_create(st.fp_fb_ds, st.addr, FP_SHARED_DS_SIZE, __func__);
    if (st.addr == nullptr || l4_is_invalid_cap(st.fp_fb_ds)) {
        // A pipe without a dataspace would answer every command with a
        // refusal while the client thinks it is connected: give it back.
        VESK_server_delete_pipe(kCommandPipe);
        return FP_LABEL_REFUSED;
    }
    st.fp_pipe_flag = 1;
    st.mem_addr = pipe.buf_addr;
    zq_frame_reply_gate(ios, pipe.gate);
    return 0;
}

int admin_server::create_cap_pipe(L4::Ipc::Iostream& ios) {
    fp_transport_state& st = g_transport;
    hhcp_pipe pipe{};
    const int made = VESK_server_create_pipe(kCapPipe, &g_fp, pipe);
    if (made == 0) {
        FP_LOG_ERROR(" Create pipe fail = %d \n", made);
        return FP_LABEL_REFUSED;
    }
    if (l4_is_invalid_cap(pipe.gate)) {
        FP_LOG_ERROR("<!ERROR!> INVALID CAP, CAN NOT BE BIND !\n");
        return FP_LABEL_REFUSED;
    }
    const l4_msgtag_t t = l4_ipc_gate_bind_thread(pipe.gate, st.receive_thread_cap, reinterpret_cast<l4_umword_t>(&g_sent_cap));
    if (l4_ipc_error(t, l4_utcb()) != 0 || l4_msgtag_label(t) < 0) {
        FP_LOG_ERROR("ipc bind is error \n");
        // Still bound to the command object, the gate would be a second way
        // into the connection: take it down.
        VESK_server_delete_pipe(kCapPipe);
        return FP_LABEL_REFUSED;
    }
    g_sent_cap.set_obj_cap(pipe.gate);
    zq_frame_reply_gate(ios, pipe.gate);
    return 0;
}

int admin_server::destroy(L4::Ipc::Iostream& ios) {
    fp_transport_state& st = g_transport;
    if (st.fp_pipe_flag == 1 && st.addr != nullptr)
        std::memset(st.addr, 0, FP_SHARED_DS_SIZE);  // kept for the next connection
    VESK_server_delete_pipe(kCommandPipe);
    st.fp_pipe_flag = 0;
    ios << static_cast<l4_uint32_t>(0);
    return 0;
}

void drop_shared_dataspace() {
    fp_transport_state& st = g_transport;
    if (st.addr != nullptr)
        zq_shared_buffer_release(st.fp_fb_ds, st.addr, FP_SHARED_DS_SIZE, __func__);
}

void* server_loop(void*) {
    fp_transport_state& st = g_transport;
    const uint32_t value = 0;
    send_msg_2_reeagent(ZQ_MSG_TYPE_LOADED, &value);
    st.receive_thread_cap = pthread_l4_cap(pthread_self());
    st.malloc_gate = l4re_util_cap_alloc();
    static L4Re::Util::Object_registry registry;
    if (!registry.register_obj(&g_admin, "fp_server").is_valid())
        FP_LOG_ERROR("Couldn't registet the service! Is there a 'fp_server' in caps table?\n");
    FP_LOG_INFO("[VESK][FP]VESK fp server start success.\n\n");
    L4::Ipc::Iostream ios(l4_utcb());
    for (;;) {
        l4_umword_t label = 0;
        ios >> L4::Ipc::Small_buf(st.malloc_gate);
        l4_msgtag_t tag = ios.wait(&label);
        while (!l4_msgtag_has_error(tag)) {
            const l4_umword_t obj = label & ~static_cast<l4_umword_t>(3);
            const int r = obj == 0 ? kNoSuchObject : reinterpret_cast<L4::Server_object*>(obj)->dispatch(label, ios);
            if (r == kNoReply)
                break;
            ios >> L4::Ipc::Small_buf(st.malloc_gate);
            tag = ios.reply_and_wait(&label, r);
        }
    }
}

}  // namespace fpta
