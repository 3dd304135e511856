// Server pipes: the table, gate creation under an exhausted allocator, and
// the packet operations.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "zqcommon/server_pipe.h"

namespace {

// Exercises the pipe table, the gates and the dataspace helpers inside a task of its own. The main
// evidence is the allocator's count of used slots, taken before and after an operation, together
// with a validity query on the capability, whose label is 1 while it exists and 0 once it is gone.
// Dummy only gives the gates an object to be bound to; no test sends it a message.
class Dummy : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &) override { return 0; }
};

class ServerPipe : public ::testing::Test {
protected:
  l4h::testing::TestTask task_{"pipes"};
};

TEST_F(ServerPipe, FreshSlotsHoldInvalidCapabilities) {
  task_.run([] {
    // Filled with ones, so the invalid capabilities seen below must have been written by the call.
    hhcp_pipe p{1, 1, 1, 1, 1};
    EXPECT_EQ(1, VESK_server_get_pipe(7, p));
    EXPECT_EQ(L4_INVALID_CAP, p.cap);
    EXPECT_EQ(L4_INVALID_CAP, p.gate);
    EXPECT_EQ(0, VESK_server_get_pipe(50, p)); // out of range
  });
}

TEST_F(ServerPipe, CreateAndDeleteAGate) {
  task_.run([] {
    // Static, so that the object outlives the lambda while a gate may still refer to it.
    static Dummy obj;
    hhcp_pipe p{};
    ASSERT_EQ(1, VESK_server_create_pipe(0, &obj, p));
    ASSERT_TRUE(l4_is_valid_cap(p.gate));
    EXPECT_EQ(p.gate, obj.obj_cap().cap());
    EXPECT_EQ(1, l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, p.gate)));
    // Taken while the gate exists, so a delete that returns its slot must lower the count by
    // exactly one.
    const unsigned used = l4h_cap_alloc_used();
    EXPECT_EQ(1, VESK_server_delete_pipe(0));
    EXPECT_EQ(used - 1, l4h_cap_alloc_used());
    // p is an old copy that still holds the index, but nothing is mapped there any more.
    EXPECT_EQ(0, l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, p.gate)));
    hhcp_pipe q{};
    VESK_server_get_pipe(0, q);
    EXPECT_EQ(L4_INVALID_CAP, q.gate);
    hhcp_pipe r{};
    // Slot 50 is out of range, yet create returns 1 here, where get returns 0. Callers have to
    // look at the gate to learn whether they got one.
    EXPECT_EQ(1, VESK_server_create_pipe(50, &obj, r));
    EXPECT_EQ(L4_INVALID_CAP, r.gate);
  });
}

TEST_F(ServerPipe, ExhaustedAllocatorGivesAnInvalidGate) {
  task_.run([] {
    static Dummy obj;
    // Leaves room for exactly one more slot: with 3 in use the limit becomes 4. last takes it, and
    // the allocation after that must fail.
    l4h_cap_alloc_set_limit(l4h_cap_alloc_used() + 1);
    const l4_cap_idx_t last = l4re_util_cap_alloc();
    ASSERT_TRUE(l4_is_valid_cap(last));
    ASSERT_TRUE(l4_is_invalid_cap(l4re_util_cap_alloc()));
    hhcp_pipe p{};
    // Running out of slots also returns 1, and only the invalid gate shows the failure.
    EXPECT_EQ(1, VESK_server_create_pipe(0, &obj, p));
    EXPECT_EQ(L4_INVALID_CAP, p.gate);
    l4h_cap_alloc_set_limit(0);
  });
}

TEST_F(ServerPipe, DestroyOutsideTheAllocatorRangeLeavesItAlone) {
  auto gate = l4h::testing::make_gate("named");
  // This capability is placed by the task set-up, not by the slot allocator, so destroying it must
  // unmap it but leave the allocator's count alone.
  const l4_cap_idx_t named = task_.add_cap("named", gate, L4_CAP_FPAGE_RWSD);
  task_.run([named] {
    const unsigned used = l4h_cap_alloc_used();
    L4::Cap<L4::Ipc_gate> g(named);
    EXPECT_EQ(0, destroy_ipc_gate(&g));
    EXPECT_EQ(used, l4h_cap_alloc_used());
    EXPECT_EQ(0, l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, named)));
  });
}

TEST_F(ServerPipe, PacketsNeedABufferAndAHeader) {
  task_.run([] {
    hhcp_packet in{};
    VESK_server_recevie_data(0, in); // no buffer set: an empty packet
    EXPECT_EQ(0u, in.length);
    EXPECT_EQ(nullptr, in.data);
    hhcp_packet out{0, 8, 0x77, nullptr};
    // Slot 0 has no buffer, so a send returns -1 for length 8 and 7 alike, and so does one to slot
    // 50.
    EXPECT_EQ(-1, VESK_server_send_data(0, out));
    out.length = 7;
    EXPECT_EQ(-1, VESK_server_send_data(0, out));
    EXPECT_EQ(-1, VESK_server_send_data(50, out));
  });
}

TEST_F(ServerPipe, OwnAndForeignDataspaces) {
  task_.run([] {
    const unsigned used = l4h_cap_alloc_used();
    L4::Cap<L4Re::Dataspace> ds;
    l4_addr_t addr = 0;
    ASSERT_EQ(0, create_dataspace(&ds, &addr));
    EXPECT_EQ(ZQ_DATASPACE_SIZE, ds->size());
    // Touches the whole size, so a mapping shorter than the dataspace would fault here.
    std::memset(reinterpret_cast<void *>(addr), 0xA5, ZQ_DATASPACE_SIZE);
    EXPECT_EQ(0, destroy_dataspace(&ds, addr));
    EXPECT_EQ(used, l4h_cap_alloc_used());

    // Released as another program's dataspace: detach, then drop the cap.
    L4::Cap<L4Re::Dataspace> other(l4re_util_cap_alloc());
    ASSERT_EQ(0, alloc_dataspace(&other, 8192));
    l4_addr_t at = 0;
    ASSERT_EQ(0, get_dataspace_addr(&other, &at));
    EXPECT_EQ(0, client_destroy_dataspace(&other, at));
    EXPECT_EQ(used, l4h_cap_alloc_used());
  });
}

} // namespace
