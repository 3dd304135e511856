// The sensor test rig: the whole phone booted, a secure-world harness task
// with the application's capabilities, and in this process the models of
// the secure timer (virtual: 2 counts a read), the SPI controller and a
// kavro chip behind it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kavro_chip_model.h"
#include "kavro_f_series/kavro_chip.h"
#include "phone_fixture.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_spi_function.h"
#include "sec_time_model.h"
#include "sec_timer/secure_timer.h"
#include "spi/spi_mtk6753.h"
#include "spi_controller_model.h"
#include "zqtime/time_client.h"
#include "zqtsfs/tsfs.h"

class SensorRig : public teesim::testsupport::PhoneFixture {
protected:
    SensorRig() : PhoneFixture(TEE_SIM_CONFIG, "kavro-") {}
    std::string extra_programs() const override {
        return R"(    {"name": "secure_client", "caps": [{"name": "tee_fp", "gate": "sst_tee_05"},
       {"name": "TZ_vfs", "gate": "tzvfs"}, {"name": "TZ_crypto", "gate": "crypto"}, )" +
               teesim::testsupport::kSvcCaps + "]},\n";
    }
    void SetUp() override {
        PhoneFixture::SetUp();
        boot();
        timer_ = sim::Sec_time_model::install();
        timer_->set_mode(sim::Sec_time_model::Mode::Virtual);
        plug(KAVRO_ID_K);
        secure([] {
            ASSERT_EQ(f_init_fs("tee_fp"), 0);
            static bool probed = false;
            if (!probed) {
                zq_exact_time = arm_secure_timer_probe(nullptr);
                ASSERT_NE(zq_exact_time, nullptr);
                zq_exact_time->enable();
                ASSERT_NE(arm_spi_probe("MTK6795_SPI"), nullptr);
                probed = true;
            }
            kavro_config_tables_reset();
            pv_config_init();
            ASSERT_EQ(pv_spi_function_init(&g_spi_function), PV_SUCCESS);
        });
    }
    void TearDown() override {
        secure([] { f_close_fs(); });
        PhoneFixture::TearDown();
    }
    // A new chip of this variant on the bus.
    void plug(uint16_t id, uint8_t eco = 0xA1) {
        chip_ = std::make_shared<sim::kavro::KavroChipModel>(id, eco);
        spi_ = sim::spi::SpiControllerModel::install(chip_);
    }
    // A new chip of this variant (rendering frames from its scene when a die
    // seed is given) through DETECT_SENSOR, INIT and the chip configuration
    // of INIT_FINISHED.
    void configured(uint16_t id, std::optional<uint64_t> die = std::nullopt) {
        plug(id);
        if (die) chip_->use_scene(*die);
        uint32_t detect = 1, init = 1, config = 1, length = 0;
        secure([&] {
            detect = g_spi_function.detect_sensor();
            if (detect == PV_SUCCESS) init = g_spi_function.chip_init(nullptr, nullptr, nullptr, &length);
            if (init == PV_SUCCESS) config = g_spi_function.chip_config_init();
        });
        ASSERT_EQ(detect, PV_SUCCESS);
        ASSERT_EQ(init, PV_SUCCESS) << logs();
        ASSERT_EQ(config, PV_SUCCESS) << logs();
    }
    // Log lines reach the normal world's ring a little later: waits up to 5 s.
    bool logged(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (logs().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    template <typename F>
    void secure(F f) {
        as_secure_client(f);
    }
    // One chip operation in the harness task: its status.
    template <typename F>
    uint32_t op(F f) {
        uint32_t r = 1;
        secure([&] { r = f(); });
        return r;
    }
    uint32_t irq_type() {
        uint32_t type = 0xDEAD;
        EXPECT_EQ(op([&] { return g_spi_function.get_irq_type(&type); }), PV_SUCCESS);
        return type;
    }
    std::shared_ptr<sim::Sec_time_model> timer_;
    std::shared_ptr<sim::kavro::KavroChipModel> chip_;
    std::shared_ptr<sim::spi::SpiControllerModel> spi_;
};
