// The link scrambler's seed: zero draws are drawn again, at most 8 times.
#include <gtest/gtest.h>

#include "fp_ta_standins.h"
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"

namespace {

// Runs the driver's seed drawing on a scripted random source, without a chip. The draw counter
// separates the three outcomes: endless zeros stop at 8, a late seed stops at the first value that
// is not zero, and a failing source stops at 1.
TEST(KavroSeed, ZeroDrawsAreRetriedThenRefused) {
    fp_ta_standin::resetAll();
    kavro_config_tables_reset();
    g_kavro_chip_handle = {};
    // Set after the handle is emptied: the seed is written into the tables this points to.
    g_kavro_chip_handle.config = g_kavro_h_config;
    fp_ta_standin::setZeroRandom(true);
    EXPECT_EQ(pv_kavro_enable_encrypt(1), PV_ERROR_TA_GENERATE_RANDOM);
    EXPECT_EQ(fp_ta_standin::randomDraws(), 8u);
    EXPECT_EQ(g_kavro_chip_handle.encrypt_enabled, 0u);
    // Starts at 1, so a 0 below must have come from the table.
    uint16_t v = 1;
    ASSERT_TRUE(kavro_config_value(g_kavro_h_config, KAVRO_BLOCK_IMAGE, 0x0070, &v));
    EXPECT_EQ(v, 0u) << "the tables are left as they were";
    size_t zero_lines = 0;
    for (const auto& l : fp_ta_standin::logLines())
        if (l == "[PV_TA][E][pv_kavro][kavro_generate_encrypt_key] generate key is zero") ++zero_lines;
    EXPECT_EQ(zero_lines, 8u);

    // Three zero draws, then a seed.
    fp_ta_standin::resetAll();
    // Twelve bytes are three draws of four. The fourth is read low byte first: 78 56 34 12 becomes
    // 0x12345678, whose upper half lands in 0x0074.
    fp_ta_standin::queueRandom(std::vector<uint8_t>(12, 0));
    fp_ta_standin::queueRandom({0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(pv_kavro_enable_encrypt(1), PV_SUCCESS);
    EXPECT_EQ(fp_ta_standin::randomDraws(), 4u);
    EXPECT_EQ(g_kavro_chip_handle.encrypt_seed, 0x12345678u);
    ASSERT_TRUE(kavro_config_value(g_kavro_h_config, KAVRO_BLOCK_NAV, 0x0074, &v));
    EXPECT_EQ(v, 0x1234u);

    // A failing generator is a failure at once.
    fp_ta_standin::resetAll();
    fp_ta_standin::failRandom(1);
    EXPECT_EQ(pv_kavro_enable_encrypt(1), PV_ERROR_TA_GENERATE_RANDOM);
    EXPECT_EQ(fp_ta_standin::randomDraws(), 1u);
}

}  // namespace
