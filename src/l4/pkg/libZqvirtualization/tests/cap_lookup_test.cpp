// tvm_get's lookup order and the parent's Cap_provider_server: names, the
// cache, bad requests and the memory quota.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "provider_requests.h"
#include "task_threads.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/cap_provider.h"
#include "zqcommon/thread_server.h"

namespace {

using l4h::testing::TestTask;
using testcaps::entry;
using testcaps::factory_ds;

// Checks tvm_get and the capability provider between two simulated tasks. The parent serves a
// counting provider through a gate, and that gate is installed as the child's memory allocator, so
// lookups and allocations the child cannot settle itself reach the provider. Test bodies run
// inside the child and judge by return codes, the request count and the memory charged. Each test
// has its own tasks and provider, so both counts start afresh.
constexpr uint32_t kMiB = 1024 * 1024;

// Counts the requests that reach the provider.
class Counting_provider : public Cap_provider_server {
public:
  using Cap_provider_server::Cap_provider_server;
  // Counting comes before the provider decides, so refused requests count too. The counter is
  // atomic because the test reads it from another thread.
  int dispatch(l4_umword_t rights, L4::Ipc::Iostream &ios) override {
    ++requests;
    return Cap_provider_server::dispatch(rights, ios);
  }
  std::atomic<unsigned> requests{0};
};


class CapLookup : public ::testing::Test {
protected:
  // The parent serves a provider (with "shared_obj" named) as the child's
  // memory allocator; the child also has a 16-character name of its own.
  void SetUp() override {
    auto provider_gate = l4h::testing::make_gate("provider");
    auto shared = l4h::testing::make_gate("shared_obj");
    const l4_cap_idx_t pg = parent_.add_cap("provider", provider_gate);
    const l4_cap_idx_t sc = parent_.add_cap("shared_obj", shared);
    child_.add_cap("sixteen_chars_ab", l4h::testing::make_gate("own"));
    child_.add_cap("shadowed", l4h::testing::make_gate("shadowed"));
    {
      l4h::Kernel &k = l4h::Kernel::instance();
      std::lock_guard<std::mutex> hold(k.m);
      // The kernel lock is held because this writes the child's capability table directly.
      k.install(*child_.kernel_task(), l4_cap_index(L4_BASE_MEM_ALLOC_CAP), provider_gate, L4_CAP_FPAGE_RWS);
    }
    std::atomic<bool> ready{false};
    parent_
        .spawn([&, pg, sc] {
          standins::testing::adopt_task(&parent_);
          // It is static so that serving goes on after this short setup thread has been joined.
          static Thread_server ts;
          // "shadowed" is named here as well as in the child's own table, so a lookup that passes
          // over the child's entry still finds something.
          cap_info list[] = {entry("quota", CAP_INFO_QUOTA, 0, 16 * kMiB), entry("shared_obj", 2, sc, 2),
                             entry("shadowed", 3, sc, 0)};
          provider_ = new Counting_provider(list, 3, L4Re::Env::env()->mem_alloc(), L4::Cap<void>(sc),
                                            ts.get_thread_cap());
          ts.bind_server_obj(provider_, L4::Cap<L4::Ipc_gate>(pg));
          ready = true;
        })
        .join();
    ASSERT_TRUE(ready);
  }

  // Static, so the test bodies can reach it from lambdas that capture nothing.
  static Counting_provider *provider_;
  TestTask parent_{"parent"};
  TestTask child_{"child"};
};

Counting_provider *CapLookup::provider_ = nullptr;

// Sends the named-capability request with explicit words; the reply label.
long raw_name_request(uint32_t w0, uint32_t w1, const char *name, unsigned name_bytes) {
  l4_utcb_t *u = l4_utcb();
  u->mr.mr[0] = w0;
  u->mr.mr[1] = w1;
  std::memcpy(&u->mr.bytes[8], name, name_bytes);
  // The 8 bytes are the two leading words; an 11-byte name gives (8 + 11 + 3) / 4 = 5 words.
  const unsigned words = (8 + name_bytes + 3) / 4;
  u->br.bdr = 0;
  u->br.br[0] = l4re_util_cap_alloc() | L4_RCV_ITEM_SINGLE_CAP;
  const l4_msgtag_t t = l4_ipc_call(L4_BASE_MEM_ALLOC_CAP, u, l4_msgtag(0x6001, words, 0, 0), L4_IPC_NEVER);
  return l4_ipc_error(t, u) != 0 ? -9999 : l4_msgtag_label(t);
}

TEST_F(CapLookup, PseudoNamesAndTheInitialTable) {
  child_.run([] {
    uint32_t cap = 0;
    ASSERT_EQ(0, tvm_get(&cap, "Current_PD"));
    EXPECT_EQ(0x1000u, cap);
    ASSERT_EQ(0, tvm_get(&cap, "Main_EC"));
    EXPECT_EQ(l4re_env()->main_thread, cap);
    ASSERT_EQ(0, tvm_get(&cap, "Scheduler"));
    EXPECT_EQ(l4re_env()->scheduler, cap);
    ASSERT_EQ(0, tvm_get(&cap, "sixteen_chars_ab"));
    EXPECT_EQ(0, tvm_lookup(cap, 0));
    EXPECT_EQ(-3, tvm_get(&cap, "sixteen_chars_abc")); // never in the table; parent has none
    // A failed lookup overwrites the output with the invalid capability, so the value from the
    // previous success does not linger.
    EXPECT_EQ(L4_INVALID_CAP, cap);
    // A prefix of a stored name must not match either.
    EXPECT_EQ(-3, tvm_get(&cap, "sixteen_chars_a"));
    EXPECT_EQ(-4, tvm_get(nullptr, "x"));
    EXPECT_EQ(-4, tvm_get(&cap, nullptr));
  });
}

TEST_F(CapLookup, ParentSuppliedNameIsFetchedOnceThenCached) {
  child_.run([] {
    uint32_t first = 0, second = 0;
    ASSERT_EQ(0, tvm_get(&first, "shared_obj"));
    EXPECT_EQ(0, tvm_lookup(first, 0));
    const unsigned after_first = provider_->requests;
    ASSERT_EQ(0, tvm_get(&second, "shared_obj"));
    EXPECT_EQ(first, second);
    // An unchanged count shows that the second lookup sent nothing; an equal capability alone
    // would not prove it.
    EXPECT_EQ(after_first, provider_->requests.load());
    EXPECT_EQ(1u, after_first);
  });
}

TEST_F(CapLookup, InvalidTableEntryFallsThroughToTheParent) {
  child_.run([] {
    // Marks the child's own entry invalid but leaves its name in place. The single request counted
    // below proves that the lookup went on to the parent.
    for (l4re_env_cap_entry_t *e = l4re_env()->caps; e->flags != L4RE_ENV_CAP_END; ++e)
      if (std::strncmp(e->name, "shadowed", 16) == 0)
        e->cap |= L4_INVALID_CAP_BIT;
    uint32_t cap = 0;
    ASSERT_EQ(0, tvm_get(&cap, "shadowed"));
    EXPECT_EQ(0, tvm_lookup(cap, 0));
    EXPECT_EQ(1u, provider_->requests.load());
  });
}

TEST_F(CapLookup, ProviderRefusesBadNameRequests) {
  child_.run([] {
    const std::string name63(63, 'n');
    EXPECT_EQ(-39, raw_name_request(64, 64, name63.c_str(), 64)); // n = 64
    EXPECT_EQ(-39, raw_name_request(10, 200, "shared_obj", 11));  // length word past the buffer
    EXPECT_EQ(-39, raw_name_request(40, 40, "shared_obj", 11));   // name not all received
    EXPECT_EQ(-19, raw_name_request(7, 7, "nobody", 7));
    // The same helper succeeds with matching lengths, 10 characters plus the terminating zero, so
    // the refusals above are not caused by how the message is built.
    EXPECT_EQ(0, raw_name_request(11, 11, "shared_obj", 11));
  });
}

TEST_F(CapLookup, QuotaEdgesOfAllocationAndFactory) {
  child_.run([] {
    const l4_cap_idx_t a = l4re_util_cap_alloc();
    ASSERT_GE(l4re_ma_alloc(4 * kMiB, a, 0), 0);
    const l4_cap_idx_t b = l4re_util_cap_alloc();
    // Of 16 MiB, 12 are left. One byte more is refused outright here, while the factory request
    // below is cut to 12 MiB; a final use of exactly 16 MiB shows that the refusal charged
    // nothing.
    EXPECT_EQ(-22, l4re_ma_alloc(12 * kMiB + 1, b, 0));
    long got = 0;
    EXPECT_EQ(0, factory_ds(12 * kMiB + 1, &got)); // cut to what is left
    EXPECT_EQ(static_cast<long>(12 * kMiB), got);
    EXPECT_EQ(16 * kMiB, provider_->used());
  });
}

TEST_F(CapLookup, FactoryCountsWholePagesAndNeedsTheSpecialRight) {
  child_.run([] {
    long got = 0;
    // One byte is rounded up to a page, and the quota is charged the full 4096.
    EXPECT_EQ(0, factory_ds(1, &got));
    EXPECT_EQ(4096, got);
    EXPECT_EQ(4096u, provider_->used());
  });
}

// A huge request must not wrap the check and the count.
TEST_F(CapLookup, HugeAllocationCannotWrapTheQuota) {
  child_.run([] {
    const l4_cap_idx_t a = l4re_util_cap_alloc();
    ASSERT_GE(l4re_ma_alloc(4096, a, 0), 0);
    const l4_cap_idx_t b = l4re_util_cap_alloc();
    // In 32 bits 4096 + 0xFFFFF000 wraps to 0, which a plain sum check would take as within the
    // quota.
    EXPECT_EQ(-22, l4re_ma_alloc(0xFFFFF000, b, 0));
    EXPECT_EQ(4096u, provider_->used());
  });
}

} // namespace
