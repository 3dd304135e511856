// The application over the modelled sensor with the real adapter, as the
// interrupt path's tests drive it: a started application whose base cycle
// was answered, an enrolment, touches and lifts answered until the line
// drops, SAVE, and the stored objects.
#pragma once

#include <string>
#include <vector>

#include "app_sensor_rig.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_algo.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_irq.h"

using sim::kavro::ChipState;

inline constexpr uint32_t kGroup = 7;
inline constexpr uint32_t kImg = PV_IRQ_IMAGE_MASK;
inline constexpr uint32_t kFd = PV_IRQ_FINGER_DOWN_MASK;
inline constexpr uint32_t kFu = PV_IRQ_FINGER_UP_MASK;
// Fixed seeds: the die and the finger (deterministic frames).
inline constexpr uint64_t kDie = 7;
inline constexpr uint64_t kFinger = 21;
// Impression seeds 1, 2 and 4 of that finger enrol as distinct areas (3 is
// refused as a duplicate of 1: the adapter's judgement, not a fault).

class PvIrqSensor : public AppSensorRig {
protected:
    // Started, with INIT_FINISHED's base cycle answered by the loop.
    void ready(uint16_t id = KAVRO_ID_K) {
        start(id, kDie);
        base_cycle_ = loop();
        ASSERT_EQ(base_cycle_.size(), 2u) << logs();
    }
    void enrolling() {
        uint32_t r = 1;
        secure([&] {
            r = pv_algo_set_active_group(kGroup);
            if (r == PV_SUCCESS) r = pv_algo_pre_enroll(kGroup);
            if (r == PV_SUCCESS)
                r = pv_state_execute_operation(PV_OPERATION_ENROLL,
                                               reinterpret_cast<pv_state_payload_t*>(payload_.data()));
        });
        ASSERT_EQ(r, PV_SUCCESS) << logs();
        ASSERT_EQ(chip_->state(), ChipState::FdtDown);
    }
    // Operation `op` (an authentication) started as the dispatcher runs it.
    void authenticating(uint32_t op) {
        uint32_t r = 1;
        secure([&] { r = pv_state_execute_operation(op, reinterpret_cast<pv_state_payload_t*>(payload_.data())); });
        ASSERT_EQ(r, PV_SUCCESS) << logs();
        ASSERT_EQ(chip_->state(), ChipState::FdtDown);
    }
    // A touch of `finger` answered until the line drops; the result of its
    // image interrupt, or of the one that failed (~0 when neither came).
    uint32_t touch(uint64_t seed, uint64_t finger = kFinger) {
        chip_->touch(impression(finger, seed));
        uint32_t image = ~0u;
        for (const Irq& i : loop())
            if ((i.type & kImg) != 0 || i.result != PV_SUCCESS) image = i.result;
        return image;
    }
    // The lift answered until the line drops: whether a finger-up came.
    bool lift() {
        chip_->lift();
        bool up = false;
        for (const Irq& i : loop()) up = up || (i.type & kFu) != 0;
        return up;
    }
    uint32_t remaining() const { return word(PV_IRQ_RESULT_REMAINING); }
    // A whole enrolment: impressions from `seed` on until none remain (the
    // adapter refuses some, e.g. as duplicate areas); the finger id, or 0.
    uint32_t enrol_finger(uint64_t seed, uint64_t finger = kFinger) {
        enrolling();
        for (int touches = 0; touches < 40; ++touches, ++seed) {
            const uint32_t r = touch(seed, finger);
            lift();
            if (r == PV_SUCCESS && remaining() == 0) return word(PV_IRQ_RESULT_FINGER);
        }
        return 0;
    }
    // SAVE of the finger, as the dispatcher runs it.
    uint32_t save(uint32_t finger) {
        std::vector<uint8_t> p(PV_TA_SAVE_PAYLOAD, 0);
        pv_put_u32(p.data() + PV_TA_FIELD_GROUP_ID, kGroup);
        pv_put_u32(p.data() + PV_TA_FIELD_FINGER_ID, finger);
        uint32_t r = 1;
        secure([&] { r = pv_ta_save(p.data()); });
        return r;
    }
    // A stored object's content (empty when it does not load).
    std::vector<uint8_t> stored(const std::string& name) {
        std::vector<uint8_t> content;
        secure([&] {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            if (pv_so_load_persistent_object(name.c_str(), &data, &length) == PV_SUCCESS) {
                content.assign(data, data + length);
                pv_free(data);
            }
        });
        return content;
    }
    std::vector<Irq> base_cycle_;
};
