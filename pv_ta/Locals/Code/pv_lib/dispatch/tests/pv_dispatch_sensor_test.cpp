// Sensor bring-up through the main dispatcher, for every kavro variant: the
// driver runs in a secure-world harness task of the whole phone (stored
// objects and log lines through the real services), the SPI controller,
// the chip and the timer are models in this process.
#include <cstring>
#include <vector>

#include "pv_algo_fake.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_spi/pv_sensor.h"
#include "sensor_rig.h"

namespace {

class PvDispatchSensor : public SensorRig {
protected:
    uint32_t command(uint32_t id) {
        uint32_t r = 1;
        secure([&] { r = pv_ta_invoke_cmd_entry_point(id, pv_payload{payload.data(), 4096}); });
        return r;
    }
    uint32_t word(uint32_t at) const { return pv_get_u32(payload.data() + at); }
    uint16_t half(uint32_t at) const { return static_cast<uint16_t>(payload[at] | payload[at + 1] << 8); }
    std::vector<uint8_t> payload = std::vector<uint8_t>(4096, 0);
};

TEST_F(PvDispatchSensor, DetectAndInitOfEveryVariant) {
    for (const auto& v : sim::kavro::kVariants) {
        plug(v.id);
        std::fill(payload.begin(), payload.end(), 0xCD);
        ASSERT_EQ(command(PV_CMD_DETECT_SENSOR), PV_SUCCESS) << v.name << logs();
        EXPECT_EQ(word(12), PV_SUCCESS);
        // The configuration record of the detected type, from payload byte 56.
        const uint8_t* record = payload.data() + 56;
        const uint32_t type = v.chip_type;
        EXPECT_EQ(pv_get_u32(record), type) << v.name;
        EXPECT_EQ(pv_get_u32(record + 20), 0u) << v.name << ": no navigation mode";
        EXPECT_EQ(pv_get_u32(record + 76), type == 14 ? 75u : 65u) << v.name;
        EXPECT_EQ(pv_get_u32(record + 84), type == 14 ? 20u : 15u) << v.name;
        EXPECT_EQ(half(56 + 126), type == 14 ? 300 : type == 10 ? 400 : 600) << v.name;
        EXPECT_EQ(half(56 + 128), type == 14 ? 150 : type == 10 ? 200 : 300) << v.name;
        EXPECT_EQ(payload[56 + 172], 0xCD) << v.name << ": nothing past the record";

        // INIT without an OTP copy from the normal world: the chip's copy
        // comes back (32 bytes), with the geometry and vendor id.
        std::fill(payload.begin(), payload.end(), 0);
        ASSERT_EQ(command(PV_CMD_INIT), PV_SUCCESS) << v.name << logs();
        EXPECT_EQ(word(60), v.rows) << v.name;
        EXPECT_EQ(word(64), v.cols) << v.name;
        EXPECT_EQ(word(68), g_sensor.nav_rows) << v.name;
        EXPECT_EQ(word(72), g_sensor.nav_cols) << v.name;
        EXPECT_EQ(payload[58], 0) << v.name << ": the kavro family's raw layout";
        EXPECT_EQ(word(124), 32u) << v.name;
        EXPECT_NE(std::vector<uint8_t>(payload.begin() + 92, payload.begin() + 124), std::vector<uint8_t>(32, 0));
    }
    // No stored auth token on a fresh phone: logged, INIT goes on.
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_load_auth_token] Load secure id failed"));
}

TEST_F(PvDispatchSensor, NoChipOnTheBus) {
    plug(0x2209);
    EXPECT_EQ(command(PV_CMD_DETECT_SENSOR), PV_ERROR_SENSOR_NOT_AVAILABLE);
    EXPECT_EQ(word(12), PV_ERROR_SENSOR_NOT_AVAILABLE);
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_detect_sensor] exit. err=PV_ERROR_SENSOR_NOT_AVAILABLE"));
}

}  // namespace
