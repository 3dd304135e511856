// Channel bookkeeping of the TZ_crypto server in one task.
#include <gtest/gtest.h>

#include <l4host/testing.h>

#include "crypto_models.h"
#include "tz_crypto_server.h"

namespace {

// Exercises the open and close steps of TZ_crypto_server by direct calls, without an IPC request
// in between. SetUp joins the task, installs the models and hands the server the table that
// crypto_probe returns. The server is declared last, so it is destroyed first and closes leftover
// channels while the task still exists.
class ChannelServer : public ::testing::Test {
protected:
  void SetUp() override {
    task.join_current_thread();
    models = sim::crypto::install(sim::crypto::ModelConfig{1, {}, {}});
    server.set_ops(crypto_probe(nullptr));
  }
  l4h::testing::TestTask task{"crypto_service"};
  sim::crypto::Models models;
  TZ_crypto_server server;
};

TEST_F(ChannelServer, EveryOpenIsItsOwnChannelAndCloseFreesIt) {
  crypto_channel *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(server.open_channel(0, &a), 0);
  ASSERT_EQ(server.open_channel(0, &b), 0);
  ASSERT_EQ(server.open_channel(1, &c), 0);
  EXPECT_EQ(server.channel_count(), 3u);
  EXPECT_NE(a->handle, b->handle);
  EXPECT_NE(a->buffer, b->buffer);
  EXPECT_NE(a->gate.cap(), b->gate.cap());
  // The handles are copied out because close_channel deletes the record; a->handle must not be
  // read after it.
  const uint32_t ha = a->handle, hc = c->handle;
  EXPECT_EQ(server.close_channel(ha), 0);
  EXPECT_EQ(server.channel_count(), 2u);
  EXPECT_EQ(server.find_handle(ha), nullptr);
  EXPECT_EQ(server.close_channel(ha), TZ_CRYPTO_ERR_REFUSED);
  // new_handle skips 0, so this lookup finds no channel.
  EXPECT_EQ(server.close_channel(0), TZ_CRYPTO_ERR_REFUSED);
  // A random-number channel is not kept for the next opener either.
  EXPECT_EQ(server.close_channel(hc), 0);
  crypto_channel *d = nullptr;
  ASSERT_EQ(server.open_channel(1, &d), 0);
  EXPECT_NE(d->handle, hc);
  EXPECT_EQ(server.channel_count(), 2u);
}

} // namespace
