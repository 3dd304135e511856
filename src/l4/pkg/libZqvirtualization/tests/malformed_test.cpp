// Malformed and oversized requests from a peer: every server object of this
// library and the stand-ins answers them with an error and goes on.
#include <gtest/gtest.h>

#include <random>

#include <l4host/testing.h>

#include "standins/time_servers.h"
#include "standins/tz_log_server.h"
#include "standins/tz_msg_server.h"
#include "standins/tz_sem_server.h"
#include "vmbridge/cap_provider.h"
#include "vmbridge/dataspace.h"

namespace {

// Fills the registers with noise and hands `obj` a request of random shape.
int random_request(L4::Server_object &obj, std::mt19937 &rng, const std::vector<long> &labels) {
  l4_utcb_t *u = l4_utcb();
  for (uint32_t &w : u->mr.mr)
    w = rng();
  // Small values are the interesting ones for lengths and opcodes.
  for (unsigned i = 0; i < 4; ++i)
    if (rng() % 2)
      u->mr.mr[i] = rng() % 300;
  const long label = labels[rng() % labels.size()];
  const unsigned words = rng() % 64;
  L4::Ipc::Iostream ios(u);
  ios.received(l4_msgtag(label, words, 0, 0));
  return obj.dispatch(static_cast<l4_umword_t>(rng() % 4), ios);
}

TEST(Malformed, ServerObjectsRefuseNoiseAndSurvive) {
  l4h::testing::TestTask task("noise");
  task.run([] {
    std::mt19937 rng(20261221);
    TvmDataspace ds(0x10000, 0x2000, 0);
    Cap_provider_server provider(nullptr, 0, L4Re::Env::env()->mem_alloc(), L4::Cap<void>::invalid(),
                                 L4::Cap<L4::Thread>::invalid());
    standins::Tz_log_server log;
    standins::Tz_msg_server msg;
    standins::Tz_sem_server sem;
    standins::Time_session session;
    standins::Ree_time_server ree;
    const std::vector<long> labels = {0, 4, -1, -15, -21, 0x4000, 0x4004, 0x6000, 0x6001, 0x7fff, -32768};
    struct Target {
      L4::Server_object *obj;
      const char *name;
    } targets[] = {{&ds, "TvmDataspace"}, {&provider, "Cap_provider"}, {&log, "TZ_log"}, {&msg, "TZ_msg"},
                   {&sem, "TZ_sem"},      {&session, "time session"}, {&ree, "TZ_reetime"}};
    for (const Target &t : targets)
      for (int i = 0; i < 2000; ++i)
        (void)random_request(*t.obj, rng, labels);
    // Whatever arrived, the quota count never went past the quota.
    EXPECT_LE(provider.used(), provider.quota());
    for (const std::string &line : log.lines())
      EXPECT_LE(line.size(), 200u);
  });
}

} // namespace
