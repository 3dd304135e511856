// The application over the modelled sensor: the sensor test rig (the whole
// phone, a secure-world harness task, the controller, chip and timer models
// in this process) with the application's entry point, its dispatcher and
// the real algorithm adapter. The normal world's part is played here: it
// answers each raised interrupt line with an IRQ command.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "fpgen/impression.h"
#include "fpgen/master.h"
#include "fpgen/rng.h"
#include "pv_base/pv_base.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_tee_storage.h"
#include "pv_spi/pv_sensor.h"
#include "pv_state/pv_state.h"
#include "pv_user/pv_user.h"
#include "sensor_rig.h"

class AppSensorRig : public SensorRig {
protected:
    // One IRQ command's outcome.
    struct Irq {
        uint32_t result, type, operation;
    };

    // The sensor rig's harness task, which also reaches the keymaster (the
    // auth token's key).
    std::string extra_programs() const override {
        return R"(    {"name": "secure_client", "caps": [{"name": "tee_fp", "gate": "sst_tee_05"},
       {"name": "TZ_vfs", "gate": "tzvfs"}, {"name": "TZ_crypto", "gate": "crypto"},
       {"name": "keymaster_client", "gate": "kms"}, )" +
               teesim::testsupport::kSvcCaps + "]},\n";
    }
    void TearDown() override {
        secure([] { pv_ta_destroy_entry_point(); });
        SensorRig::TearDown();
    }
    // The application's start on a new chip of `id` rendering from the die
    // `die`: entry point, DETECT_SENSOR, INIT and INIT_FINISHED (whose base
    // cycle then waits on the chip's interrupts). `tweak` runs on the
    // detected configuration, before INIT.
    template <typename F>
    void start(uint16_t id, uint64_t die, F tweak) {
        plug(id);
        chip_->use_scene(die);
        uint32_t created = 1;
        secure([&] {
            pv_state_reset();
            pv_irq_reset();
            pv_base_reset();
            created = pv_ta_create_entry_point();
        });
        ASSERT_EQ(created, PV_SUCCESS) << logs();
        ASSERT_EQ(command(PV_CMD_DETECT_SENSOR), PV_SUCCESS) << logs();
        secure(tweak);
        ASSERT_EQ(command(PV_CMD_INIT), PV_SUCCESS) << logs();
        ASSERT_EQ(command(PV_CMD_INIT_FINISHED), PV_SUCCESS) << logs();
    }
    void start(uint16_t id, uint64_t die) {
        start(id, die, [] {});
    }
    // A main command with the small payload (its u32 field at 56 when
    // given); its result.
    uint32_t command(uint32_t id, uint32_t field = 0) {
        uint32_t r = 1;
        std::fill(small_.begin(), small_.end(), 0);
        pv_put_u32(small_.data() + 56, field);
        secure([&] { r = pv_ta_invoke_cmd_entry_point(id, pv_payload{small_.data(), static_cast<uint32_t>(small_.size())}); });
        return r;
    }
    // One IRQ command starting a new interrupt (step 1).
    Irq irq() {
        pv_put_u32(payload_.data() + PV_IRQ_STEP, 1);
        uint32_t r = 1;
        secure([&] { r = pv_ta_invoke_cmd_entry_point(PV_CMD_IRQ, pv_payload{payload_.data(), static_cast<uint32_t>(payload_.size())}); });
        irqs_.push_back({r, word(PV_IRQ_TYPE), word(PV_IRQ_OPERATION)});
        return irqs_.back();
    }
    // The normal world's loop: an IRQ command while the line is up (at most
    // `limit`); the interrupts it answered.
    std::vector<Irq> loop(size_t limit = 8) {
        std::vector<Irq> answered;
        while (answered.size() < limit && chip_->irq_line()) answered.push_back(irq());
        return answered;
    }
    // The operation's interrupts: the base cycle's, then a touch or lift.
    uint32_t operation() {
        uint32_t op = 0;
        secure([&] { op = pv_state_get_current_operation(); });
        return op;
    }
    // An impression of finger `finger` on the die (fixed seeds: deterministic).
    fpgen::Impression impression(uint64_t finger, uint64_t seed) const {
        const int rows = static_cast<int>(g_sensor.rows), cols = static_cast<int>(g_sensor.cols);
        const fpgen::MasterPrint master = fpgen::make_master(finger);
        fpgen::Rng rng(seed);
        fpgen::ImpressionParams params = fpgen::random_impression(master, rows, cols, rng);
        params.seed = seed;
        return fpgen::render_impression(master, rows, cols, params);
    }
    bool object_exists(const char* name) {
        bool exists = false;
        secure([&] { exists = pv_tee_object_exist(name) == PV_SUCCESS; });
        return exists;
    }
    uint32_t word(uint32_t at) const { return pv_get_u32(payload_.data() + at); }
    std::vector<uint8_t> payload_ = std::vector<uint8_t>(PV_IRQ_PAYLOAD_SIZE, 0);
    std::vector<uint8_t> small_ = std::vector<uint8_t>(4096, 0);
    std::vector<Irq> irqs_;
};
