// Detection, initialisation and OTP of every kavro variant on the chip
// model, with the stored OTP copy in the phone's storage: the OTP paths
// (stored copy, the normal world's copy, the chip), the OTP forms and
// checks, vendor rows, and a sensor that stops answering.
#include <gtest/gtest.h>

#include <cstring>

#include "kavro_f_series/kavro_bus.h"
#include "pv_platform/pv_platform.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_sensor.h"
#include "sensor_rig.h"

namespace {

using namespace teesim::testsupport;
using sim::kavro::Otp;
using Bytes = std::vector<uint8_t>;

// One timer pause of n ms: zq_msleep reads the counter 6501 times a millisecond.
constexpr uint64_t kReadsPerMs = 6501;

// Both results start at 1 so that a step that didn't run is not taken for one that passed:
// bring_up skips INIT when detection fails, and init then keeps its 1.
struct Init {
    uint32_t detect = 1, init = 1;
    uint8_t hal[32] = {};
    // Goes both ways. It is 32 on entry when a normal world's copy is offered and 0 otherwise;
    // after INIT the tests read it as the length handed out, which stays 0 when INIT fails.
    uint32_t hal_length = 0;
};

// Driver calls go through secure(), and results are read back through three views: the driver's
// handle, the stored object and the chip model's registers. A test can therefore tell which of the
// three OTP sources was used.
class KavroChip : public SensorRig {
protected:
    // DETECT_SENSOR then INIT, as the dispatcher runs them, with the normal
    // world's OTP copy.
    Init bring_up(const uint8_t* hal = nullptr) {
        // A fresh record for each boot. Without a copy, hal stays all zero and its length 0, which
        // is how the tests ask for a boot with nothing from the normal world.
        Init r;
        if (hal != nullptr) {
            std::memcpy(r.hal, hal, 32);
            r.hal_length = 32;
        }
        secure([&] {
            r.detect = g_spi_function.detect_sensor();
            // INIT depends on what detection recorded, so it runs only after a successful
            // detection. The same hal buffer is input and output: a copy passed in may be replaced
            // by the one INIT hands out.
            if (r.detect == PV_SUCCESS) r.init = g_spi_function.chip_init(nullptr, nullptr, r.hal, &r.hal_length);
        });
        return r;
    }
    Bytes stored_otp() {
        Bytes out;
        secure([&] {
            uint8_t* d = nullptr;
            uint32_t n = 0;
            // A failed load leaves out empty, so comparing with a 32-byte OTP fails instead of
            // reading stale data. The bytes are copied before d is released below.
            if (pv_so_load_persistent_object("pv_otp_info.so", &d, &n) == PV_SUCCESS) out.assign(d, d + n);
            pv_free(d);
        });
        return out;
    }
    Bytes handle_otp() {
        Bytes out(32);
        // The length has to be the full 32 bytes; a request for 31 is refused, as the identity
        // test shows.
        secure([&] { EXPECT_EQ(g_spi_function.get_sensor_otp_info(out.data(), 32), PV_SUCCESS); });
        return out;
    }
    // Computes the expected normal world's copy independently of the driver. The first 16 OTP
    // bytes are the key and all 32 bytes are the plaintext. Without padding, two blocks in give
    // two blocks out, so the dump is a single line of 64 hex digits that compares directly with
    // hex().
    std::string openssl_ecb(const Otp& otp) {
        write_bytes(dir / "otp", Bytes(otp.begin(), otp.end()));
        return run("openssl enc -aes-128-ecb -nopad -K " + hex(otp.data(), 16) + " -in " + (dir / "otp").string() +
                   " | xxd -p -c 64");
    }
};

TEST_F(KavroChip, DetectionOfEveryVariant) {
    for (const auto& v : sim::kavro::kVariants) {
        plug(v.id);
        // Starts at a value other than the expected one, so a detection that never ran would fail
        // the assertion.
        uint32_t r = 1;
        secure([&] { r = g_spi_function.detect_sensor(); });
        ASSERT_EQ(r, PV_SUCCESS) << v.name;
        EXPECT_EQ(g_config.chip_type, v.chip_type) << v.name;
        EXPECT_EQ(g_config.chip_series, 1u) << v.name;
        EXPECT_EQ(g_sensor.rows, v.rows) << v.name;
        EXPECT_EQ(g_sensor.cols, v.cols) << v.name;
        // The shift binds tighter than the or. For g this gives 0x002208A1; the low byte 0xA1 is
        // the ECO version that plug uses unless a test passes another one.
        EXPECT_EQ(g_kavro_chip_handle.chip_id, 0x00220000u | v.id << 8 | 0xA1) << v.name;
        EXPECT_EQ(g_kavro_chip_handle.cur_chip_state, KAVRO_STATE_IDLE);
        EXPECT_EQ(g_kavro_chip_handle.image_speed, 9u);
    }
    // An id that is not in the variant table has to be refused, not bound to a neighbouring
    // variant.
    plug(0x2209);
    uint32_t r = 0;
    secure([&] { r = g_spi_function.detect_sensor(); });
    EXPECT_EQ(r, PV_ERROR_SENSOR_NOT_AVAILABLE);
}

TEST_F(KavroChip, FirstBootOfEveryVariantSavesTheOtpAndHandsOutItsCopy) {
    for (const auto& v : sim::kavro::kVariants) {
        // Storage outlives plug, so without this each variant after the first would find its
        // predecessor's OTP and would not be on its first boot. The result is not checked because
        // the first round may have nothing to delete.
        secure([] { pv_so_delete_persistent_object("pv_otp_info.so"); });
        plug(v.id);
        const Otp otp = sim::kavro::default_otp(v.id);
        chip_->set_otp(otp);
        const Init r = bring_up();
        ASSERT_EQ(r.detect, PV_SUCCESS) << v.name;
        ASSERT_EQ(r.init, PV_SUCCESS) << v.name << logs();
        EXPECT_EQ(g_kavro_chip_handle.otp_valid, 1u) << v.name;
        EXPECT_EQ(handle_otp(), Bytes(otp.begin(), otp.end())) << v.name;
        EXPECT_EQ(stored_otp(), Bytes(otp.begin(), otp.end())) << v.name;
        ASSERT_EQ(r.hal_length, 32u) << v.name;
        // Compares the driver's encrypted copy with openssl's output for the same OTP, so a change
        // in key, mode or byte order shows up here.
        EXPECT_EQ(hex(r.hal, 32), openssl_ecb(otp)) << v.name;
        EXPECT_EQ(chip_->otp_reads(), 2u) << v.name << ": the read, then the check";
        // The trims are not applied on this path; the DAC keeps its power-on value.
        EXPECT_EQ(chip_->reg(0x0220), 0x0008u) << v.name;
        // f goes through its own initialisation and leaves 0x0012 alone, which VariantFPath
        // checks.
        if (v.id != KAVRO_ID_F) {
            // Initialisation writes and the deglitch bypass.
            EXPECT_EQ(chip_->reg(0x0012), 0x0403u) << v.name;
            // Only bit 15 here and bit 0 of 0x0140 are compared; the other bits of these registers
            // are left open.
            EXPECT_EQ(chip_->reg(0x0130) & 0x8000, 0x8000) << v.name;
            EXPECT_EQ(chip_->reg(0x0140) & 0x0001, 0x0001) << v.name;
        }
        // 0x0008 selects the register bank: 0x1010 opens the vendor bank and 0x1111 the normal
        // one. Left in the vendor bank, later reads would return other registers at the same
        // addresses.
        EXPECT_EQ(chip_->reg(0x0008), 0x1111u) << v.name << ": back in the normal bank";
    }
}

TEST_F(KavroChip, StoredAndHalCopiesOnLaterBoots) {
    const Otp otp = sim::kavro::default_otp(KAVRO_ID_L);
    plug(KAVRO_ID_L);
    chip_->set_otp(otp);
    // first.hal, the encrypted copy handed out here, is what the normal world would keep. The
    // later boots in this test feed it back, so this one has to succeed.
    Init first = bring_up();
    ASSERT_EQ(first.init, PV_SUCCESS);

    // The stored copy is taken (one chip read), and its trims applied.
    plug(KAVRO_ID_L);
    // Plugging gives a new chip with its read count at zero, while the stored object survives. The
    // OTP must be set again, and the count below belongs to this boot alone.
    chip_->set_otp(otp);
    Init second = bring_up(first.hal);
    ASSERT_EQ(second.init, PV_SUCCESS);
    EXPECT_EQ(chip_->otp_reads(), 1u);
    // The mask 0xE00F clears bits 4 to 12. Byte 31 fills bits 4 to 11, and bit 7 of byte 19 moves
    // up by five to bit 12. With byte 31 at 0x5A and that bit set, 0x0008 becomes 0x15A8.
    EXPECT_EQ(chip_->reg(0x0220), static_cast<uint16_t>((0x0008 & 0xE00F) | (otp[31] << 4) | ((otp[19] & 0x80) << 5)));

    // Without the stored copy, the normal world's copy is accepted.
    secure([] { ASSERT_EQ(pv_so_delete_persistent_object("pv_otp_info.so"), PV_SUCCESS); });
    plug(KAVRO_ID_L);
    chip_->set_otp(otp);
    Init third = bring_up(first.hal);
    ASSERT_EQ(third.init, PV_SUCCESS);
    EXPECT_EQ(chip_->otp_reads(), 1u);
    EXPECT_EQ(chip_->reg(0x0220) >> 4 & 0xFF, otp[31]);
    EXPECT_EQ(stored_otp(), Bytes(otp.begin(), otp.end())) << "saved again";

    // A copy whose second block was altered is refused: the chip's OTP is
    // checked instead, and its trims are not applied.
    secure([] { pv_so_delete_persistent_object("pv_otp_info.so"); });
    uint8_t tampered[32];
    std::memcpy(tampered, first.hal, 32);
    // Byte 20 lies in the second 16-byte block. In ECB mode each block is decrypted on its own, so
    // the first 16 bytes still come out right and only a check that covers the second half can
    // refuse the copy.
    tampered[20] ^= 0x40;
    plug(KAVRO_ID_L);
    chip_->set_otp(otp);
    Init fourth = bring_up(tampered);
    ASSERT_EQ(fourth.init, PV_SUCCESS);
    // Two reads are the mark of the chip path, the read and its check; a boot that accepts a copy
    // makes one.
    EXPECT_EQ(chip_->otp_reads(), 2u);
    EXPECT_EQ(chip_->reg(0x0220), 0x0008u);
    EXPECT_EQ(handle_otp(), Bytes(otp.begin(), otp.end()));

    // A stored copy of another sensor is deleted, and the chip's used.
    Otp other = otp;
    // Byte 2 is among the first 16 bytes, the ones get_sensor_id returns, so this otherwise
    // identical OTP belongs to a different sensor.
    other[2] ^= 0x10;
    secure([&] { ASSERT_EQ(pv_so_save_persistent_object("pv_otp_info.so", other.data(), 32), PV_SUCCESS); });
    plug(KAVRO_ID_L);
    chip_->set_otp(otp);
    Init fifth = bring_up();
    ASSERT_EQ(fifth.init, PV_SUCCESS);
    // The saved object holds the chip's own OTP again, so the foreign copy was replaced and not
    // just ignored for this boot.
    EXPECT_EQ(stored_otp(), Bytes(otp.begin(), otp.end()));
}

TEST_F(KavroChip, FlakyAndCorruptOtp) {
    // Wrong for the first 3 reads: the init read and two checks fail, the
    // third check passes.
    plug(KAVRO_ID_E);
    chip_->set_flaky_otp(3);
    Init flaky = bring_up();
    ASSERT_EQ(flaky.init, PV_SUCCESS);
    EXPECT_EQ(chip_->otp_reads(), 4u);
    EXPECT_EQ(g_kavro_chip_handle.otp_valid, 1u);

    // Never right: 9 checks with 8 pauses of 5 ms, then the fallback.
    for (const uint16_t id : {KAVRO_ID_K, KAVRO_ID_F}) {
        secure([] { pv_so_delete_persistent_object("pv_otp_info.so"); });
        plug(id);
        chip_->set_otp(sim::kavro::corrupt_otp(id));
        // Seeds a value other than 0, so the 0 expected on k below has to come from the driver's
        // fallback.
        chip_->set_reg(0x0236, 0x1234);
        // Reset just before the boot, so that only pauses made by this detection and INIT are
        // counted.
        timer_->reset_reads();
        Init bad = bring_up();
        EXPECT_EQ(bad.init, PV_ERROR_SENSOR_TEST_FAILED);
        EXPECT_EQ(chip_->otp_reads(), 1u + 9u);
        // Pauses stand between checks and none follows the ninth: 8 x 5 ms x 6501 reads = 260040.
        // A change to the retry count or the pause length shows up here.
        EXPECT_EQ(timer_->counter_reads(), 8 * 5 * kReadsPerMs);
        EXPECT_EQ(g_kavro_chip_handle.otp_valid, 0u);
        // After the failure the handle can still be read, but bytes 26 to 28 hold the fallback's
        // values. otp_valid at 0 is what tells them from real OTP data.
        const Bytes h = handle_otp();
        EXPECT_EQ(h[26], 0xF1);
        EXPECT_EQ(h[27], 0xFB);
        EXPECT_EQ(h[28], 0x09);
        EXPECT_EQ(chip_->reg(0x0220), 8u);
        EXPECT_EQ(bad.hal_length, 0u);
        if (id == KAVRO_ID_K) {
            EXPECT_EQ(chip_->reg(0x0236), 0u);
        }
        if (id == KAVRO_ID_F) {
            uint16_t v = 0;
            // For f the fallback DAC must also be in its configuration table. Block 4 is the image
            // block, so a later image mode loads the value 8 from there.
            EXPECT_TRUE(kavro_config_value(g_kavro_f_config, 4, 0x0220, &v));
            EXPECT_EQ(v, 8u);
        }
    }
    EXPECT_TRUE(logged("OTP check failed"));
}

TEST_F(KavroChip, OtpFormsAndChecks) {
    using sim::kavro::OtpForm;
    const struct {
        uint16_t id;
        OtpForm form;
    } accepted[] = {{KAVRO_ID_E, OtpForm::Checksum}, {KAVRO_ID_E, OtpForm::Crc22}, {KAVRO_ID_G, OtpForm::Crc23},
                    {KAVRO_ID_FN, OtpForm::Crc25},   {KAVRO_ID_K, OtpForm::Crc26}, {KAVRO_ID_J, OtpForm::Crc26}};
    for (const auto& a : accepted) {
        const Otp o = sim::kavro::otp_with_form(a.id, a.form);
        secure([&] {
            // The two families check the OTP differently, so the variant's kjh flag has to pick
            // the matching function.
            const uint32_t r = sim::kavro::variant_info(a.id).kjh ? kavro_kjh_calculate_otp_crc(o.data())
                                                                   : kavro_efglfn_calculate_otp_crc(o.data());
            EXPECT_EQ(r, PV_SUCCESS) << static_cast<int>(a.form);
        });
    }
    const Otp blank = sim::kavro::blank_otp(), corrupt = sim::kavro::corrupt_otp(KAVRO_ID_E);
    secure([&] {
        EXPECT_EQ(kavro_efglfn_calculate_otp_crc(blank.data()), PV_SUCCESS);
        EXPECT_EQ(kavro_kjh_calculate_otp_crc(blank.data()), PV_SUCCESS);
        EXPECT_EQ(kavro_efglfn_check_ft_test_info(blank.data()), PV_SUCCESS);
        EXPECT_EQ(kavro_kjh_check_ft_test_info(blank.data()), PV_SUCCESS);
        EXPECT_EQ(kavro_efglfn_calculate_otp_crc(corrupt.data()), PV_ERROR_SENSOR_TEST_FAILED);
        // A good OTP of e fails the other family's check, so calling the wrong checker would
        // reject a healthy sensor.
        EXPECT_EQ(kavro_kjh_calculate_otp_crc(sim::kavro::default_otp(KAVRO_ID_E).data()), PV_ERROR_SENSOR_TEST_FAILED);
        EXPECT_EQ(kavro_efglfn_calculate_otp_crc(nullptr), PV_ERROR_BAD_PARAMS);
        // Each position is failed alone, so a checker that looked at just one of them would miss
        // the other.
        for (int b : {20, 21}) {
            EXPECT_EQ(kavro_efglfn_check_ft_test_info(sim::kavro::ft_failed_otp(KAVRO_ID_E, b).data()),
                      PV_ERROR_SENSOR_TEST_FAILED);
            EXPECT_EQ(kavro_kjh_check_ft_test_info(sim::kavro::ft_failed_otp(KAVRO_ID_K, b).data()),
                      PV_ERROR_SENSOR_TEST_FAILED);
        }
        // These can be worked by hand. A zero byte leaves the CRC at 0, inverted 0xFF; the byte
        // 0x01 leaves the polynomial 0x07, inverted 0xF8; no input at all gives the inverted start
        // value 0xFF.
        EXPECT_EQ(kavro_otp_crc8(reinterpret_cast<const uint8_t*>("\x00"), 1), 0xFF);
        EXPECT_EQ(kavro_otp_crc8(reinterpret_cast<const uint8_t*>("\x01"), 1), 0xF8);
        EXPECT_EQ(kavro_otp_crc8(nullptr, 0), 0xFF);
    });
    // crcmod's CRC-8 (polynomial 0x07, initial 0), inverted.
    const uint8_t nine[] = "123456789";
    const std::string theirs =
        run("/usr/bin/python3 -c \"import crcmod.predefined as p;print('%02x' % (p.mkCrcFun('crc-8')(b'123456789') ^ 0xFF))\"");
    EXPECT_EQ(theirs, hex(std::vector<uint8_t>{kavro_otp_crc8(nine, 9)}.data(), 1));
    // The plain CRC-8 of these nine digits is 0xF4, and 0xF4 ^ 0xFF = 0x0B. The fixed value also
    // catches a failed python run.
    EXPECT_EQ(theirs, "0b");

    // A blank OTP is accepted at INIT, loudly.
    plug(KAVRO_ID_H);
    chip_->set_otp(blank);
    EXPECT_EQ(bring_up().init, PV_SUCCESS);
    EXPECT_TRUE(logged("blank OTP accepted"));

    // The sensor validity test: CRC and factory checks on a fresh read.
    plug(KAVRO_ID_E);
    chip_->set_otp(sim::kavro::default_otp(KAVRO_ID_E));
    bring_up();
    uint32_t good = 1, failed = 0;
    secure([&] { good = g_spi_function.test_sensor_validity(); });
    // The OTP changes after INIT and without a new one, so the second validity test can fail only
    // by reading the chip again, not from the copy in the handle.
    chip_->set_otp(sim::kavro::ft_failed_otp(KAVRO_ID_E, 21));
    secure([&] { failed = g_spi_function.test_sensor_validity(); });
    EXPECT_EQ(good, PV_SUCCESS);
    EXPECT_EQ(failed, PV_ERROR_SENSOR_TEST_FAILED);
}

TEST_F(KavroChip, IdentityVendorRowsAndEco) {
    // Vendor 17 on g: the fourth row.
    plug(KAVRO_ID_G);
    chip_->set_vendor_id(17);
    ASSERT_EQ(bring_up().init, PV_SUCCESS);
    // second starts at 9 so that the expected 0 has to be written by the driver.
    uint16_t first = 0, second = 9;
    uint8_t vendor[2] = {}, id[4] = {}, sensor_id[16] = {}, otp31[31];
    secure([&] {
        EXPECT_EQ(g_spi_function.get_orientation(&first, &second), PV_SUCCESS);
        EXPECT_EQ(g_spi_function.get_vendor_id(vendor, 2), PV_SUCCESS);
        EXPECT_EQ(g_spi_function.get_chip_id(id, 4), PV_SUCCESS);
        EXPECT_EQ(g_spi_function.get_sensor_id(sensor_id, 16), PV_SUCCESS);
        EXPECT_EQ(g_spi_function.get_sensor_otp_info(otp31, 31), PV_ERROR_BAD_PARAMS);
        // sensor_id has room for 16 bytes only, so the refusal must come before anything is
        // written.
        EXPECT_EQ(g_spi_function.get_sensor_id(sensor_id, 33), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(g_spi_function.get_vendor_id(vendor, 1), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(g_spi_function.get_chip_id(id, 3), PV_ERROR_BAD_PARAMS);
    });
    EXPECT_EQ(g_kavro_chip_handle.vendor_params.vendor_id, 17u);
    EXPECT_EQ(first, 270u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(vendor[0] | vendor[1] << 8, 17);
    // The id is handed out low byte first: A1 08 22 00. The cast keeps the shift of the top byte,
    // and with it the whole expression, unsigned.
    EXPECT_EQ(id[0] | id[1] << 8 | id[2] << 16 | static_cast<uint32_t>(id[3]) << 24, 0x002208A1u);
    const Otp otp = sim::kavro::default_otp(KAVRO_ID_G);
    EXPECT_EQ(std::memcmp(sensor_id, otp.data(), 16), 0);

    // k takes its vendor id from OTP byte 24 (17: no row; row 0).
    plug(KAVRO_ID_K);
    // 99 goes to the chip's vendor register only, so the 17 found in the handle proves that k used
    // its OTP.
    chip_->set_vendor_id(99);
    ASSERT_EQ(bring_up().init, PV_SUCCESS);
    EXPECT_EQ(g_kavro_chip_handle.vendor_id, 17u);
    // The handle keeps the id it read, 17, while the parameters come from row 0. The two vendor
    // ids therefore differ whenever no row matches.
    EXPECT_EQ(g_kavro_chip_handle.vendor_params.vendor_id, 0u);
    EXPECT_EQ(g_kavro_chip_handle.pixel_dac_step, 15u);
    EXPECT_EQ(g_kavro_chip_handle.image_lines, 84u);
    EXPECT_EQ(g_sensor.nav_frames, 3u);
    EXPECT_EQ(g_sensor.nav_cols, 25u);

    // ECO 0xA2 on e: logged, scan mode 0; 0xA1 binds silently.
    plug(KAVRO_ID_E, 0xA1);
    ASSERT_EQ(bring_up().init, PV_SUCCESS);
    // The whole log is searched, so the silent boot has to come before the one with ECO 0xA2,
    // whose message would be found here.
    EXPECT_EQ(logs().find("invalid ECO version"), std::string::npos);
    plug(KAVRO_ID_E, 0xA2);
    ASSERT_EQ(bring_up().init, PV_SUCCESS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_kavro][kavro_e_get_scan_mode] invalid ECO version, adapt the default scan "
                       "mode 0, chip_id=0x002207A2"))
        << logs();
    EXPECT_EQ(g_kavro_chip_handle.scan_mode, 0u);
}

TEST_F(KavroChip, VariantFPath) {
    plug(KAVRO_ID_F);
    // The chip gets distinctive values before the boot: INIT on f has to carry 0x0200 and 0x0220
    // from the chip into its tables, and to set 0x0204 to 0.
    chip_->set_reg(0x0200, 0x1357);
    chip_->set_reg(0x0220, 0x0246);
    chip_->set_reg(0x0204, 0x7777);
    chip_->clear_transactions();
    ASSERT_EQ(bring_up().init, PV_SUCCESS);
    const auto t = chip_->transactions();
    // After the 4-byte id read: 0x0234 is read first.
    ASSERT_GE(t.size(), 4u);
    // A register read takes two transactions, the address and then the data, so the id read
    // occupies t[0] and t[1] and this is the address phase of the next read.
    EXPECT_EQ(t[2], (Bytes{0xF0, 0x02, 0x34}));
    EXPECT_EQ(chip_->reg(0x0204), 0u);
    EXPECT_EQ(chip_->reg(0x0012), 0u) << "f has no 0x0012 write";
    // Every block must carry the chip's own values, or a switch to a block without them would
    // overwrite the registers with the table's defaults.
    for (uint32_t b = 0; b < KAVRO_BLOCKS; ++b) {
        uint16_t v200 = 0, v220 = 0;
        ASSERT_TRUE(kavro_config_value(g_kavro_f_config, b, 0x0200, &v200));
        ASSERT_TRUE(kavro_config_value(g_kavro_f_config, b, 0x0220, &v220));
        EXPECT_EQ(v200, 0x1357u) << b;
        EXPECT_EQ(v220, 0x0246u) << b;
    }
    EXPECT_EQ(g_sensor.nav_cols, 108u) << "f keeps its navigation geometry";
}

TEST_F(KavroChip, FramesThatWouldNotFitAreRefused) {
    // 0x007C of l's image block asking for 120 raw lines: 132 x 120 x 3/2 + 4
    // is more than the raw image area.
    plug(KAVRO_ID_L);
    // The high byte 0x78 is the 120 lines. Two pixels take three bytes, so the frame needs 23764
    // bytes.
    secure([] { kavro_update_config_array_by_word(g_kavro_l_config, 0x007C, 0x7801); });
    EXPECT_EQ(bring_up().init, PV_ERROR_SENSOR_NOT_AVAILABLE);
    // The tables are global and survive plug, so without this reset the next boot would be refused
    // as well.
    secure([] { kavro_config_tables_reset(); });
    plug(KAVRO_ID_L);
    EXPECT_EQ(bring_up().init, PV_SUCCESS);
}

TEST_F(KavroChip, ASensorThatStopsAnswering) {
    // A silent bus can float to either level, so neither an id of all ones nor one of all zeros
    // may pass as a chip.
    for (const uint8_t level : {0xFF, 0x00}) {
        plug(KAVRO_ID_K);
        chip_->stop_answering(level);
        uint32_t r = 0;
        secure([&] { r = g_spi_function.detect_sensor(); });
        EXPECT_EQ(r, PV_ERROR_SENSOR_NOT_AVAILABLE) << int(level);
    }
    // Detected, then silent: MISO high gives an OTP of 0xFF that never checks.
    plug(KAVRO_ID_K);
    secure([] { ASSERT_EQ(g_spi_function.detect_sensor(), PV_SUCCESS); });
    // Silenced only after detection, so that INIT runs with a bound variant and meets the dead bus
    // at its OTP reads.
    chip_->stop_answering(0xFF);
    timer_->reset_reads();
    uint8_t hal[32] = {};
    uint32_t hal_length = 0, r = 0;
    secure([&] { r = g_spi_function.chip_init(nullptr, nullptr, hal, &hal_length); });
    EXPECT_EQ(r, PV_ERROR_SENSOR_TEST_FAILED);
    // The retries are bounded: INIT gives up after 260040 counter reads, 40 ms of pauses, and does
    // not hang on a dead sensor.
    EXPECT_EQ(timer_->counter_reads(), 8 * 5 * kReadsPerMs) << "9 checks, 8 pauses";
}

}  // namespace
