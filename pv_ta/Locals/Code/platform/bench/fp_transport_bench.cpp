// The fingerprint application's transport measured in one process, each
// path beside a floor from the same run:
//   query (1, 133) round trip     vs a bare call to an echo server object
//   a 179,020-byte command (the   vs memcpy of its two copies
//   interrupt command's size)
// Run: fp_transport_bench [--brief]
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <l4host/testing.h>

#include "bench_timing.h"
#include "fp_ta_standins.h"
#include "pv_algo_fake.h"
#include "pv_platform/fp_server.h"

namespace {

using l4h::testing::TestTask;

// Runs the real server loop and a plain echo object in one service task and times calls from a
// client task in the same process. The client waits until the server answers, obtains a connection
// gate and through it the shared dataspace, and attaches that before anything is timed. Small
// queries travel in the message itself, while the large command goes through the shared memory and
// only its header is sent. The service threads never finish, so the process ends without joining
// them.
constexpr uint32_t kIrqCommandLength = 179020;

// The floor for a round trip: it moves the same 18 bytes in and out as a query, but does no work
// on them.
class echo_server : public L4::Server_object {
public:
    int dispatch(l4_umword_t, L4::Ipc::Iostream& ios) override {
        uint8_t m[18] = {};
        ios.get_bytes(m, sizeof m);
        ios.put_bytes(m, sizeof m);
        return 0;
    }
};

// If want is valid, it is offered as the slot for a capability in the reply, which has to be set
// up before the call. The result is the label of the reply.
long call(l4_cap_idx_t gate, const uint8_t* request, unsigned n, l4_cap_idx_t want = L4_INVALID_CAP) {
    L4::Ipc::Iostream ios(l4_utcb());
    ios.put_bytes(request, n);
    if (l4_is_valid_cap(want)) ios >> L4::Ipc::Small_buf(want);
    return l4_msgtag_label(ios.call(gate));
}

void header(uint8_t* m, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    m[0] = 0;
    m[1] = 16;
    // The four words follow the two leading bytes in little-endian order, at offsets 2, 6, 10 and
    // 14, which makes the 16 bytes announced in m[1]. 133 as the second word puts 0x85 at offset
    // 6.
    const uint32_t w[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) m[2 + 4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
}

}  // namespace

int main(int argc, char** argv) {
    const int brief = parse_brief(argc, argv, "fp_transport_bench",
                                  "  Round trips of the fingerprint transport against floors of the same run.\n");
    // -1 ends the program with success; other negative results exit with 2.
    if (brief < 0) return brief == -1 ? 0 : 2;
    fp_ta_standin::resetAll();
    pv_algo_fake::reset();
    const int reps = brief ? 200 : 20000;
    const int big_reps = brief ? 20 : 2000;

    auto fp_gate = l4h::testing::make_gate("fp");
    auto echo_gate = l4h::testing::make_gate("echo");
    TestTask service("fp_ta"), client("zqgate");
    service.add_cap("fp_server", fp_gate, L4_CAP_FPAGE_RWSD);
    service.add_cap("echo", echo_gate, L4_CAP_FPAGE_RWSD);
    const l4_cap_idx_t admin = client.add_cap("fp_client", fp_gate);
    const l4_cap_idx_t echo = client.add_cap("echo", echo_gate);
    service.spawn([] { fpta::server_loop(nullptr); }).detach();
    std::atomic<bool> echo_up{false};
    // The thread uses echo_up by reference after being detached. This works because main leaves
    // through _Exit and its frame is never unwound.
    service.spawn([&] {
        static L4Re::Util::Registry_server<> srv;
        static echo_server obj;
        srv.registry()->register_obj(&obj, "echo");
        echo_up = true;
        srv.loop();
    }).detach();
    while (!echo_up) std::this_thread::yield();

    int status = 0;
    client.run([&] {
        const uint8_t create[4] = {0, 0, 0, 0};
        // Operation 7 is none of the administration operations, so a refusal shows that the server
        // is bound and answering, without creating anything. After about a second the loop gives
        // up, and the create call below reports the failure.
        for (int i = 0; i < 1000; ++i) {
            const uint8_t probe[4] = {7, 0, 0, 0};
            if (call(admin, probe, 4) == fpta::FP_LABEL_REFUSED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const l4_cap_idx_t gate = l4re_util_cap_alloc();
        const l4_cap_idx_t ds = l4re_util_cap_alloc();
        const uint8_t hand_out[3] = {1, 1, 199};
        // The order matters: the create call fills gate, and only through that gate can the
        // dataspace be requested. The request bytes are FP_OP_GET_DS, a length of 1 and
        // FP_SUBCODE_DS.
        if (call(admin, create, 4, gate) != 0 || call(gate, hand_out, 3, ds) != 0) {
            std::fprintf(stderr, "fp_transport_bench: no connection\n");
            status = 1;
            return;
        }
        l4_addr_t at = 0;
        L4::Cap<L4Re::Dataspace> cap(ds);
        // Search_addr lets the region manager choose the address, aligned to 2^12 = 4096 bytes.
        if (L4Re::Env::env()->rm()->attach(&at, fpta::FP_SHARED_DS_SIZE, L4Re::Rm::Search_addr, cap, 0, 12) < 0) {
            std::fprintf(stderr, "fp_transport_bench: dataspace not attached\n");
            status = 1;
            return;
        }
        uint8_t* shared = reinterpret_cast<uint8_t*>(at);

        uint8_t query[18];
        header(query, 1, 133, 0, 16);
        // Warm both paths first: the first calls set up the channels.
        seconds_per_op(reps, [&] { call(echo, query, sizeof query); call(gate, query, sizeof query); });
        const double floor_call = seconds_per_op(reps, [&] { call(echo, query, sizeof query); });
        const double query_rt = seconds_per_op(reps, [&] { call(gate, query, sizeof query); });
        std::printf("query (1,133) round trip: %.2f us, bare call %.2f us, ratio %.2f\n", query_rt * 1e6,
                    floor_call * 1e6, query_rt / floor_call);

        // The interrupt command: its bytes in, the command, its bytes out.
        std::vector<uint8_t> request(kIrqCommandLength, 0x11), reply(kIrqCommandLength);
        request[0] = 0xF8;  // command 1016 (0x3F8)
        request[1] = 0x03;
        request[2] = request[3] = 0;
        uint8_t irq[18];
        header(irq, 0, 0, 1, kIrqCommandLength);
        // The floor makes the same two copies as the command below but no call, so the difference
        // is the cost of the call and its handling.
        const double floor_copy = seconds_per_op(big_reps, [&] {
            std::memcpy(shared, request.data(), kIrqCommandLength);
            std::memcpy(reply.data(), shared, kIrqCommandLength);
        });
        const double big_rt = seconds_per_op(big_reps, [&] {
            // Request and reply share the same memory, so the request is written anew in every
            // round.
            std::memcpy(shared, request.data(), kIrqCommandLength);
            call(gate, irq, sizeof irq);
            std::memcpy(reply.data(), shared, kIrqCommandLength);
        });
        std::printf("179020-byte command round trip: %.2f us, two copies %.2f us, ratio %.2f\n", big_rt * 1e6,
                    floor_copy * 1e6, big_rt / floor_copy);
    });
    // _Exit does not run the usual cleanup at exit, so buffered output has to be flushed first.
    std::fflush(stdout);
    std::_Exit(status);
}
