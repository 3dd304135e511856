// A controllable stand-in for the hardware random source (psGetEntropy).
#pragma once

#include <cstdint>

void fake_entropy_seed(uint64_t seed);
void fake_entropy_fail(bool fail);
uint32_t fake_entropy_calls();
