// Start-up of the adapter's test stand-in for the application's tests: a
// 112 x 132 sensor, chip series 1, a calibrated block and the active group.
#pragma once

#include <cstdint>

namespace adapter_setup {

// 0, or the first failing adapter operation's status.
uint32_t start(uint32_t group, uint32_t samples_per_finger);
// One finger enrolled in the active group from flat frames (each sample
// taken at once); its id, or 0 when the adapter refused.
uint32_t enroll_finger(uint32_t group, uint32_t samples_per_finger);

}  // namespace adapter_setup
