// Dataspaces across tasks: one serves its own memory, the other attaches,
// reads, detaches; contiguous memory and its physical address.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "task_threads.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/device.h"

namespace {

using l4h::testing::TestTask;

// A map request as the region manager sends it (op 0, offset, spot, flags
// 0), dispatched to `ds`: its result, and the answer's tag in `reply`.
int ask_map(TvmDataspace &ds, uint32_t offset, uint32_t spot, l4_msgtag_t *reply) {
  L4::Ipc::Iostream ios(l4_utcb());
  l4_utcb()->mr.mr[0] = L4RE_DS_OP_MAP;
  l4_utcb()->mr.mr[1] = offset;
  l4_utcb()->mr.mr[2] = spot;
  l4_utcb()->mr.mr[3] = 0;
  ios.received(l4_msgtag(L4RE_PROTO_DATASPACE, 4, 0, 0));
  const int r = ds.dispatch(0, ios);
  *reply = ios.prepare_send(0);
  return r;
}

TEST(Dataspace, ServedMemoryIsAttachedReadDetachedAndDestroyed) {
  TestTask server("ds_server"), client("ds_client");
  auto gate = l4h::testing::make_gate("ds");
  // The served dataspace reaches the client through this gate's object.
  std::atomic<uint32_t> served{L4_INVALID_CAP};
  uint32_t base = 0;
  server.run([&] {
    standins::testing::adopt_task(&server);
    uint32_t cap = 0, addr = 0, size = 3 * 4096;
    ASSERT_EQ(0, tvm_create_ds(&cap, L4_BASE_TASK_CAP, &addr, &size, 1)); // allocate
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), "served bytes", 13);
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(addr) + 0x1234), "page one", 9);
    base = addr;
    uint32_t ds = 0, a = addr, s = size;
    ASSERT_EQ(0, tvm_create_ds(&ds, L4_BASE_TASK_CAP, &a, &s, 3)); // serve it
    EXPECT_EQ(addr, a);
    served = ds;
    EXPECT_EQ(3 * 4096, l4re_ds_size(ds)); // stats report the given size
  });
  ASSERT_TRUE(l4_is_valid_cap(served.load()));
  // Hand the gate to the client: map it into the client's table by name.
  {
    l4h::Kernel &k = l4h::Kernel::instance();
    std::lock_guard<std::mutex> hold(k.m);
    l4h::Slot *slot = k.lookup(*server.kernel_task(), served.load());
    ASSERT_NE(nullptr, slot);
    k.install(*client.kernel_task(), 0x500, slot->obj, L4_CAP_FPAGE_RWS);
  }
  client.run([&] {
    uint32_t cap = 0x500u << 12, addr = 0, size = 0;
    EXPECT_EQ(3 * 4096, l4re_ds_size(cap)); // stats through the gate
    // The map protocol as the region manager speaks it.
    l4_utcb_t *u = l4_utcb();
    u->mr.mr[0] = L4RE_DS_OP_MAP;
    u->mr.mr[1] = 0x1234;
    u->mr.mr[2] = 0;
    u->mr.mr[3] = 0;
    const l4_msgtag_t t = l4_ipc_call(cap, u, l4_msgtag(L4RE_PROTO_DATASPACE, 4, 0, 0), L4_IPC_NEVER);
    ASSERT_EQ(0, l4_ipc_error(t, u));
    // The rest of the three served pages from the second: one aligned
    // 8 KiB block, or two pages.
    const uint32_t page = (base + 0x1234) & ~0xFFFu;
    const bool aligned = (page & 0x1FFF) == 0;
    ASSERT_EQ(aligned ? 1u : 2u, l4_msgtag_items(t));
    EXPECT_EQ(page | (aligned ? 13u : 12u) << 6 | 0x16u, u->mr.mr[1]);
    ASSERT_EQ(0, tvm_create_ds(&cap, L4_BASE_TASK_CAP, &addr, &size, 0));
    EXPECT_EQ(3u * 4096, size);
    EXPECT_STREQ("served bytes", reinterpret_cast<const char *>(static_cast<uintptr_t>(addr)));
    EXPECT_STREQ("page one", reinterpret_cast<const char *>(static_cast<uintptr_t>(addr) + 0x1234));
    EXPECT_EQ(-4, tvm_ds_ctrl(cap, 0, 0));
    EXPECT_EQ(0, tvm_ds_ctrl(cap, addr, 0));
  });
  server.run([&] {
    uint32_t gate_cap = served;
    EXPECT_EQ(0, tvm_ds_ctrl(gate_cap, base, 1)); // destroy the served dataspace
    uint32_t again = gate_cap;
    EXPECT_EQ(-2, destory_memds(&again));
    uint32_t invalid = L4_INVALID_CAP;
    EXPECT_EQ(-1, destory_memds(&invalid));
  });
}

// One map answer maps the rest of the served range from the asked page on:
// the largest block aligned to its size at each step, each item sent to its
// place in the client's window, at most 16 items.
TEST(Dataspace, MapAnswersGrantTheRestOfTheRangeInAlignedBlocks) {
  struct Block {
    uint32_t page, order;
  };
  struct Case {
    uint32_t base, size, offset;
    std::vector<Block> blocks;
  };
  const Case cases[] = {
      {0x100000, 0x100000, 0, {{0x100000, 20}}},      // the whole aligned buffer
      {0x100000, 0x100000, 0x80000, {{0x180000, 19}}}, // its second half
      {0x100000, 0x0FF000, 0x123, // one page short: halves down to its last page
       {{0x100000, 19}, {0x180000, 18}, {0x1C0000, 17}, {0x1E0000, 16}, {0x1F0000, 15}, {0x1F8000, 14},
        {0x1FC000, 13}, {0x1FE000, 12}}},
      {0x101000, 0x100000, 0x7000, // unaligned start
       {{0x108000, 15}, {0x110000, 16}, {0x120000, 17}, {0x140000, 18}, {0x180000, 19}, {0x200000, 12}}},
      {0x10000, 0x1800, 0, {{0x10000, 12}, {0x11000, 12}}}, // a last partial page is still a page
  };
  constexpr uint32_t kSpot = 0x40000000;
  TestTask t("ds_orders");
  t.run([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.base << " +" << c.offset);
      TvmDataspace ds(c.base, c.size, 0);
      l4_msgtag_t reply;
      ASSERT_EQ(0, ask_map(ds, c.offset, kSpot, &reply));
      ASSERT_EQ(c.blocks.size(), l4_msgtag_items(reply));
      const uint32_t first = c.blocks[0].page;
      for (size_t i = 0; i < c.blocks.size(); ++i) {
        const Block &b = c.blocks[i];
        EXPECT_EQ((kSpot + (b.page - first)) | L4_ITEM_MAP, l4_utcb()->mr.mr[2 * i]) << i;
        EXPECT_EQ(b.page | b.order << 6 | 0x16u, l4_utcb()->mr.mr[2 * i + 1]) << i;
      }
    }
  });
  // A range of 19 blocks from its first page: the answer stops at 16, each
  // block twice the last, and the next request asks for the rest.
  t.run([] {
    TvmDataspace ds(0x1000, 0x7FFFF000, 0);
    l4_msgtag_t reply;
    ASSERT_EQ(0, ask_map(ds, 0, 0, &reply));
    ASSERT_EQ(16u, l4_msgtag_items(reply));
    for (uint32_t i = 0; i < 16; ++i)
      EXPECT_EQ((0x1000u << i) | (12 + i) << 6 | 0x16u, l4_utcb()->mr.mr[2 * i + 1]) << i;
  });
}

TEST(Dataspace, MapRequestsStayInsideTheServedRange) {
  TvmDataspace ds(0x10000, 0x2000, 0);
  TestTask t("ds_map");
  t.run([&] {
    l4_msgtag_t reply;
    ASSERT_EQ(0, ask_map(ds, 0x1234, 0x80000000, &reply));
    ASSERT_EQ(1u, l4_msgtag_items(reply));
    EXPECT_EQ(0x11000u | 0x316u, l4_utcb()->mr.mr[1]);
    EXPECT_EQ(0x80000000u | L4_ITEM_MAP, l4_utcb()->mr.mr[0]);

    // A block is granted whole when it starts at the page, is aligned to
    // its size and ends inside the range: order 13 at 0x10000, never past
    // 0x12000 even though 0x10000 is aligned to far more.
    ASSERT_EQ(0, ask_map(ds, 0, 0, &reply));
    ASSERT_EQ(1u, l4_msgtag_items(reply));
    EXPECT_EQ(0x10000u | 13u << 6 | 0x16u, l4_utcb()->mr.mr[1]);

    EXPECT_EQ(-L4_ERANGE, ask_map(ds, 0x2000, 0, &reply)); // at the size: outside
    L4::Ipc::Iostream ios(l4_utcb());
    l4_utcb()->mr.mr[0] = 6;
    ios.received(l4_msgtag(L4RE_PROTO_DATASPACE, 1, 0, 0));
    EXPECT_EQ(-38, ds.dispatch(0, ios));
    ios.received(l4_msgtag(0x4004, 1, 0, 0));
    EXPECT_EQ(-39, ds.dispatch(0, ios));
  });
}

TEST(Dataspace, ContiguousMemoryShowsTheSameBytesAtItsPhysicalAddress) {
  TestTask t("cmem");
  t.run([] {
    uint32_t cap = 0, vaddr = 0, phys = 0;
    ASSERT_EQ(0, tvm_create_cmem(0x4000, &cap, &vaddr, &phys));
    EXPECT_GE(phys, L4H_PHYS_BASE);
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(vaddr) + 0x3000), "dma", 4);
    EXPECT_STREQ("dma", static_cast<const char *>(phys_to_host(phys + 0x3000)));
    const unsigned used = l4h_cap_alloc_used();
    EXPECT_EQ(0, tvm_distroy_mem_space(&cap, vaddr));
    EXPECT_EQ(used - 1, l4h_cap_alloc_used());
  });
}

} // namespace
