// Name tables, interrupt-type names and the integer square root.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pv_platform/pv_names.h"

namespace {

// Holding the lookup function in the row lets one loop check several tables that share the same
// signature.
struct NameCase {
    const char* (*lookup)(uint32_t);
    uint32_t code;
    const char* name;
};

TEST(PvNames, TablesAndCatchAllRows) {
    // Many rows sit on the edge of a table, pairing the last named code with the first one past
    // it, such as keys 5 and 6. Error codes 1072, 1073 and 1082 are gaps inside the range, so a
    // lookup that only checked the upper bound would fail on them.
    const NameCase cases[] = {
        {pv_strerror, 0, "PV_SUCCESS"},
        {pv_strerror, 1003, "PV_ERROR_BAD_PARAMS"},
        {pv_strerror, 1071, "PV_ERROR_INVALID_FP_ID"},
        {pv_strerror, 1072, "INVALID_ERROR"},
        {pv_strerror, 1073, "INVALID_ERROR"},
        {pv_strerror, 1074, "PV_ERROR_NATIVE_SERVICE_BASE"},
        {pv_strerror, 1082, "INVALID_ERROR"},
        {pv_strerror, 1083, "PV_ERROR_NO_GROUP_ID"},
        {pv_strerror, 1084, "INVALID_ERROR"},
        {pv_strcmd, 1000, "PV_CMD_DETECT_SENSOR"},
        {pv_strcmd, 1033, "PV_CMD_TEST_SPI_RW,"},
        {pv_strcmd, 1063, "PV_CMD_TEST_READ_FW"},
        {pv_strcmd, 1064, "PV_CMD_NAVIGATE"},
        {pv_strcmd, 1079, "PV_CMD_UPDATE_STITCH"},
        {pv_strcmd, 1080, "INVALID_CMD_ID"},
        {pv_strcmd, 999, "INVALID_CMD_ID"},
        {pv_strmode, 0, "MODE_IMAGE"},
        {pv_strmode, 11, "MODE_MAX"},
        {pv_strmode, 12, "INVALID_MODE"},
        {pv_strmode, 1000, "INVALID_MODE"},
        {pv_stroperation, 0, "OPERATION_ENROLL"},
        {pv_stroperation, 38, "OPERATION_TEST_RAW_DATA"},
        {pv_stroperation, 39, "OPERATION_TEST_SENSOR_VALIDITY"},
        {pv_stroperation, 43, "OPERATION_TEST_DATA_NOISE"},
        {pv_stroperation, 44, "OPERATION_NONE"},
        {pv_stroperation, 45, "OPERATION_INVAILD"},
        {pv_stroperation, 46, "INVALID_OPERATION"},
        {pv_strnav, 10, "PV_NAV_DOUBLE_CLICK"},
        {pv_strnav, 11, "INVALID_NAV_CODE"},
        {pv_strkey, 5, "PV_KEY_CAMERA"},
        {pv_strkey, 6, "INVALID_KEY_CODE"},
        {pv_strnavmode, 3, "PV_NAV_MODE_XY"},
        {pv_strnavmode, 4, "PV_NAV_MODE_Z"},
        {pv_strnavmode, 7, "PV_NAV_MODE_XYZ"},
        {pv_strnavmode, 8, "PV_NAV_MODE_MAX"},
        {pv_strchiptype, 14, "PV_CHIP_KAVRO_H"},
        {pv_strchiptype, 19, "PV_CHIP_UNKNOWN"},
    };
    for (const auto& c : cases) {
        // Compares whole strings, including the comma that ends the name for 1033. The printed
        // code does not say which table failed, as several tables share small codes.
        EXPECT_STREQ(c.lookup(c.code), c.name) << c.code;
    }
}

TEST(PvNames, EveryNamedErrorCodeHasItsOwnName) {
    int named = 0;
    // The range holds 85 codes, so the count of 80 below leaves five that fall to the catch-all.
    // Adding or removing a named code in this range means changing that count.
    for (uint32_t code = 1000; code <= 1084; ++code) {
        const std::string name = pv_strerror(code);
        if (name != "INVALID_ERROR") {
            ++named;
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test.
            EXPECT_EQ(name.rfind("PV_ERROR_", 0), 0u) << code;
        }
    }
    EXPECT_EQ(named, 80);  // 81 rows with PV_SUCCESS, plus the catch-all
    // Type 18 is the last with a name of its own; 19 gives the catch-all in the table test above.
    for (uint32_t type = 0; type <= 18; ++type) EXPECT_STRNE(pv_strchiptype(type), "PV_CHIP_UNKNOWN");
}

TEST(PvNames, InterruptTypes) {
    // Names are joined from the lowest bit up: 0x82 is 0x02 plus 0x80 and gives two names. Bit 0x1
    // adds no text, so alone it yields an empty string. Five names still come out in full, while
    // adding 0x40 to them gives the invalid text.
    const struct {
        uint32_t type;
        const char* text;
    } cases[] = {
        {0x82, "[PV_IRQ_FINGER_DOWN_MASK][PV_IRQ_IMAGE_MASK]"},
        {0x1, ""},
        {0x8000000, "[PV_IRQ_UPDATE_BASE_MASK]"},
        {0x2 | 0x4 | 0x8 | 0x10 | 0x20, "[PV_IRQ_FINGER_DOWN_MASK][PV_IRQ_FINGER_UP_MASK][PV_IRQ_MENUKEY_DOWN_MASK]"
                                          "[PV_IRQ_MENUKEY_UP_MASK][PV_IRQ_BACKKEY_DOWN_MASK]"},
        {0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40, "INVALID_IRQ_TYPE"},
        {0xFFFFFFFF, "INVALID_IRQ_TYPE"},
    };
    for (const auto& c : cases) EXPECT_STREQ(pv_strirq(c.type), c.text) << std::hex << c.type;
}

TEST(PvSqrt, FloorOfTheRoot) {
    // The large rows pin the top of the range: 0xFFFFFFFF squared is 0xFFFFFFFE00000001, so that
    // value has root 0xFFFFFFFF and the one just below it has 0xFFFFFFFE.
    const struct {
        uint64_t x;
        uint32_t root;
    } cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4},
        {1ull << 40, 1u << 20}, {(1ull << 40) - 1, (1u << 20) - 1},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu}, {0xFFFFFFFE00000001ull, 0xFFFFFFFFu},
        {0xFFFFFFFE00000000ull, 0xFFFFFFFEu},
    };
    for (const auto& c : cases) EXPECT_EQ(pv_sqrt(c.x), c.root) << c.x;
    // Values this small are exact in a double, so truncating std::sqrt gives the true floor. Near
    // 64 bits the conversion would round, which is why those cases are written out above.
    for (uint64_t x = 0; x < 100000; x += 7) {
        EXPECT_EQ(pv_sqrt(x), static_cast<uint32_t>(std::sqrt(static_cast<double>(x)))) << x;
    }
}

}  // namespace
