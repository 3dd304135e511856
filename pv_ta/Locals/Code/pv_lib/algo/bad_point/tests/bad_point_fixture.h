// Drives the bad-point test as the application's interrupt processing does:
// the configured chip, a chip operation table that records its calls, the
// 273744-byte interrupt payload, and the result read back by an independent
// Python parser.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo_testing/chip_setup.h"
#include "bad_point/pv_bad_point_test.h"
#include "fpgen/sensor.h"

namespace bad_point_test {

inline constexpr size_t kPayloadBytes = 273744;

// A chip operation table whose data_sample_resume counts its calls.
const pv_spi_function_t* recordingChipOps();
uint32_t resumeCalls();
void resetResumeCalls();

using algo_testing::configureChip;
using algo_testing::logged;

struct TestRun {
    uint32_t init_status = 0;
    std::vector<uint32_t> frame_status;  // one per image interrupt
    std::vector<uint8_t> payload;        // after the last interrupt
    std::vector<uint32_t> resumes;       // resume calls after each interrupt
    bool state_left = false;
    const uint8_t* result() const { return payload.data() + PV_BAD_POINT_PAYLOAD_RESULT; }
    uint8_t done() const { return payload[PV_BAD_POINT_PAYLOAD_DONE]; }
};

// Set-up, the base frame, then each frame through pv_bad_point_test_on_image_irq.
TestRun runTest(const fpgen::Frame& base, const std::vector<fpgen::Frame>& frames);

// A configured chip's sensor: the base frame and `count` flat-stamp frames.
struct StampFrames {
    fpgen::Frame base;
    std::vector<fpgen::Frame> frames;
};
StampFrames stampFrames(const fpgen::SensorModel& model, int count, const fpgen::FrameConditions& test = {});

// Fields of a result as the Python struct parser reads them.
std::map<std::string, double> parseResult(const char* layout, const uint8_t* record);

}  // namespace bad_point_test
