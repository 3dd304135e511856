// A scriptable stand-in of the algorithm adapter for the application's unit
// tests: it defines every pv_algo_* operation of pv_algo.h without the
// algorithm core. Enrolment completes after a set number of accepted steps,
// authentication answers a chosen finger or 1006, finger and calibration
// records round-trip as opaque bytes in the real records' framing (tokens,
// CRC-32, ids; the template is a short placeholder). Linked only by tests,
// never together with the real adapter (pv_algo).
#pragma once

#include <cstdint>
#include <string>

namespace pv_algo_fake {

struct Script {
    // Accepted steps until remaining reaches 0; 0 takes the configuration's
    // enrolling_min_templates.
    uint32_t enroll_steps = 0;
    // What every filed frame reports; the configuration's thresholds apply
    // to enrolment as in the real adapter.
    int32_t quality = 80;
    int32_t area = 100;
    // Non-zero: preprocessing fails with this code (the image is not filed).
    uint32_t preprocess_status = 0;
    // The finger authentication matches when it is listed with status 1;
    // 0 (or any other id) gives 1006.
    uint32_t auth_finger = 0;
    int32_t auth_score = 60;
    int32_t auth_update = 0;
    // Result of pv_algo_calibration (0 calibrates).
    uint32_t calibration_status = 0;
    // The test operations' outputs.
    uint32_t noise_value = 0;
    uint32_t broken_level = 0;
};

// The script of the coming calls (defaults above after reset()).
Script& script();
// Results the coming enrolment steps give before acceptance resumes, in
// order (e.g. 1012, 1044, 1013); consumed one per step.
void queueEnrollStatus(uint32_t status);
// Calls of one pv_algo_* operation (its full name) since reset().
uint64_t calls(const std::string& operation);
// Everything back to the state before pv_algo_init, script to defaults.
void reset();

}  // namespace pv_algo_fake
