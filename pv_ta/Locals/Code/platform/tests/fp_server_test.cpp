// The fingerprint application's transport in tasks of one process: a harness
// task is the client on the "fp_server" gate (administration), then on the
// command gate it is handed, with the real command entry behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "fp_ta_standins.h"
#include "pv_algo_fake.h"
#include "pv_platform/fp_server.h"

namespace {

using l4h::testing::TestTask;

using reply = l4h::testing::Reply;
reply call(l4_cap_idx_t gate, const std::vector<uint8_t>& request, bool want_cap = false) {
    return l4h::testing::raw_call(gate, request, want_cap);
}

std::vector<uint8_t> word(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A command request: opcode 0, the length byte, then the header words.
std::vector<uint8_t> command(uint8_t length_byte, uint32_t query_class, uint32_t query_id, uint32_t category,
                             uint32_t length) {
    std::vector<uint8_t> m = {0, length_byte};
    for (uint32_t w : {query_class, query_id, category, length})
        for (uint8_t b : word(w)) m.push_back(b);
    return m;
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

class FpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        auto gate = l4h::testing::make_gate("fp");
        service_ = new TestTask("fp_ta");
        client_ = new TestTask("zqgate");
        service_->add_cap("fp_server", gate, L4_CAP_FPAGE_RWSD);
        admin_ = client_->add_cap("fp_client", gate);
        std::atomic<bool> started{false};
        service_->spawn([&] {
            started = true;
            fpta::server_loop(nullptr);
        }).detach();
        while (!started) std::this_thread::yield();
        // The loop binds the gate; until then a call fails at once.
        client_->run([] {
            for (int i = 0; i < 1000 && call(admin_, word(7)).label != fpta::FP_LABEL_REFUSED; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    // Opens a connection: the command gate, and the dataspace mapped here.
    static l4_cap_idx_t open() {
        reply r = call(admin_, word(fpta::FP_ADMIN_CREATE), true);
        EXPECT_EQ(r.label, 0);
        EXPECT_EQ(r.bytes, word(0));
        return r.cap;
    }
    static void close() { EXPECT_EQ(call(admin_, word(fpta::FP_ADMIN_DESTROY)).label, 0); }
    static TestTask* service_;
    static TestTask* client_;
    static l4_cap_idx_t admin_;
};
TestTask* FpServer::service_ = nullptr;
TestTask* FpServer::client_ = nullptr;
l4_cap_idx_t FpServer::admin_ = L4_INVALID_CAP;

TEST_F(FpServer, AdminRequests) {
    client_->run([] {
        EXPECT_EQ(call(admin_, word(7)).label, fpta::FP_LABEL_REFUSED);
        const l4_cap_idx_t gate = open();
        ASSERT_TRUE(l4_is_valid_cap(gate));
        // One client at a time: a second create is refused until a destroy.
        EXPECT_EQ(call(admin_, word(fpta::FP_ADMIN_CREATE), true).label, fpta::FP_LABEL_REFUSED);
        close();
        const l4_cap_idx_t again = open();
        EXPECT_TRUE(l4_is_valid_cap(again));
        close();
    });
}

TEST_F(FpServer, DataspaceHandOut) {
    client_->run([] {
        const l4_cap_idx_t gate = open();
        reply wrong = call(gate, {1, 1, 198}, true);
        EXPECT_EQ(wrong.label, fpta::FP_LABEL_NO_DS);
        EXPECT_TRUE(wrong.bytes.empty());
        EXPECT_FALSE(l4_is_valid_cap(wrong.cap));
        reply none = call(gate, {1, 0}, true);
        EXPECT_EQ(none.label, fpta::FP_LABEL_NO_DS);
        reply ds = call(gate, {1, 1, 199}, true);
        EXPECT_EQ(ds.label, 0);
        ASSERT_GE(ds.bytes.size(), 3u);
        EXPECT_EQ(std::vector<uint8_t>(ds.bytes.begin(), ds.bytes.begin() + 3), (std::vector<uint8_t>{1, 1, 199}));
        EXPECT_TRUE(l4_is_valid_cap(ds.cap));
        close();
    });
}

TEST_F(FpServer, CommandReplyEchoesTheHeaderAfterTheCommand) {
    struct Case {
        uint8_t length_byte;
        size_t reply_bytes;
    };
    const Case cases[] = {{16, 18}, {0, 2}, {8, 10}, {17, 18}, {100, 18}, {200, 18}, {201, 2}, {255, 2}};
    client_->run([&] {
        const l4_cap_idx_t gate = open();
        for (const Case& c : cases) {
            // Query (1, 133): the authenticator version comes back in word 2.
            reply r = call(gate, command(c.length_byte, 1, 133, 0, 16));
            EXPECT_EQ(r.label, 0);
            // The message carries whole words: the reply's bytes rounded up.
            EXPECT_EQ(r.bytes.size(), (c.reply_bytes + 3) / 4 * 4) << int(c.length_byte);
            if (r.bytes.size() < c.reply_bytes) continue;
            EXPECT_EQ(r.bytes[0], 0);
            EXPECT_EQ(r.bytes[1], c.length_byte);
            if (c.reply_bytes == 18) {
                EXPECT_EQ(u32(r.bytes, 2), 1u);
                EXPECT_EQ(u32(r.bytes, 10), 2017052212u);
                EXPECT_EQ(u32(r.bytes, 14), 16u);
            }
        }
        close();
    });
}

// Commands through the shared dataspace as the gate's listener sends them:
// data at dataspace byte 0, the header in the message.
TEST_F(FpServer, CommandsThroughTheSharedDataspace) {
    client_->run([] {
        const l4_cap_idx_t gate = open();
        reply ds = call(gate, {1, 1, 199}, true);
        ASSERT_TRUE(l4_is_valid_cap(ds.cap));
        l4_addr_t at = 0;
        ASSERT_GE(L4Re::Env::env()->rm()->attach(&at, fpta::FP_SHARED_DS_SIZE, L4Re::Rm::Search_addr,
                                                 L4::Cap<L4Re::Dataspace>(ds.cap), 0, 12),
                  0);
        uint8_t* shared = reinterpret_cast<uint8_t*>(at);
        auto put = [&](size_t off, uint32_t v) { std::memcpy(shared + off, word(v).data(), 4); };
        auto get = [&](size_t off) { return uint32_t{shared[off]} | uint32_t{shared[off + 1]} << 8 |
                                            uint32_t{shared[off + 2]} << 16 | uint32_t{shared[off + 3]} << 24; };
        auto run = [&](uint32_t qc, uint32_t qi, uint32_t category, uint32_t length) {
            reply r = call(gate, command(16, qc, qi, category, length));
            EXPECT_EQ(r.label, 0);
            return r.bytes.size() >= 18 ? std::vector<uint32_t>{u32(r.bytes, 2), u32(r.bytes, 6), u32(r.bytes, 10),
                                                               u32(r.bytes, 14)}
                                        : std::vector<uint32_t>{};
        };
        // User 102: the version at payload byte 0 (dataspace byte 16).
        std::memset(shared, 0, 64);
        put(0, 102);
        EXPECT_EQ(run(0, 0, 2, 20), (std::vector<uint32_t>{0, 0, 2, 20}));
        EXPECT_EQ(get(16), 2017052212u);
        // User 104: 1024 bytes of 0xAA come back as 0x55.
        put(0, 104);
        std::memset(shared + 16, 0xAA, 1024);
        shared[16 + 1024] = 0;
        run(0, 0, 2, 16 + 1030);
        EXPECT_EQ(shared[16], 0x55);
        EXPECT_EQ(shared[16 + 1023], 0x55);
        // Query (2, 150): the texts, header unchanged.
        EXPECT_EQ(run(2, 150, 0, 134), (std::vector<uint32_t>{2, 150, 0, 134}));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(shared + 4)), "Kavro-F-Series_V1.0.09.170215");
        // Class 1 id 131 and category 7: nothing changes.
        std::memset(shared, 0x3C, 256);
        EXPECT_EQ(run(1, 131, 0, 200), (std::vector<uint32_t>{1, 131, 0, 200}));
        EXPECT_EQ(run(1, 131, 7, 200), (std::vector<uint32_t>{1, 131, 7, 200}));
        EXPECT_EQ(std::vector<uint8_t>(shared, shared + 256), std::vector<uint8_t>(256, 0x3C));
        // Ids 1067 and 1071: 1068 with the head filled; length 71 leaves it.
        for (uint32_t id : {1067u, 1071u}) {
            put(0, id);
            put(16 + 12, 0x3C3C3C3C);
            run(0, 0, 1, 72);
            EXPECT_EQ(get(16 + 12), 1068u) << id;
            EXPECT_EQ(get(16 + 8), 45u) << id;  // no operation
        }
        put(16 + 12, 0x3C3C3C3C);
        run(0, 0, 1, 71);
        EXPECT_EQ(get(16 + 12), 0x3C3C3C3Cu);
        L4Re::Env::env()->rm()->detach(reinterpret_cast<void*>(at), nullptr);
        close();
    });
}

// The dataspace is kept from one connection to the next: what one client
// left in it reads as zero to the next, and no client is handed it while
// none is connected.
TEST_F(FpServer, TheKeptDataspaceIsZeroForTheNextClient) {
    client_->run([] {
        auto attach = [](l4_cap_idx_t gate) {
            reply ds = call(gate, {1, 1, 199}, true);
            EXPECT_EQ(ds.label, 0);
            l4_addr_t at = 0;
            EXPECT_GE(L4Re::Env::env()->rm()->attach(&at, fpta::FP_SHARED_DS_SIZE, L4Re::Rm::Search_addr,
                                                     L4::Cap<L4Re::Dataspace>(ds.cap), 0, 12),
                      0);
            return reinterpret_cast<uint8_t*>(at);
        };
        const l4_cap_idx_t gate = open();
        uint8_t* first = attach(gate);
        ASSERT_NE(first, nullptr);
        std::memset(first, 0xA5, fpta::FP_SHARED_DS_SIZE);
        L4Re::Env::env()->rm()->detach(first, nullptr);
        close();
        // The closed connection's gate is handed no dataspace any more.
        EXPECT_FALSE(l4_is_valid_cap(call(gate, {1, 1, 199}, true).cap));
        const l4_cap_idx_t again = open();
        uint8_t* second = attach(again);
        ASSERT_NE(second, nullptr);
        size_t nonzero = 0;
        for (size_t i = 0; i < fpta::FP_SHARED_DS_SIZE; ++i) nonzero += second[i] != 0 ? 1 : 0;
        EXPECT_EQ(nonzero, 0u);
        std::memset(second, 0x5A, 64);
        L4Re::Env::env()->rm()->detach(second, nullptr);
        close();
        // Zeroed at the close too: the service's own view holds nothing.
        service_->run([] {
            const auto* kept = static_cast<const uint8_t*>(fpta::fp_transport().addr);
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(kept, kept + 64), std::vector<uint8_t>(64, 0));
        });
    });
}

TEST_F(FpServer, CreateWithoutADataspaceIsRefusedAndLeavesNoPipe) {
    client_->run([] {
        const l4_cap_idx_t slot = l4re_util_cap_alloc();
        L4::Ipc::Iostream ios(l4_utcb());
        ios.put_bytes(word(fpta::FP_ADMIN_CREATE).data(), 4);
        ios >> L4::Ipc::Small_buf(slot);
        // The pipe's gate takes the service's last free slot; the dataspace
        // (none kept from an earlier connection) finds none.
        service_->run([] {
            fpta::drop_shared_dataspace();
            l4h_cap_alloc_set_limit(l4h_cap_alloc_used() + 1);
        });
        const l4_msgtag_t t = ios.call(admin_);
        service_->run([] { l4h_cap_alloc_set_limit(0); });
        EXPECT_EQ(l4_msgtag_label(t), fpta::FP_LABEL_REFUSED);
        EXPECT_EQ(l4_msgtag_items(t), 0u);
        // Nothing is left open: the next create works.
        const l4_cap_idx_t gate = open();
        EXPECT_TRUE(l4_is_valid_cap(gate));
        close();
    });
}

TEST_F(FpServer, CapabilityPipeAcceptsOneSentCapability) {
    client_->run([] {
        reply pipe = call(admin_, word(fpta::FP_ADMIN_CAP_PIPE), true);
        ASSERT_EQ(pipe.label, 0);
        ASSERT_TRUE(l4_is_valid_cap(pipe.cap));
        // Nothing sent: refused.
        EXPECT_EQ(call(pipe.cap, word(0)).label, fpta::FP_LABEL_REFUSED);
        L4::Ipc::Iostream ios(l4_utcb());
        ios << static_cast<l4_uint32_t>(0);
        ios << L4::Ipc::Snd_fpage::obj(pipe.cap, L4_CAP_FPAGE_RWS);
        EXPECT_EQ(l4_msgtag_label(ios.call(pipe.cap)), 0);
    });
    EXPECT_EQ(fpta::fp_transport().irq_flag, 0u);
}

}  // namespace
