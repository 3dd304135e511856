// The resumable interrupt sequence: read the type (1-2), prepare (3), read
// (4), split (5), clear (6), dispatch (7).
#include <cstring>

#include "pv_base/pv_base.h"
#include "pv_broken/pv_broken.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_nav_record.h"
#include "pv_irq/pv_irq.h"
#include "pv_irq_internal.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_platform.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_user/pv_user.h"

uint32_t g_ignore_irq_mask = 0;
uint32_t g_image_count = 0;
uint32_t g_authenticate_fail_count = 0;
uint32_t g_study_enable_flag = 0;
uint32_t g_frame_num = 0;
// Pixel count of the last navigation base read. split() stores it and irq_handle_operation passes
// it to the base update in the same call; split() zeroes it first, so a read that fails leaves no
// count of an earlier one.
uint32_t g_nav_base_pixel_count = 0;

namespace {

// Upper bound on the reads of step 2; read_type sleeps after each empty one.
constexpr uint32_t kPollReads = 1000;
// Either bit means there is data to fetch and sends the sequence through steps 3 to 5; a type with
// neither goes straight to step 6.
constexpr uint32_t kDataBits = PV_IRQ_IMAGE_MASK | PV_IRQ_NAV_MASK;
constexpr uint32_t kOperationResetPinTest = 40;

bool is_nav(uint32_t op) { return op == PV_OPERATION_NAV; }
bool is_nav_base(uint32_t op) { return op == PV_OPERATION_NAV_BASE; }

// Step 1 reads once and accepts whatever comes, zero included. Step 2 polls until the type is
// nonzero or the chip reports an error. Running out of reads is not an error: the result is
// success with type 0, which pv_irq carries on to step 6 as an interrupt without data.
uint32_t read_type(uint32_t step, uint32_t* type) {
    *type = 0;
    if (step == 1)
        return g_spi_function.get_irq_type(type);
    for (uint32_t i = 0; i < kPollReads; ++i) {
        const uint32_t err = g_spi_function.get_irq_type(type);
        if (err != PV_SUCCESS || *type != 0)
            return err;
        pv_sleep(1);
    }
    return PV_SUCCESS;
}

// Picks the buffer by operation, not by interrupt type: navigation and navigation base use
// g_nav_data, all others g_image_data. The buffer is cleared before the chip is told to get ready,
// so nothing of the previous frame shows through a short read.
uint32_t prepare(uint32_t op) {
    if (is_nav(op) || is_nav_base(op)) {
        if (g_nav_data == nullptr)
            return PV_ERROR_OUT_OF_MEMORY;
        std::memset(g_nav_data, 0, PV_NAV_RECORD_SIZE);
        return is_nav(op) ? g_spi_function.pre_get_nav_image() : g_spi_function.pre_get_nav_base();
    }
    if (g_image_data == nullptr)
        return PV_ERROR_OUT_OF_MEMORY;
    // The return value is dropped on purpose: the call restarts the interval that the performance
    // handlers read later as the time since the image was prepared.
    pv_get_time_delta();
    std::memset(g_image_data, 0, PV_IRQ_IMAGE_CLEAR);
    return g_spi_function.pre_get_image();
}

// The lengths reported by the chip layer are not kept; the counts that the handlers use come from
// split().
uint32_t read_frames(uint32_t op) {
    uint32_t length = 0;
    if (is_nav(op))
        return g_spi_function.get_nav_image(g_nav_data + PV_NAV_RAW_OFFSET, &length);
    if (is_nav_base(op))
        return g_spi_function.get_nav_base(g_nav_data + PV_NAV_RAW_OFFSET, &length);
    return g_spi_function.get_image(g_image_data, &length);
}

// Turns the raw bytes of step 4 into pixels or frames in the same buffer and records how many
// there are. The handlers get their counts from there, so this has to run before dispatch().
uint32_t split(uint32_t op, uint8_t* payload) {
    if (is_nav(op)) {
        uint32_t pixels = 0;
        uint8_t frames = 0;
        const uint32_t err = g_spi_function.post_get_nav_image(irq_nav_frames(), &pixels, &frames,
                                                               payload + PV_IRQ_NAV_FINGER_UP);
        // The detector takes the frames of one read as one event.
        pv_put_u32(g_nav_data + PV_NAV_FRAME_COUNT_OFFSET, 1);
        return err;
    }
    if (is_nav_base(op)) {
        g_nav_base_pixel_count = 0;
        return g_spi_function.post_get_nav_base(irq_nav_frames(), &g_nav_base_pixel_count);
    }
    uint32_t count = 0;
    const uint32_t err = g_spi_function.post_get_image(irq_pixels(), &count);
    // Stored even on an error, where it replaces the count in the record; irq_pixel_count() reads
    // this word.
    pv_put_u32(g_image_data + PV_IMAGE_RECORD_PIXEL_COUNT, count);
    return err;
}

// A chip failure while fetching: the interrupt ends and the sensor goes back
// to switching modes on its own.
uint32_t abandon(uint8_t* payload, uint32_t step, uint32_t op, uint32_t err) {
    uint32_t type = pv_get_u32(payload + PV_IRQ_TYPE);
    // The caller passes 7 when clear_irq itself has just failed, so the clear is not tried twice;
    // up to step 6 the interrupt is still uncleared.
    if (step <= 6)
        g_spi_function.clear_irq(type);
    // Step 0 makes a repeated command return at once instead of resuming a fetch that has ended.
    pv_put_u32(payload + PV_IRQ_STEP, 0);
    pv_put_u32(payload + PV_IRQ_DONE, 1);
    if ((type & kDataBits) != 0) {
        g_spi_function.data_sample_suspend();
        // The data never reached a handler, so the data bits are taken out of the type the normal
        // world reads; the other bits stay.
        type &= ~kDataBits;
        pv_put_u32(payload + PV_IRQ_TYPE, type);
    }
    g_spi_function.switch_mode();
    if (pv_state_is_base_operation(op))
        pv_state_operation_done(state_payload(payload));
    return pv_log_exit(PV_IRQ_LOG, "pv_irq", err);
}

uint32_t dispatch(uint8_t* payload, uint32_t op) {
    uint32_t type = pv_get_u32(payload + PV_IRQ_TYPE);
    uint32_t switch_mode_flag = 1;
    uint32_t err = PV_SUCCESS;
    // A reverse event that comes with finger down or up is dropped, and the stored type is changed
    // too, because the enrol and authenticate handlers read it from the payload. Alone, it goes to
    // the base code, and a failure there is only logged.
    if ((type & PV_IRQ_FDT_REVERSE_MASK) != 0) {
        if ((type & (PV_IRQ_FINGER_DOWN_MASK | PV_IRQ_FINGER_UP_MASK)) != 0) {
            type &= ~PV_IRQ_FDT_REVERSE_MASK;
            pv_put_u32(payload + PV_IRQ_TYPE, type);
        } else {
            irq_fail("irq_process_reverse", pv_base_on_fdt_reverse_irq(state_payload(payload)));
        }
    }
    // The reset pin test waits for this very interrupt, so its handler gets it without the mode
    // being re-applied first.
    if ((type & PV_IRQ_RESET_MASK) != 0 && op != kOperationResetPinTest)
        irq_common_reset(payload);
    // The count is cleared before the image bit is looked at, so a type with both finger down and
    // image ends with a count of 1, not 0.
    if ((type & PV_IRQ_FINGER_DOWN_MASK) != 0) {
        g_image_count = 0;
        pv_base_on_down_irq();
    }
    if ((type & PV_IRQ_IMAGE_MASK) != 0) {
        g_image_count += 1;
        // For authentication the choice is left to irq_authenticate, which resumes sampling when
        // the same touch gets another try.
        if (!pv_state_is_authenticate(op))
            g_spi_function.data_sample_suspend();
    }
    err = irq_handle_operation(op, type, payload, &switch_mode_flag);
    // The flag stays 1 unless irq_authenticate asks for a retry. A failed switch sets the reset
    // flag in the command header but does not change the handler's result.
    if (switch_mode_flag == 1 && g_spi_function.switch_mode() != PV_SUCCESS) {
        payload[PV_CMD_HEADER_RESET_FLAG] = 1;
        pv_log_line("%s[%s] auto switch mode failed, so need to reset chip", PV_IRQ_LOG, "pv_irq");
    }
    if (err != PV_SUCCESS) {
        irq_fail("irq_process", err);
        irq_fail("pv_irq", err);
    }
    return err;
}

}  // namespace

// These accessors view the global buffers in place, so g_image_data or g_nav_data must be set, and
// what they return changes with the next fetch.
uint16_t* irq_pixels() { return reinterpret_cast<uint16_t*>(g_image_data + PV_IRQ_IMAGE_PIXELS); }
uint32_t irq_pixel_count() { return pv_get_u32(g_image_data + PV_IMAGE_RECORD_PIXEL_COUNT); }
uint16_t* irq_nav_frames() { return reinterpret_cast<uint16_t*>(pv_nav_slot(g_nav_data, 0)); }
uint32_t irq_nav_frame_count() { return pv_get_u32(g_nav_data + PV_NAV_FRAME_COUNT_OFFSET); }

// Logs a failure and returns the code unchanged; success passes through silently, so a call can be
// wrapped directly in a return or used just for its log line.
uint32_t irq_fail(const char* function, uint32_t err) {
    return err == PV_SUCCESS ? err : pv_log_exit(PV_IRQ_LOG, function, err);
}

uint32_t pv_irq(uint8_t* payload) {
    if (payload == nullptr) {
        pv_log_line("%s[%s] bad paramter. err=%s, errno=%d", PV_IRQ_LOG, "pv_irq", pv_strerror(PV_ERROR_BAD_PARAMS),
                    PV_ERROR_BAD_PARAMS);
        return PV_ERROR_BAD_PARAMS;
    }
    // The blocks below run in order, each moving the local step on, so one call can enter at any
    // step from 1 to 7 and go through to dispatch().
    uint32_t step = pv_get_u32(payload + PV_IRQ_STEP);
    if (step == 0 || step > 7)
        return PV_SUCCESS;
    // Taken anew on each call and stored, since a handler may change the current operation while
    // it still needs the one the interrupt arrived under.
    const uint32_t op = pv_state_get_current_operation();
    pv_put_u32(payload + PV_IRQ_OPERATION, op);
    pv_put_u32(payload + PV_IRQ_MODE, pv_state_get_current_mode());
    const bool whole = g_config.irq_steps_in_one_command != 0;

    if (step <= 2) {
        uint32_t type = 0;
        const uint32_t err = read_type(step, &type);
        // Stored before the error check because abandon() takes the type to clear from the
        // payload.
        pv_put_u32(payload + PV_IRQ_TYPE, type);
        if (err != PV_SUCCESS)
            return abandon(payload, step, op, err);
        step = (type & kDataBits) != 0 ? 3 : 6;
    }
    if (step == 3) {
        uint32_t err = prepare(op);
        if (err != PV_SUCCESS)
            return abandon(payload, step, op, err);
        step = 4;
        // The step is saved before the early return, so the next command resumes at the read. In
        // that return the done field carries the read speed, not a flag.
        pv_put_u32(payload + PV_IRQ_STEP, step);
        if (!whole) {
            uint32_t speed = 0;
            const uint32_t type = pv_get_u32(payload + PV_IRQ_TYPE);
            err = g_spi_function.get_speed != nullptr ? g_spi_function.get_speed(type, &speed) : PV_ERROR_GENERIC;
            if (err != PV_SUCCESS)
                return abandon(payload, step, op, err);
            pv_put_u32(payload + PV_IRQ_DONE, speed);
            return PV_SUCCESS;
        }
    }
    if (step == 4) {
        // A paced command enters here without passing prepare(), so the buffer is checked again;
        // the same holds at step 5.
        const uint32_t err = (is_nav(op) || is_nav_base(op) ? g_nav_data : g_image_data) == nullptr
                                 ? PV_ERROR_OUT_OF_MEMORY
                                 : read_frames(op);
        if (err != PV_SUCCESS)
            return abandon(payload, step, op, err);
        step = 5;
        pv_put_u32(payload + PV_IRQ_STEP, step);
        if (!whole) {
            pv_put_u32(payload + PV_IRQ_DONE, 1);
            return PV_SUCCESS;
        }
    }
    if (step == 5) {
        const uint32_t err = (is_nav(op) || is_nav_base(op) ? g_nav_data : g_image_data) == nullptr
                                 ? PV_ERROR_OUT_OF_MEMORY
                                 : split(op, payload);
        if (err != PV_SUCCESS)
            return abandon(payload, step, op, err);
        step = 6;
    }
    if (step == 6) {
        const uint32_t type = pv_get_u32(payload + PV_IRQ_TYPE);
        // One shared bit is enough to skip the clear for the whole type: with mask 0x2, a type of
        // 0x3 is left uncleared.
        if ((type & g_ignore_irq_mask) == 0) {
            const uint32_t err = g_spi_function.clear_irq(type);
            // An interrupt left latched would fire again at once: end it.
            if (err != PV_SUCCESS)
                return abandon(payload, 7, op, err);
        }
        step = 7;
        pv_put_u32(payload + PV_IRQ_STEP, step);
    }
    return dispatch(payload, op);
}

// The mode is re-applied only if the pairing ended without an error, and not when no mode was set.
uint32_t irq_common_reset(uint8_t* payload) {
    uint32_t err = PV_SUCCESS;
    if (g_config.pair_enroll_image != 0 || g_config.pair_ff != 0 || g_config.pair_nav != 0 || g_config.pair_keys != 0)
        err = pv_state_require_down_and_up_in_pairs_end(state_payload(payload));
    const uint32_t mode = pv_state_get_current_mode();
    if (err == PV_SUCCESS && mode != PV_MODE_NONE)
        err = g_spi_function.set_mode(mode);
    return irq_fail("pv_irq_common_reset", err);
}

uint32_t pv_irq_common_reset() {
    // Callers without a command have no payload, so a zeroed header stands in for the one that
    // ending a pairing takes.
    uint8_t scratch[PV_CMD_HEADER_SIZE] = {};
    return irq_common_reset(scratch);
}

void pv_irq_reset() {
    g_ignore_irq_mask = 0;
    g_image_count = 0;
    g_authenticate_fail_count = 0;
    g_study_enable_flag = 0;
    g_frame_num = 0;
    g_nav_base_pixel_count = 0;
}
