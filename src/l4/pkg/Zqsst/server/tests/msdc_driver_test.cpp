// The card driver against the controller and card models, in one task: it
// is found through the registry's probe and driven through its seven
// operations; identification of an eMMC and an SD card, transfers, erase,
// write protection, faults and the console lines.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <l4host/device_model.h>
#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "msdc/blkdev.h"
#include "msdc/msdc.h"
#include "msdc_model.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::msdc::CardKind;

// One task for the whole program: the static initialiser joins the first calling thread to it
// once, and later calls only return it.
l4h::testing::TestTask &task() {
  static l4h::testing::TestTask t("sst_service");
  static bool joined = (t.join_current_thread(), true);
  (void)joined;
  return t;
}

// Registered before main, and nothing has touched a register since.
const int g_registered_before_main = blkdev_count();

// The same seed gives the same bytes on every run, so a failure can be repeated.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b)
    x = static_cast<uint8_t>(rng());
  return b;
}

constexpr uint64_t kEmmcBlocks = 1u << 22; // 2 GiB
// 2097152 blocks of 512 bytes, 1 GiB.
constexpr uint64_t kSdBlocks = 1u << 21;

// Tests that need a card call boot, which installs new models and runs the driver's init on them;
// tests may then inject faults through models.controller and look at the stored blocks through
// models.card.
class MsdcDriver : public ::testing::Test {
protected:
  void SetUp() override {
    task();
    l4h_set_time_scale(0.001);
  }
  // Host 0 has to be released after each test, because init on a host that is already up returns
  // MSDC_ERR_NODEV and the next boot would fail.
  void TearDown() override { msdc_deinit(0); }
  // Plugs the models in and initialises host 0 and its card through the
  // registry; returns the console output.
  std::string boot(CardKind kind, uint64_t blocks, int *result = nullptr) {
    // The models must be in place before init, which already talks to the card to identify it.
    models = sim::msdc::install(kind, blocks);
    ops = blkdev_lookup("MTK6795_MMC0");
    EXPECT_NE(ops, nullptr);
    if (ops == nullptr)
      return {};
    ::testing::internal::CaptureStdout();
    // Only the init call runs under the capture, so the returned text holds just its console
    // lines.
    const int r = ops->init(0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A caller that passes result judges it itself; otherwise a non-zero init fails the test and
    // prints the console output.
    if (result != nullptr)
      *result = r;
    else
      EXPECT_EQ(0, r) << out;
    return out;
  }
  mmc_card *card() { return mmc_get_card(0); }

  sim::msdc::Models models;
  const blkdev_ops *ops = nullptr;
};

TEST_F(MsdcDriver, RegisteredAtStartUpWithoutTouchingTheDevice) {
  EXPECT_EQ(1, g_registered_before_main);
  // With the trace on, a register access made by either lookup would leave an entry.
  l4h::io_set_trace(true);
  EXPECT_EQ(nullptr, blkdev_lookup("MTK6795_NONE"));
  EXPECT_NE(nullptr, blkdev_lookup("MTK6795_MMC0"));
  EXPECT_TRUE(l4h::io_trace().empty()); // a probe looks the device up only
  l4h::io_set_trace(false);
}

// Follows one eMMC from identification through transfers, erase, self-test, write protection and
// range checks. The steps share the card's contents, so their order and block numbers matter.
TEST_F(MsdcDriver, IdentifiesAnEmmcAndMovesData) {
  const std::string out = boot(CardKind::Emmc, kEmmcBlocks);
  EXPECT_NE(out.find("[msdc_init]: msdc0 Host controller intialization start in preloader\n"), std::string::npos);
  EXPECT_NE(out.find("[msdc_init]: msdc0 Host controller intialization done in preloader\n"), std::string::npos);
  // The driver asks for 52 MHz and the clock it gets is 50 MHz; both figures are in the line.
  EXPECT_NE(out.find("[SD0] SET_CLK(52000kHz): SCLK(50000kHz) MODE(0) DDR(0) DIV(1)"), std::string::npos) << out;
  EXPECT_NE(out.find("[SD0] Bus Width: 8\n"), std::string::npos);
  EXPECT_NE(out.find("[SD0] Pins mode(2), none(0), down(1), up(2), keep(3)\n"), std::string::npos);
  mmc_card *c = card();
  EXPECT_EQ(0x15u, c->cid.manfid);
  EXPECT_STREQ("ZQMC16", c->cid.prod_name);
  EXPECT_EQ(2004u, c->cid.year);
  EXPECT_EQ(3u, c->cid.month);
  EXPECT_EQ(0x12345678u, c->cid.serial);
  EXPECT_EQ(kEmmcBlocks, c->nblks); // SEC_COUNT
  EXPECT_EQ(MMC_CARD_MMC | MMC_CARD_BLOCKADDR | MMC_CARD_HIGHSPEED | MMC_CARD_BUS8, c->flags);
  EXPECT_EQ(1, models.card->ext_csd()[185]); // HS_TIMING
  EXPECT_EQ(2, models.card->ext_csd()[183]); // BUS_WIDTH, 8 bits
  blkdev_info info{};
  ASSERT_EQ(0, ops->info(0, &info));
  // 4194304 blocks * 512 = 2147483648 bytes.
  EXPECT_EQ(kEmmcBlocks * 512, info.capacity);
  EXPECT_EQ(52000000u, info.max_rate);

  // Longer than one transfer of the host (1024 blocks).
  const Bytes data = random_bytes(1500 * 512, 7);
  // 1500 blocks cannot go out in one piece: at least 1024 and 476. The split must carry both the
  // block address and the buffer position forward.
  ASSERT_EQ(0, ops->write(0, 100, 1500, data.data()));
  Bytes back(data.size());
  ASSERT_EQ(0, ops->read(0, 100, 1500, back.data()));
  EXPECT_TRUE(back == data);
  // Looks at the last block, 1599, in the card model itself. A write and a read that were wrong in
  // the same way would still agree with each other, but not with this.
  const auto stored = models.card->block(100 + 1499);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.end() - 512));

  // Erases blocks 100 to 199. Block 150 lies inside and reads as zeros; block 200 is the first one
  // after the range and must keep the random data written above.
  ASSERT_EQ(0, ops->erase(0, 100, 100));
  EXPECT_EQ((std::array<uint8_t, 512>{}), models.card->block(150));
  EXPECT_NE((std::array<uint8_t, 512>{}), models.card->block(200));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, mmc_selftest(c, 5000));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("self-test of block 5000: PASS"), std::string::npos);

  uint32_t bits = 0;
  ASSERT_EQ(0, mmc_set_write_prot(c, 8192));
  ASSERT_EQ(0, mmc_send_write_prot(c, 8192, &bits));
  // Bit 0 belongs to the group that holds the addressed block.
  EXPECT_EQ(1u, bits & 1);
  const Bytes other = random_bytes(512, 9);
  // The write reports success although the block is protected, so only the card's contents show
  // that it had no effect. Block 8192 was not written before and is still all zeros.
  EXPECT_EQ(0, ops->write(0, 8192, 1, other.data()));
  EXPECT_EQ((std::array<uint8_t, 512>{}), models.card->block(8192)); // protected: unchanged
  ASSERT_EQ(0, mmc_clr_write_prot(c, 8192));
  ASSERT_EQ(0, mmc_send_write_prot(c, 8192, &bits));
  EXPECT_EQ(0u, bits);

  // Past the card's end: refused whole, and the card sees nothing.
  const uint32_t commands = models.card->commands();
  // Starts on the last block and asks for two, so it is one block too long.
  EXPECT_EQ(MMC_ERR_RANGE, ops->read(0, static_cast<uint32_t>(kEmmcBlocks - 1), 2, back.data()));
  // The first block number that no longer exists.
  EXPECT_EQ(MMC_ERR_RANGE, ops->write(0, static_cast<uint32_t>(kEmmcBlocks), 1, data.data()));
  // Ten blocks are left from this start, and eleven are asked for.
  EXPECT_EQ(MMC_ERR_RANGE, ops->erase(0, static_cast<uint32_t>(kEmmcBlocks - 10), 11));
  EXPECT_EQ(commands, models.card->commands());

  EXPECT_EQ(MSDC_ERR_NODEV, ops->init(0)); // a second init
  ops->nop();
}

TEST_F(MsdcDriver, IdentifiesAnSdCard) {
  const std::string out = boot(CardKind::Sd, kSdBlocks);
  mmc_card *c = card();
  // Unlike the eMMC, the SD card ends up on a 4-bit bus.
  EXPECT_EQ(MMC_CARD_SD | MMC_CARD_BLOCKADDR | MMC_CARD_HIGHSPEED | MMC_CARD_BUS4, c->flags);
  EXPECT_EQ(1u, c->csd_struct);
  // 2097152 blocks are 1 GiB, or 2048 units of 512 KiB, which makes C_SIZE 2047.
  EXPECT_EQ(kSdBlocks, c->nblks); // (C_SIZE + 1) x 512 KiB
  EXPECT_EQ(0x1234u, c->rca);
  EXPECT_EQ(2015u, c->cid.year);
  EXPECT_STREQ("ZQSD8", c->cid.prod_name);
  EXPECT_NE(out.find("[SD0] Bus Width: 4\n"), std::string::npos);
  EXPECT_NE(out.find("[SD0] SET_CLK(50000kHz): SCLK(50000kHz)"), std::string::npos) << out;
  const Bytes data = random_bytes(64 * 512, 3);
  ASSERT_EQ(0, ops->write(0, 7, 64, data.data()));
  Bytes back(data.size());
  ASSERT_EQ(0, ops->read(0, 7, 64, back.data()));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(0, ops->erase(0, 7, 1));
  EXPECT_EQ((std::array<uint8_t, 512>{}), models.card->block(7));
}

// Each row of the table injects one fault into the same 8-block read and gives the result and a
// piece of console output to expect. The blocks are written once, before any fault is set.
TEST_F(MsdcDriver, FaultsAreRetriedTunedOrReported) {
  boot(CardKind::Emmc, kEmmcBlocks);
  const Bytes data = random_bytes(8 * 512, 11);
  ASSERT_EQ(0, ops->write(0, 64, 8, data.data()));
  Bytes back(data.size());
  struct Case {
    const char *what;
    sim::msdc::Faults faults;
    int expect;
    // One CRC error is recovered by tuning and the read succeeds; three in a row use up the tries
    // and the error reaches the caller.
    const char *line;
  } cases[] = {
      {"one data CRC error", {.data_crc_from = 1, .data_crc_count = 1}, 0, "<TUNE_BREAD>"},
      {"three in a row", {.data_crc_from = 1, .data_crc_count = 3}, MMC_ERR_BADCRC, "DAT CRC error"},
      {"a data time-out", {.data_timeout_at = 1}, 0, "<TUNE_BREAD>"},
      {"a command time-out", {.cmd_timeout_opcode = 18}, MMC_ERR_CMDTMO, "[SD0] CMD(18): RSP(1) ERR(CMDTO) AUTO(2)"},
      {"a response CRC error", {.cmd_crc_opcode = 18}, 0, "[SD0] CMD(18): RSP(1) ERR(BADCRC)"},
      {"a card stuck in the data state", {.stuck_in_data = true}, 0, ""},
      {"a FIFO that over-reports", {.fifo_overreport = true}, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The model numbers its transfers from installation, while the table counts from the next one.
    // With 12 transfers done, data_crc_from = 1 becomes 13. Rows that do not use a fault keep its
    // zero, which must not be shifted.
    const uint32_t before = models.controller->transfers();
    sim::msdc::Faults f = c.faults;
    if (f.data_crc_count)
      f.data_crc_from += static_cast<int>(before);
    if (f.data_timeout_at)
      f.data_timeout_at += static_cast<int>(before);
    models.controller->set_faults(f);
    // An exactly sized heap buffer: a write past it is caught.
    Bytes exact(data.size());
    ::testing::internal::CaptureStdout();
    const int r = ops->read(0, 64, 8, exact.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.expect, r) << out;
    // A failed read promises nothing about the buffer, so the data is compared only on success.
    if (c.expect == 0) {
      EXPECT_TRUE(exact == data);
    }
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // Holds for the failing rows too: after an error the driver must bring the card back, or the
    // next command would find it in the wrong state.
    EXPECT_EQ(4u, models.card->state()); // back in the transfer state
    // Removes the fault so that it cannot fire in the next row.
    models.controller->set_faults({});
  }
  // A write CRC error halves the clock before the next try.
  models.controller->set_faults({.data_crc_from = static_cast<int>(models.controller->transfers()) + 1,
                                 .data_crc_count = 1});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, ops->write(0, 64, 8, data.data()));
  // Half of the 50000 kHz reached at identification.
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("SET_CLK(25000kHz)"), std::string::npos);
  // Reads the blocks back to show that the second try stored the data.
  ASSERT_EQ(0, ops->read(0, 64, 8, back.data()));
  EXPECT_TRUE(back == data);

  // A switch error, or a read-back that differs, gives 4.
  models.controller->set_faults({.switch_error = true});
  EXPECT_EQ(MMC_ERR_INVALID, mmc_switch(card(), 179, 1, 1));
  models.controller->set_faults({.readback_mismatch = true});
  EXPECT_EQ(MMC_ERR_INVALID, mmc_switch(card(), 185, 1, 1));
  models.controller->set_faults({});
  // The same switch as the first one, now without a fault, succeeds; the failure above therefore
  // came from the injected error.
  EXPECT_EQ(0, mmc_switch(card(), 179, 1, 1));
}

TEST_F(MsdcDriver, RegisterDumpAndMissingWindows) {
  boot(CardKind::Emmc, kEmmcBlocks);
  ::testing::internal::CaptureStdout();
  msdc_dump_register(msdc_get_host(0));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Reg[0] MSDC_CFG = 0x"), std::string::npos);
  // The dump lists this register by name but does not read it.
  EXPECT_NE(out.find("Reg[18] MSDC_TXDATA = not read\n"), std::string::npos);
  EXPECT_NE(out.find("Reg[224] EMMC50_CFG4 = 0x"), std::string::npos);
  EXPECT_NE(out.find(" mux[0x10000070][should be 0x02060301]=0x0\n"), std::string::npos); // no such resource
  // 45 + 80 + 5 = 130 lines; adding or removing a line in the dump changes this figure.
  EXPECT_EQ(45u + 40u * 2u + 5u, static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));

  // A host whose device has no register window.
  l4h::io_add_device({"MTK6795_MMC2", {}, nullptr});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(MSDC_ERR_NODEV, msdc_init(2));
  ::testing::internal::GetCapturedStdout();
}

// Pure arithmetic, so it needs neither the fixture nor the models.
TEST(MsdcFigures, TranSpeedAndDataTimeoutByHand) {
  struct {
    // The low three bits select the unit and the next four the multiplier. 0x32 is unit 2 (10 MHz)
    // and multiplier code 6 (2.5), giving 25 MHz. 0x07 and 0x00 have multiplier code 0, which
    // gives 0 Hz.
    uint32_t tran_speed, hz;
  } speeds[] = {{0x32, 25000000}, {0x2A, 20000000}, {0x5A, 50000000}, {0x08, 100000}, {0x0B, 100000000}, {0x07, 0}, {0x00, 0}};
  for (auto s : speeds)
    EXPECT_EQ(s.hz, mmc_tran_speed_hz(s.tran_speed)) << s.tran_speed;
  // 100 ms at 50 MHz: 5 000 000 cycles -> (5000000 + 0xFFFFF) >> 20 = 5 units.
  EXPECT_EQ(5u, msdc_timeout_units(100000000, 0, 50000000, 0));
  // A last argument of 1 doubles the units for the same time and clock: 5 becomes 10.
  EXPECT_EQ(10u, msdc_timeout_units(100000000, 0, 50000000, 1));
  // At the minimum clock (259 067 Hz): 25 907 cycles, one unit.
  EXPECT_EQ(1u, msdc_timeout_units(100000000, 0, 259067, 0));
  // 4 s at 200 MHz are 800000000 cycles, 763 units, and 1526 after doubling; the result is held at
  // 255.
  EXPECT_EQ(255u, msdc_timeout_units(4000000000u, 0, 200000000, 1));
}

} // namespace
