// The chip operation table: defaults, the kavro slots of this build, and
// the byte checksum.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <vector>

#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_spi/pv_spi_function.h"

namespace {

// Views the operation table as a plain array of pointers so that the tests can walk it by slot
// number, which relies on every member being one pointer wide. The first test fills a table,
// checks that the default slots are not null, compares a number of kavro slots by function, and
// then calls a few slots for their effects. The second test covers the byte checksum, including
// its wrap-around.
void** slots(pv_spi_function_t* t) { return reinterpret_cast<void**>(t); }

// A placeholder for read_register. Since the defaults leave that slot alone, finding the kavro
// function there later proves that the kavro step replaced it.
uint32_t marker(uint16_t, uint32_t, uint8_t*) { return 77; }

TEST(PvSpiFunction, DefaultsThenTheKavroSlots) {
    pv_spi_function_t table{};
    table.read_register = marker;  // slots 60-62 are not touched by the defaults
    ASSERT_EQ(pv_spi_function_init(&table), PV_SUCCESS);
    void** s = slots(&table);
    const std::vector<int> kavro = {0,  2,  4,  5,  8,  13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                    28, 29, 30, 31, 32, 33, 34, 35, 36, 38, 39, 48, 49, 50, 52, 53, 59, 60, 61, 62, 65};
    for (int i = 0; i < static_cast<int>(PV_SPI_FUNCTION_SLOTS); ++i) {
        const bool ours = std::find(kavro.begin(), kavro.end(), i) != kavro.end();
        // The listed slots are exempt from the null check; several of them are compared by
        // function below.
        if (!ours) {
            EXPECT_NE(s[i], nullptr) << i;
        }
    }
    EXPECT_EQ(table.get_chip_id, &pv_kavro_get_chip_id);
    EXPECT_EQ(table.chip_init, &pv_kavro_chip_init);
    EXPECT_EQ(table.detect_sensor, &pv_kavro_detect_sensor);
    EXPECT_EQ(table.read_register, &pv_kavro_read_register);
    EXPECT_EQ(table.write_register, &pv_kavro_write_register);
    EXPECT_EQ(table.enable_hw_encrypt, &pv_kavro_enable_encrypt);
    EXPECT_EQ(table.esd_check, &pv_kavro_esd_check);
    EXPECT_EQ(table.set_mode, &pv_kavro_set_mode);
    EXPECT_EQ(table.get_irq_type, &pv_kavro_get_irq_type);
    EXPECT_EQ(table.clear_irq, &pv_kavro_clear_irq);
    EXPECT_EQ(table.get_speed, &pv_kavro_f_series_get_speed);
    EXPECT_EQ(table.chip_config_init, &pv_kavro_chip_config_init);

    // A slot the family does not implement returns 0 and changes nothing.
    uint8_t buf[16];
    // The fill pattern reveals any write made through the buffer by a slot that should do nothing.
    std::memset(buf, 0xAB, sizeof buf);
    EXPECT_EQ(table.download_fw(buf), PV_SUCCESS);
    EXPECT_EQ(table.get_hbd(), PV_SUCCESS);
    EXPECT_EQ(table.get_fw_version(buf, 10), PV_SUCCESS);
    uint8_t c = 1, d = 2;
    EXPECT_EQ(table.read_byte(0x10, &c), PV_SUCCESS);
    // d is never passed on, so the sum stays 3 exactly when c is still 1.
    EXPECT_EQ(c + d, 3);
    for (uint8_t x : buf) EXPECT_EQ(x, 0xAB);
    // Trivial kavro slots; the ESD check reports no event.
    uint8_t flag = 9;
    // flag starts at 9, so the 0 must have been written by the call.
    EXPECT_EQ(table.esd_check(&flag), PV_SUCCESS);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(table.init_finished(), PV_SUCCESS);
    EXPECT_EQ(table.pre_get_image(), PV_SUCCESS);

    EXPECT_EQ(pv_spi_function_init(nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_spi_function_customize(nullptr), PV_ERROR_BAD_PARAMS);
}

TEST(PvSpiFunction, Checksum) {
    std::vector<uint8_t> ff(300, 0xFF);
    // The sum wraps at 16 bits: 300 * 255 = 76500, and 76500 - 65536 = 10964.
    EXPECT_EQ(pv_spi_cal_checksum(ff.data(), 300), 10964u);
    EXPECT_EQ(pv_spi_cal_checksum(ff.data(), 0), 0u);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(pv_spi_cal_checksum(bytes, 3), 6u);
}

}  // namespace
