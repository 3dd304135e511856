// Sensor bring-up through the main dispatcher, for every kavro variant: the
// driver runs in a secure-world harness task of the whole phone (stored
// objects and log lines through the real services), the SPI controller,
// the chip and the timer are models in this process.
#include <cstring>
#include <vector>

#include "pv_algo_fake.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_spi/pv_sensor.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_user/pv_user.h"
#include "sensor_rig.h"
#include "zqtsfs/file_cipher.h"

namespace {

using namespace teesim::testsupport;

class PvDispatchSensor : public SensorRig {
protected:
    uint32_t command(uint32_t id) {
        uint32_t r = 1;
        secure([&] { r = pv_ta_invoke_cmd_entry_point(id, pv_payload{payload.data(), 4096}); });
        return r;
    }
    // The sandbox file of a stored object, by its enciphered name.
    std::filesystem::path file_of(const std::string& name) {
        std::string stored;
        secure([&] {
            std::vector<uint8_t> c(name.size());
            in_sst_cipher_data(reinterpret_cast<const unsigned char*>(name.data()), c.data(), static_cast<int>(c.size()));
            stored = hex(c.data(), c.size());
        });
        return dir / "data" / "fs" / "data" / "kvb" / "tee_05" / stored;
    }
    // INIT with a stored auth token: its user and authenticator ids, or 0, 0
    // when the token does not load.
    std::pair<uint64_t, uint64_t> init_ids() {
        secure([] { g_user_id = g_authenticator_id = 0; });
        std::fill(payload.begin(), payload.end(), 0);
        EXPECT_EQ(command(PV_CMD_INIT), PV_SUCCESS) << logs();
        std::pair<uint64_t, uint64_t> ids;
        secure([&] { ids = {g_user_id, g_authenticator_id}; });
        return ids;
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

TEST_F(PvDispatchSensor, InitLoadsTheAuthTokenAndGoesOnWithoutAGoodOne) {
    plug(KAVRO_ID_H);
    ASSERT_EQ(command(PV_CMD_DETECT_SENSOR), PV_SUCCESS);
    secure([] {
        uint8_t record[PV_AUTH_TOKEN_RECORD_SIZE];
        ASSERT_EQ(pv_so_get_auth_token_pdu(record, sizeof record, 0x1111222233334444ull, 0x5555666677778888ull),
                  PV_SUCCESS);
        ASSERT_EQ(pv_so_save_persistent_object("auth_token.so", record, sizeof record), PV_SUCCESS);
    });
    EXPECT_EQ(init_ids(), (std::pair<uint64_t, uint64_t>{0x1111222233334444ull, 0x5555666677778888ull}));

    // One bit flipped in the stored file: the load fails, INIT goes on.
    const auto token = file_of("auth_token.so");
    std::vector<uint8_t> good = read_bytes(token);
    ASSERT_FALSE(good.empty());
    std::vector<uint8_t> flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    write_bytes(token, flipped);
    EXPECT_EQ(init_ids(), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_load_auth_token] Load secure id failed"));

    // Another object's file under that name: refused the same way.
    const auto otp = file_of("pv_otp_info.so");
    ASSERT_TRUE(std::filesystem::exists(otp));
    write_bytes(token, read_bytes(otp));
    EXPECT_EQ(init_ids(), (std::pair<uint64_t, uint64_t>{0, 0}));
    write_bytes(token, good);
    EXPECT_EQ(init_ids().first, 0x1111222233334444ull);
}

TEST_F(PvDispatchSensor, NoChipOnTheBus) {
    plug(0x2209);
    EXPECT_EQ(command(PV_CMD_DETECT_SENSOR), PV_ERROR_SENSOR_NOT_AVAILABLE);
    EXPECT_EQ(word(12), PV_ERROR_SENSOR_NOT_AVAILABLE);
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta][pv_ta_detect_sensor] exit. err=PV_ERROR_SENSOR_NOT_AVAILABLE"));
}

}  // namespace
