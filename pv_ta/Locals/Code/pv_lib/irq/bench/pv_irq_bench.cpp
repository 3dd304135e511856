// Benchmark of the IRQ command that carries an enrolment image, which every
// touch waits for: the command through the main dispatcher (read, clear,
// dispatch, the adapter's test stand-in) over the scripted chip, against the
// floor of the transport's own work for it, one copy of the command's bytes
// in and one out, measured in the same run.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_timing.h"
#include "adapter_setup.h"
#include "chip_script.h"
#include "fp_ta_standins.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_algo_records.h"
#include "pv_base/pv_base.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_irq.h"
#include "pv_state/pv_state.h"
#include "pv_user/pv_user.h"

int main(int argc, char** argv) {
    const int parsed = parse_brief(argc, argv, "pv_irq_bench",
                                   "Times the IRQ command of one enrolment image through the dispatcher against\n"
                                   "copying the command's bytes in and out, measured in the same run.\n");
    if (parsed < 0) return parsed == -1 ? 0 : 2;
    const int reps = parsed == 1 ? 20 : 400;
    fp_ta_standin::resetAll();
    pv_algo_fake::reset();
    pv_config_init();
    chip_script::install();
    pv_state_reset();
    pv_base_reset();
    g_is_base_data_ok = 1;
    std::vector<uint8_t> image(PV_TA_WORK_BUFFER_SIZE), nav(PV_TA_WORK_BUFFER_SIZE);
    g_image_data = image.data();
    g_nav_data = nav.data();
    pv_algo_fake::script().enroll_steps = 0xFFFF;
    if (adapter_setup::start(7, 8) != PV_SUCCESS || pv_algo_pre_enroll(7) != PV_SUCCESS ||
        pv_state_execute_operation(PV_OPERATION_ENROLL, nullptr) != PV_SUCCESS) {
        std::fprintf(stderr, "pv_irq_bench: the enrolment does not start\n");
        return 1;
    }
    std::vector<uint8_t> wire(PV_IRQ_PAYLOAD_SIZE + 16), payload(PV_IRQ_PAYLOAD_SIZE);
    uint32_t failures = 0;
    const double command = seconds_per_op(reps, [&] {
        chip_script::script().types.push_back(PV_IRQ_IMAGE_MASK);
        pv_put_u32(payload.data() + PV_IRQ_STEP, 1);
        if (pv_ta_invoke_cmd_entry_point(PV_CMD_IRQ, pv_payload{payload.data(), PV_IRQ_PAYLOAD_SIZE}) != PV_SUCCESS)
            ++failures;
    });
    const double floor = seconds_per_op(reps, [&] {
        std::memcpy(payload.data(), wire.data() + 16, PV_IRQ_PAYLOAD_SIZE);
        std::memcpy(wire.data() + 16, payload.data(), PV_IRQ_PAYLOAD_SIZE);
    });
    if (failures != 0 || chip_script::calls("get_image") != static_cast<uint32_t>(reps)) {
        std::fprintf(stderr, "pv_irq_bench: %u of %d commands failed\n", failures, reps);
        return 1;
    }
    std::printf("IRQ command with an enrolment image: %.1f us, floor (payload copy in and out) %.1f us, ratio %.2f\n",
                command * 1e6, floor * 1e6, command / floor);
    return 0;
}
