// Dataspaces, contiguous memory, reserved areas with sigma0 mappings, the
// scheduler record, and IRQ delivery.
#include <gtest/gtest.h>
#include <l4host/hooks.h>
#include <l4host/l4.h>
#include <l4host/testing.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "lib/port.h"

using l4h::testing::TestTask;

namespace {

TEST(Memory, DataspaceAttachedInTwoTasksShowsTheSameBytes) {
  TestTask a("mem-a"), b("mem-b");
  l4_cap_idx_t ds_a = 0, ds_b = 0x700000;
  void *va = nullptr, *vb = nullptr;
  a.run([&] {
    ds_a = l4re_util_cap_alloc();
    // The size is rounded up to whole pages: 10000 bytes need three pages of 4096, hence the 12288
    // below.
    ASSERT_EQ(l4re_ma_alloc(10000, ds_a, 0), 0);
    EXPECT_EQ(l4re_ds_size(ds_a), 12288); // whole pages
    ASSERT_EQ(l4re_rm_attach(&va, 12288, L4RE_RM_SEARCH_ADDR, ds_a, 0, 12), 0);
    std::memset(va, 0x5A, 12288);
    l4_addr_t phys;
    l4_size_t sz;
    EXPECT_LT(l4re_ds_phys(ds_a, 0, &phys, &sz), 0); // not contiguous
  });
  {
    std::lock_guard k(l4h::Kernel::instance().m);
    auto *s = l4h::Kernel::instance().lookup(*a.kernel_task(), ds_a);
    // Hands the dataspace to the second task straight through the kernel, under its lock, at the
    // slot that selector ds_b names.
    l4h::Kernel::instance().map_slot(*b.kernel_task(), l4_cap_index(ds_b), *s, L4_CAP_FPAGE_RW);
  }
  b.run([&] {
    // The view starts one page in, so vb[0] is byte 4096 of the dataspace, and the write to vb[1]
    // must appear to the first task at va[4097].
    ASSERT_EQ(l4re_rm_attach(&vb, 0, L4RE_RM_SEARCH_ADDR, ds_b, 4096, 12), 0); // from offset 4096
    EXPECT_NE(va, vb);
    EXPECT_EQ(static_cast<unsigned char *>(vb)[0], 0x5A);
    static_cast<unsigned char *>(vb)[1] = 0x11;
    l4_cap_idx_t back = 0;
    // An address inside the region is enough to detach it, and the call reports which dataspace
    // was attached there. The region is then gone, so a second detach finds nothing.
    EXPECT_EQ(l4re_rm_detach_srv(l4re_env()->rm, reinterpret_cast<l4_addr_t>(vb) + 100, &back, L4_BASE_TASK_CAP), 0);
    EXPECT_EQ(back, ds_b);
    EXPECT_EQ(l4re_rm_detach(vb), -L4_ENOENT);
  });
  // This runs on the test's own thread, outside any task: the tasks share the host process's
  // address space, so va is readable here too.
  EXPECT_EQ(static_cast<unsigned char *>(va)[4097], 0x11);
  a.run([&] {
    EXPECT_EQ(l4re_rm_detach(va), 0);
    EXPECT_EQ(l4re_ma_free(ds_a), 0);
    EXPECT_LT(l4re_ds_size(ds_a), 0); // gone
  });
}

TEST(Memory, ContiguousDataspaceTranslatesToPhysicalRam) {
  TestTask t("cmem");
  t.run([&] {
    l4_cap_idx_t ds = l4re_util_cap_alloc();
    ASSERT_EQ(l4re_ma_alloc_srv(l4re_env()->mem_alloc, 0x40000, ds, 3), 0);
    void *v = nullptr;
    ASSERT_EQ(l4re_rm_attach_srv(l4re_env()->rm, &v, 0x40000, 0xA0, ds, 0, 12), 0);
    l4_addr_t phys = 0;
    l4_size_t size = 0;
    ASSERT_EQ(l4re_ds_phys(ds, 0, &phys, &size), 0);
    // The answer for offset 0 covers the full 0x40000 bytes, which shows that the dataspace is one
    // physical run.
    EXPECT_EQ(size, 0x40000u);
    EXPECT_GE(phys, L4H_PHYS_BASE);
    std::memcpy(v, "dma!", 4);
    // Bytes written through the attached region are read back through the physical address, so
    // both must lead to the same memory.
    EXPECT_EQ(std::memcmp(phys_to_host(static_cast<l4_uint32_t>(phys)), "dma!", 4), 0);
    EXPECT_EQ(l4re_rm_detach_srv(l4re_env()->rm, reinterpret_cast<l4_addr_t>(v), nullptr, L4_BASE_TASK_CAP), 0);
    EXPECT_EQ(l4re_ma_free_srv(l4re_env()->mem_alloc, ds), 0);
  });
}

TEST(Memory, AllocatorAnswersFactoryAndMetaRequests) {
  TestTask t("ma-proto");
  t.run([&] {
    l4_msg_regs_t &mr = *l4_utcb_mr();
    l4_cap_idx_t ds = l4re_util_cap_alloc();
    // The request is written into the message registers by hand, to test the protocol itself and
    // not the client wrapper. The word count in each tag must match the registers filled.
    mr.mr[0] = static_cast<l4_uint32_t>(L4RE_PROTO_DATASPACE);
    mr.mr[1] = 1; // one byte: a whole page
    mr.mr[2] = 0;
    // With a zero descriptor the receive buffers start at register 0; the zero in the next
    // register ends the list.
    l4_utcb_br()->bdr = 0;
    l4_utcb_br()->br[0] = ds | L4_RCV_ITEM_SINGLE_CAP;
    l4_utcb_br()->br[1] = 0;
    l4_msgtag_t r = l4_ipc_call(l4re_env()->mem_alloc, l4_utcb(), l4_msgtag(L4_PROTO_FACTORY, 3, 0, 0), L4_IPC_NEVER);
    EXPECT_EQ(l4_msgtag_label(r), 0);
    EXPECT_EQ(l4re_ds_size(ds), 4096);
    // Both words are written again for each request, because replies come back in the same
    // registers.
    mr.mr[0] = 2;
    mr.mr[1] = L4RE_PROTO_MEM_ALLOC;
    EXPECT_EQ(l4_msgtag_label(l4_ipc_call(l4re_env()->mem_alloc, l4_utcb(), l4_msgtag(L4_PROTO_META, 2, 0, 0), L4_IPC_NEVER)), 1);
    mr.mr[0] = 1;
    mr.mr[1] = 1;
    EXPECT_EQ(l4_msgtag_label(l4_ipc_call(l4re_env()->mem_alloc, l4_utcb(), l4_msgtag(L4_PROTO_META, 2, 0, 0), L4_IPC_NEVER)), -L4_ERANGE);
    mr.mr[0] = 0;
    // The allocator speaks the factory protocol but creates no factories, so this request is
    // turned down.
    mr.mr[1] = L4_PROTO_FACTORY;
    EXPECT_EQ(l4_msgtag_label(l4_ipc_call(l4re_env()->mem_alloc, l4_utcb(), l4_msgtag(L4_PROTO_FACTORY, 1, 0, 0), L4_IPC_NEVER)), -L4_ENOSYS);
  });
}

TEST(Memory, GateWindowReservedAndSigma0MapsPhysicalPages) {
  TestTask gate("gate-window");
  gate.add_cap("sigma0", l4h::Kernel::instance().sigma0, L4_CAP_FPAGE_RWS);
  gate.run([&] {
    // The address is both input and output. It is checked afterwards, because the area must lie
    // exactly where it was asked for, and reserving the same start again must fail.
    l4_addr_t start = 0x3F600000;
    ASSERT_EQ(L4Re::Env::env()->rm()->reserve_area(&start, 0x40000000, 0, 12), 0);
    EXPECT_EQ(start, 0x3F600000u);
    l4_addr_t again = 0x3F600000;
    EXPECT_LT(l4re_rm_reserve_area(&again, 0x1000, 0, 12), 0); // taken
    l4_uint32_t phys = phys_alloc(0x2000, 0);
    ASSERT_NE(phys, 0u);
    // Four bytes include the terminating zero, which the string comparison through the mapping
    // relies on.
    std::memcpy(phys_to_host(phys + 0x10), "key", 4);
    l4_cap_idx_t s0 = l4re_env_get_cap("sigma0");
    ASSERT_EQ(l4sigma0_map_mem(s0, phys + 0x10, 0x3F95A000, 0x2000), 0);
    auto *mapped = reinterpret_cast<char *>(0x3F95A000 + 0x10); // unaligned phys keeps its page offset
    EXPECT_STREQ(mapped, "key");
    // A write through the window must show up in physical memory, so the mapping shares the page
    // and is no copy.
    mapped[0] = 'K';
    EXPECT_EQ(static_cast<char *>(phys_to_host(phys))[0x10], 'K');
    EXPECT_EQ(l4sigma0_map_mem(s0, 0x1000, 0x3F95C000, 0x1000), L4SIGMA0_NOFPAGE); // not RAM
    // The mapping goes first, then the area, then the pages; freeing the pages earlier would leave
    // the window pointing at memory that could be given out again.
    l4sigma0_unmap_mem(s0, 0x3F95A000, 0x2000);
    EXPECT_EQ(L4Re::Env::env()->rm()->free_area(0x3F600000), 0);
    phys_free(phys, 0x2000);
  });
}

TEST(Scheduler, RecordsRunThreadAndAcceptsTheHotplugBind) {
  TestTask t("sched");
  t.run([&] {
    l4_sched_param_t sp = l4_sched_param(200, 0);
    // The call only has to record the priority for the thread; l4h_thread_sched reads back the 200
    // below.
    l4_msgtag_t r = l4_scheduler_run_thread(l4re_env()->scheduler, l4re_env()->main_thread, &sp);
    EXPECT_EQ(l4_msgtag_label(r), 0);
    unsigned prio = 0;
    EXPECT_EQ(l4h_thread_sched(l4re_env()->main_thread, &prio, nullptr), 0);
    EXPECT_EQ(prio, 200u);
    l4_umword_t cpus = 0;
    l4_sched_cpu_set_t set = l4_sched_cpu_set(0, 0, 0);
    EXPECT_EQ(l4_msgtag_label(l4_scheduler_info(l4re_env()->scheduler, &cpus, &set)), 0);
    EXPECT_EQ(cpus, 4u);
    l4_cap_idx_t irq = l4re_util_cap_alloc();
    ASSERT_EQ(l4_msgtag_label(l4_factory_create_irq(l4re_env()->factory, irq)), 0);
    EXPECT_EQ(l4_msgtag_label(l4_icu_bind(l4re_env()->scheduler, 0, irq)), 0);
  });
}

TEST(Irq, TriggersCoalesceIntoOneDeliveryUntilUnmasked) {
  TestTask t("irq");
  t.run([&] {
    l4_cap_idx_t irq = l4re_util_cap_alloc();
    ASSERT_EQ(l4_msgtag_label(l4_factory_create_irq(l4re_env()->factory, irq)), 0);
    ASSERT_EQ(l4_msgtag_label(l4_icu_bind(l4re_env()->icu, 280, irq)), 0);
    // Attaching names the thread that receives the interrupt and the label it will see, so it has
    // to come before the first raise.
    ASSERT_EQ(l4_msgtag_label(l4_irq_attach(irq, 0xD0, pthread_l4_cap(pthread_self()))), 0);
    l4h_irq_raise(280);
    l4h_irq_raise(280); // while nobody waits: one pending bit
    l4_umword_t label = 0;
    // A zero timeout takes a message that is already pending or fails at once, so a lost interrupt
    // cannot hang the test.
    l4_msgtag_t m = l4_ipc_wait(l4_utcb(), &label, L4_IPC_RECV_TIMEOUT_0);
    ASSERT_FALSE(l4_msgtag_has_error(m));
    EXPECT_EQ(label, 0xD0u);
    EXPECT_EQ(l4_msgtag_label(m), L4_PROTO_IRQ);
    l4h_irq_raise(280); // masked after delivery: stays pending
    EXPECT_EQ(l4_ipc_error(l4_ipc_wait(l4_utcb(), &label, L4_IPC_RECV_TIMEOUT_0), l4_utcb()), L4_IPC_RETIMEOUT);
    m = l4_irq_receive(irq, L4_IPC_RECV_TIMEOUT_0); // unmask, then the pending one arrives
    EXPECT_FALSE(l4_msgtag_has_error(m));
    // Three raises gave two deliveries: the first two merged into one, the third came with the
    // unmask, and nothing is left.
    EXPECT_EQ(l4_ipc_error(l4_irq_receive(irq, L4_IPC_RECV_TIMEOUT_0), l4_utcb()), L4_IPC_RETIMEOUT);
  });
}

TEST(Irq, LibraryRunsTheHandlerOnItsOwnThread) {
  TestTask t("irqlib");
  static std::atomic<int> hits{0};
  t.run([&] {
    // The handler is a plain function pointer and cannot capture, so the counter reaches it
    // through the argument. It is atomic because the handler runs on another thread.
    l4irq_t *h = l4irq_request(286, [](void *p) { ++*static_cast<std::atomic<int> *>(p); }, &hits, 255, 0);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 3; ++i) {
      int before = hits;
      l4h_irq_raise(286);
      // Each raise is waited for, up to at least half a second, before the next one; raises in
      // quick succession could merge and leave the count below 3.
      for (int k = 0; k < 2000 && hits == before; ++k)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    EXPECT_EQ(hits, 3);
    EXPECT_EQ(l4irq_release(h), 0);
  });
}

} // namespace
